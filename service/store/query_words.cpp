/*
 * Turns the plain text of a query into the words a store searches for. The text is first cut into
 * runs of word characters; queryWords then sorts each run into a plain word or a whole with its
 * parts, drops stop words and repeats, and caps the list. When that list is still too long for a
 * search, rarestWords thins it by counts the caller supplies. projectNameCandidates starts from
 * the same runs but keeps them unsplit. The UTF-8 and script helpers stand apart from this path.
 * No function here keeps state between calls.
 */
#include "service/store/query_words.h"

#include <algorithm>
#include <array>
#include <limits>

namespace service {

namespace {

// English words too common to tell memories apart. A query drops them unless it holds nothing
// else: "how do we deploy the shop" searches for "deploy" and "shop", and does not score
// (or mark) every memory that says "the".
constexpr std::array<std::string_view, 58> kStopWords = {"a",    "an",   "and",   "are",   "as",    "at",    "be",
                                                         "been", "but",  "by",    "can",   "did",   "do",    "does",
                                                         "for",  "from", "had",   "has",   "have",  "how",   "i",
                                                         "if",   "in",   "into",  "is",    "it",    "its",   "me",
                                                         "my",   "of",   "on",    "or",    "our",   "so",    "than",
                                                         "that", "the",  "their", "them",  "then",  "there", "these",
                                                         "they", "this", "those", "to",    "us",    "was",   "we",
                                                         "were", "what", "when",  "where", "which", "who",   "why",
                                                         "with", "you"};

bool isConnector(char c) { return c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '\\'; }
// Every byte from 0x80 up counts, so a UTF-8 character is never cut in the middle; non-ASCII
// punctuation therefore stays inside a run as well.
bool isWordByte(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}
// A byte of a non-ASCII character passes as a letter, so only pieces made of ASCII digits and
// connectors have none.
bool hasLetter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return isWordByte(c) && !(c >= '0' && c <= '9'); });
}
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The runs of a query: letters and digits, with connectors inside a run kept.
std::vector<std::string> runsOf(const std::string& text) {
  std::vector<std::string> runs;
  std::string run;
  // Connectors at either end are punctuation, not part of a name: "search.cpp." gives
  // "search.cpp", and a lone "--" gives nothing.
  const auto flush = [&] {
    while (!run.empty() && isConnector(run.back())) run.pop_back();
    std::size_t lead = 0;
    while (lead < run.size() && isConnector(run[lead])) ++lead;
    if (lead < run.size()) runs.push_back(run.substr(lead));
    run.clear();
  };
  for (const char c : text) {
    if (isWordByte(c) || isConnector(c)) {
      run += c;
    } else {
      flush();
    }
  }
  // The last run has no separator after it to end it.
  flush();
  return runs;
}

}  // namespace

bool isStopWord(std::string_view word) {
  // The longest words in the list have five letters; adding a longer one means raising this limit,
  // or it would never match.
  if (word.size() > 5) return false;
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

// A cut falls between a lower and an upper case letter, and before the last capital of a row when
// a lower case letter follows: in "HTTPServer" the S is preceded by P and followed by e, so the
// parts are HTTP and Server. The views point into `word`, which must outlive them. There is always
// at least one part, an empty one for an empty word.
std::vector<std::string_view> camelParts(std::string_view word) {
  std::vector<std::string_view> parts;
  const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::size_t start = 0;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const bool boundary = (isLower(word[i - 1]) && isUpper(word[i])) ||
                          (isUpper(word[i - 1]) && isUpper(word[i]) && i + 1 < word.size() && isLower(word[i + 1]));
    if (boundary) {
      parts.push_back(word.substr(start, i - start));
      start = i;
    }
  }
  parts.push_back(word.substr(start));
  return parts;
}

// Needs i < text.size(). The lead byte gives the length and the top bits, each following byte adds
// six more: E4 B8 AD starts with 4, becomes 0x138, then 0x4E2D. The length is at least 1, so a
// loop that steps by it always ends.
char32_t codePointAt(std::string_view text, std::size_t i, std::size_t* length) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A character cut off by the end of the text is taken as a single byte, so that nothing past the
  // end is read.
  if (i + n > text.size()) n = 1;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1fu) : n == 3 ? (b & 0x0fu) : (b & 0x07u);
  for (std::size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    // Not a continuation byte: fall back to the lead byte alone, so the next call starts at this
    // one and no character is swallowed.
    if ((next & 0xc0) != 0x80) {
      n = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (next & 0x3fu);
  }
  *length = n;
  return cp;
}

bool isSpacelessScript(char32_t cp) {
  return (cp >= 0x0E00 && cp <= 0x0EFF) ||  // Thai, Lao
         (cp >= 0x1000 && cp <= 0x109F) ||  // Myanmar
         (cp >= 0x1780 && cp <= 0x17FF) ||  // Khmer
         (cp >= 0x3040 && cp <= 0x30FF) ||  // Hiragana, Katakana
         (cp >= 0x3400 && cp <= 0x4DBF) ||  // CJK extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||  // CJK unified ideographs
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // CJK compatibility ideographs
         (cp >= 0xFF66 && cp <= 0xFF9F) ||  // half-width Katakana
         (cp >= 0x20000 && cp <= 0x3FFFF);  // CJK extensions B and later
}

