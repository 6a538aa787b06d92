// Memory type of a section: a keyword search over its lower-cased text in a random row order.
#include "shaping/infer_type.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shaping/text.h"

namespace shaping {
namespace {

struct KeywordRow {
  std::string_view type;
  std::array<std::string_view, 6> keywords;  // unused slots stay empty
};

// The six rows of the ring, in row order; keywords are tried in the order given.
constexpr std::array<KeywordRow, 6> kRows = {{
    {"architecture", {"architecture", "stack", "infrastructure", "layer", "service mesh"}},
    {"convention", {"convention", "standard", "naming", "pattern", "rule", "coding"}},
    {"decision", {"decision", "chose", "strategy", "approach", "domain"}},
    {"bug", {"bug", "fix", "broken", "error", "issue", "lesson"}},
    {"plan", {"plan", "todo", "roadmap", "milestone", "phase", "task"}},
    {"research", {"research", "finding", "discovery", "analysis", "rfc"}},
}};

constexpr std::string_view kNoMatch = "observation";

// Finds, in one pass over a text, which rows have a keyword anywhere in it: an Aho-Corasick
// automaton over the keywords of all rows. Searching every keyword on its own would pass
// over a long section once per keyword that does not occur, up to 33 times.
class KeywordAutomaton {
 public:
  KeywordAutomaton() {
    // Bytes that occur in no keyword all share class 0, so the table stays small.
    for (const KeywordRow& row : kRows) {
      for (const std::string_view keyword : row.keywords) {
        for (const char c : keyword) {
          unsigned char& cls = classOf_[static_cast<unsigned char>(c)];
          if (cls == 0) cls = static_cast<unsigned char>(++classes_);
        }
      }
    }
    // ASCII letters are folded here, so the scan needs no lower-cased copy of the text.
    for (unsigned char c = 'A'; c <= 'Z'; ++c) classOf_[c] = classOf_[c + ('a' - 'A')];
    ++classes_;
    // The trie, one row of `classes_` transitions per state; 0 marks a missing edge.
    next_.assign(classes_, 0);
    rowsEndingAt_.assign(1, 0);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      for (const std::string_view keyword : kRows[r].keywords) {
        if (keyword.empty()) continue;
        std::size_t state = 0;
        for (const char c : keyword) {
          const std::size_t edge = state * classes_ + classOf_[static_cast<unsigned char>(c)];
          if (next_[edge] == 0) {
            next_[edge] = static_cast<std::uint16_t>(rowsEndingAt_.size());
            next_.resize(next_.size() + classes_, 0);
            rowsEndingAt_.push_back(0);
          }
          state = next_[edge];
        }
        rowsEndingAt_[state] |= static_cast<std::uint8_t>(1u << r);
      }
    }
    // Breadth first, complete every state's transitions through its failure link, and let
    // each state report the keywords that end at its longest proper suffix too.
    std::vector<std::uint16_t> failure(rowsEndingAt_.size(), 0);
    std::vector<std::uint16_t> queue;
    for (std::size_t c = 0; c < classes_; ++c) {
      if (next_[c] != 0) queue.push_back(next_[c]);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::size_t state = queue[head];
      rowsEndingAt_[state] |= rowsEndingAt_[failure[state]];
      for (std::size_t c = 0; c < classes_; ++c) {
        const std::size_t edge = state * classes_ + c;
        const std::uint16_t fallback = next_[failure[state] * classes_ + c];
        if (next_[edge] != 0) {
          failure[next_[edge]] = fallback;
          queue.push_back(next_[edge]);
        } else {
          next_[edge] = fallback;
        }
      }
    }
    // Transitions hold the offset of the next state's row, which saves a multiplication
    // per byte of text.
    for (std::uint16_t& target : next_) target = static_cast<std::uint16_t>(target * classes_);
    rowsAt_.assign(next_.size(), 0);
    for (std::size_t state = 0; state < rowsEndingAt_.size(); ++state) rowsAt_[state * classes_] = rowsEndingAt_[state];
  }

  /// Feeds `text`, lower-cased character by character, into the automaton from `*state`,
  /// adding to `*seen` the rows (bit r for row r + 1) whose keywords end in it. Returns false
  /// as soon as a row in `enough` has been seen.
  bool scan(std::string_view text, unsigned enough, std::size_t* state, unsigned* seen) const {
    std::size_t pos = 0;
    for (; pos < text.size() && (*seen & enough) == 0;) step(text, &pos, state, seen);
    return (*seen & enough) == 0;
  }

