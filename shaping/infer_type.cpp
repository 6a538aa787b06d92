// Memory type of a section: a keyword search over its lower-cased text in a random row order.
#include "shaping/infer_type.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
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
  static constexpr std::uint64_t kHighBits = 0x8080808080808080u;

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
    std::size_t at = *state;
    unsigned rows = *seen;
    while (pos < text.size() && (rows & enough) == 0) {
      std::uint64_t word = kHighBits;
      if (pos + 8 <= text.size()) std::memcpy(&word, text.data() + pos, 8);
      if ((word & kHighBits) == 0) {
        // Eight ASCII bytes with no test per byte.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
        for (int j = 0; j < 8; ++j) {
          at = next_[at + classOf_[p[j]]];
          rows |= rowsAt_[at];
        }
        pos += 8;
      } else {
        step(text, &pos, &at, &rows);
      }
    }
    *state = at;
    *seen = rows;
    return (rows & enough) == 0;
  }

  /// The same for a last piece of text, after which the state is not needed: a long text is
  /// searched as four parts side by side, each after the first starting early enough to see
  /// every keyword that crosses into it, so that four independent lookups overlap in the CPU.
  void scanLast(std::string_view text, unsigned enough, std::size_t state, unsigned* seen) const {
    // A keyword of 14 characters is at most 42 bytes of text (U+212A lower-cases to "k").
    constexpr std::size_t kOverlap = 64;
    constexpr std::size_t kParts = 4;
    if (text.size() < 8 * kOverlap) {
      scan(text, enough, &state, seen);
      return;
    }
    const std::size_t partSize = text.size() / kParts;
    std::string_view parts[kParts];
    std::size_t pos[kParts] = {};
    std::size_t states[kParts] = {state};
    for (std::size_t k = 0; k < kParts; ++k) {
      const std::size_t begin = k == 0 ? 0 : k * partSize - kOverlap;
      const std::size_t end = k + 1 == kParts ? text.size() : (k + 1) * partSize;
      parts[k] = text.substr(begin, end - begin);
    }
    // Every part is at least partSize bytes long. Eight ASCII bytes of each part at a time
    // go through the table with no test per byte; anything else takes one step per part.
    unsigned rows = *seen;
    const std::uint16_t* next = next_.data();
    const std::uint8_t* rowsAt = rowsAt_.data();
    const unsigned char* classOf = classOf_.data();
    while (pos[0] + 8 <= partSize && pos[1] + 8 <= partSize && pos[2] + 8 <= partSize && pos[3] + 8 <= partSize) {
      std::uint64_t words[kParts];
      for (std::size_t k = 0; k < kParts; ++k) std::memcpy(&words[k], parts[k].data() + pos[k], 8);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
        for (std::size_t k = 0; k < kParts; ++k) step(parts[k], &pos[k], &states[k], &rows);
      } else {
        std::size_t s0 = states[0], s1 = states[1], s2 = states[2], s3 = states[3];
        const unsigned char* p0 = reinterpret_cast<const unsigned char*>(parts[0].data()) + pos[0];
        const unsigned char* p1 = reinterpret_cast<const unsigned char*>(parts[1].data()) + pos[1];
        const unsigned char* p2 = reinterpret_cast<const unsigned char*>(parts[2].data()) + pos[2];
        const unsigned char* p3 = reinterpret_cast<const unsigned char*>(parts[3].data()) + pos[3];
        for (int j = 0; j < 8; ++j) {
          s0 = next[s0 + classOf[p0[j]]];
          s1 = next[s1 + classOf[p1[j]]];
          s2 = next[s2 + classOf[p2[j]]];
          s3 = next[s3 + classOf[p3[j]]];
          rows |= rowsAt[s0] | rowsAt[s1] | rowsAt[s2] | rowsAt[s3];
        }
        states[0] = s0;
        states[1] = s1;
        states[2] = s2;
        states[3] = s3;
        for (std::size_t& at : pos) at += 8;
      }
      if ((rows & enough) != 0) {
        *seen = rows;
        return;
      }
    }
    *seen = rows;
    for (std::size_t k = 0; k < kParts; ++k) {
      if (!scan(parts[k].substr(pos[k]), enough, &states[k], seen)) return;
    }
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
    return std::mt19937_64(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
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