bool hasSpacelessScript(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    if (isSpacelessScript(codePointAt(text, i, &n))) return true;
    i += n;
  }
  return false;
}

std::vector<QueryWord> queryWords(const std::string& text) {
  std::vector<QueryWord> plain;  // words and wholes, in order
  std::vector<QueryWord> parts;
  int group = -1;
  // Repeats are dropped within one list only and by exact spelling, so "Shop" and "shop" both
  // stay. The first one keeps its kind and group.
  const auto add = [&group](std::vector<QueryWord>& to, std::string_view word, QueryWord::Kind kind) {
    if (word.empty()) return;
    if (std::none_of(to.begin(), to.end(), [&](const QueryWord& w) { return w.text == word; })) {
      to.push_back({std::string(word), kind, group});
    }
  };
  for (const auto& run : runsOf(text)) {
    ++group;
    const bool joined = std::any_of(run.begin(), run.end(), isConnector);
    // A run without connectors is a plain word unless it splits by case: "deploy" is plain,
    // "FindAny" goes on as a whole with parts. camelParts knows ASCII letters only, so other text
    // is not given to it.
    if (!joined && (!isAscii(run) || camelParts(run).size() < 2)) {
      add(plain, run, QueryWord::Kind::word);
      continue;
    }
    add(plain, run, QueryWord::Kind::whole);
    std::string_view rest(run);
    while (!rest.empty()) {
      std::size_t end = 0;
      while (end < rest.size() && !isConnector(rest[end])) ++end;
      const std::string_view piece = rest.substr(0, end);
      // Skips the connector too; the last piece has none after it, which the minimum allows for.
      rest.remove_prefix(std::min(rest.size(), end + 1));
      if (piece.empty() || !hasLetter(piece)) continue;
      const auto split = isAscii(piece) ? camelParts(piece) : std::vector<std::string_view>{piece};
      // For "src/FindAny.cpp" the parts are src, FindAny, Find, Any and cpp. For a lone "FindAny"
      // the piece equals the whole and is dropped when the lists are joined below.
      if (split.size() > 1 || joined) add(parts, piece, QueryWord::Kind::part);
      if (split.size() > 1) {
        for (const auto p : split) {
          if (hasLetter(p)) add(parts, p, QueryWord::Kind::part);
        }
      }
    }
  }
  // Judged on words and wholes alone. "how do we" keeps all three, as the query would otherwise be
  // empty.
  const bool allStop = std::all_of(plain.begin(), plain.end(), [](const QueryWord& w) { return isStopWord(w.text); });
  std::vector<QueryWord> words;
  for (auto& w : plain) {
    if (allStop || !isStopWord(w.text)) words.push_back(std::move(w));
  }
  for (auto& p : parts) {
    if (isStopWord(p.text)) continue;
    if (std::none_of(words.begin(), words.end(), [&](const QueryWord& w) { return w.text == p.text; })) {
      words.push_back(std::move(p));
    }
  }
  // Parts stand behind all words and wholes, so they are the first to be cut.
  if (words.size() > kMaxQueryWordsRead) words.resize(kMaxQueryWordsRead);
  return words;
}

// For words a, b, c with holders 5, 0, 2 and keep 2, the order by rarity is c, a, b; b falls away
// and the result is a, c, in query order again.
std::vector<QueryWord> rarestWords(const std::vector<QueryWord>& words, const std::vector<std::int64_t>& holders,
                                   std::size_t keep) {
  if (words.size() <= keep) return words;
  std::vector<std::size_t> order(words.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A word no memory holds finds nothing: it comes last.
  const auto held = [&](std::size_t i) {
    // A word without a count, when `holders` is the shorter list, is treated as held by none.
    const std::int64_t n = i < holders.size() ? holders[i] : 0;
    return n > 0 ? n : std::numeric_limits<std::int64_t>::max();
  };
  // Stable, so that of equally held words the earlier ones survive the cut.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return held(a) < held(b); });
  order.resize(keep);
  std::sort(order.begin(), order.end());
  std::vector<QueryWord> kept;
  for (const std::size_t i : order) kept.push_back(words[i]);
  return kept;
}

std::vector<std::string> queryWordTexts(const std::string& text) {
  std::vector<std::string> texts;
  for (auto& w : queryWords(text)) texts.push_back(std::move(w.text));
  return texts;
}

// Stop words are left out as names of their own but not from the pairs: "the billing api" gives
// the-billing, billing, billing-api and api. Names past kMaxQueryWords are dropped, so those early
// in the text win.
std::vector<std::string> projectNameCandidates(const std::string& text) {
  const auto runs = runsOf(text);
  std::vector<std::string> names;
  const auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end() && names.size() < kMaxQueryWords)
      names.push_back(name);
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!isStopWord(runs[i])) add(runs[i]);
    if (i + 1 < runs.size()) add(runs[i] + "-" + runs[i + 1]);
  }
  return names;
}

}  // namespace service