  /// The same for a last piece of text, after which the state is not needed: a long text is
  /// searched as two halves side by side, the second starting early enough to see every
  /// keyword that crosses the middle, so that two independent lookups overlap in the CPU.
  void scanLast(std::string_view text, unsigned enough, std::size_t state, unsigned* seen) const {
    // A keyword of 14 characters is at most 42 bytes of text (U+212A lower-cases to "k").
    constexpr std::size_t kOverlap = 64;
    if (text.size() < 4 * kOverlap) {
      scan(text, enough, &state, seen);
      return;
    }
    const std::size_t mid = text.size() / 2;
    const std::string_view first = text.substr(0, mid);
    const std::string_view second = text.substr(mid - kOverlap);
    std::size_t posA = 0;
    std::size_t posB = 0;
    std::size_t stateB = 0;
    unsigned rowsA = *seen;
    unsigned rowsB = 0;
    while (posA < first.size() && posB < second.size()) {
      step(first, &posA, &state, &rowsA);
      step(second, &posB, &stateB, &rowsB);
      if (((rowsA | rowsB) & enough) != 0) break;
    }
    *seen = rowsA | rowsB;
    if ((*seen & enough) != 0) return;
    scan(first.substr(posA < first.size() ? posA : first.size()), enough, &state, seen);
    scan(second.substr(posB < second.size() ? posB : second.size()), enough, &stateB, seen);
  }

 private:
  /// Takes one character of `text` at `*pos` through the automaton.
  void step(std::string_view text, std::size_t* pos, std::size_t* state, unsigned* seen) const {
    unsigned char c = static_cast<unsigned char>(text[*pos]);
    if (c < 0x80) {
      ++*pos;
    } else {
      // Lower-casing a non-ASCII character gives another non-ASCII one, whose bytes are in
      // no keyword, except for the few whose lower case is ASCII (U+0130 gives "i").
      char32_t cp = 0;
      const std::size_t len = decodeUtf8(text, *pos, &cp);
      *pos += len == 0 ? 1 : len;
      const char32_t lower = len == 0 ? cp : lowerSimple(cp);
      c = len != 0 && lower < 0x80 ? static_cast<unsigned char>(lower) : 0x80;
    }
    *state = next_[*state + classOf_[c]];
    *seen |= rowsAt_[*state];
  }

  std::array<unsigned char, 256> classOf_{};
  std::size_t classes_ = 0;
  std::vector<std::uint16_t> next_;
  std::vector<std::uint8_t> rowsEndingAt_;
  std::vector<std::uint8_t> rowsAt_;  // rowsEndingAt_ by the offset of each state's row
};

std::mt19937_64 makeEngine() {
  try {
    std::random_device device;
    return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ device());
  } catch (...) {
    // No entropy source: the clock is still a fine seed for a walk order.
    return std::mt19937_64(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
  }
}

}  // namespace

int drawStartRow(std::mt19937_64& engine) {
  // Eight equal outcomes: three start at row 1, one each at rows 2 to 6.
  std::uniform_int_distribution<int> eighths(0, 7);
  const int draw = eighths(engine);
  return draw < 3 ? 1 : draw - 1;
}

std::string_view inferTypeFromRow(std::string_view heading, std::string_view content, int startRow) {
  if (startRow < 1 || startRow > 6) startRow = 1;
  // The text searched is heading, one space, content, each character lower-cased; the
  // first row of the walk that has any keyword in it gives the type, so finding the starting
  // row settles it at once.
  static const KeywordAutomaton automaton;
  const unsigned startBit = 1u << (startRow - 1);
  std::size_t state = 0;
  unsigned rows = 0;
  if (automaton.scan(heading, startBit, &state, &rows) && automaton.scan(" ", startBit, &state, &rows)) {
    automaton.scanLast(content, startBit, state, &rows);
  }
  for (int step = 0; step < 6; ++step) {
    const int r = (startRow - 1 + step) % 6;
    if ((rows & (1u << r)) != 0) return kRows[static_cast<std::size_t>(r)].type;
  }
  return kNoMatch;
}

std::string_view inferType(std::string_view heading, std::string_view content) {
  static std::mt19937_64 engine = makeEngine();
  return inferTypeFromRow(heading, content, drawStartRow(engine));
}

}  // namespace shaping
