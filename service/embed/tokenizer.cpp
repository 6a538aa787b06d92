// The two tokenizers, as the models' own tokenizer library runs them (see tokenizer.h).
#include "service/embed/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace service::embed {

namespace {

// Turns text into vocabulary ids in two ways, greedy longest match or best-scoring segmentation,
// chosen by the model type in the JSON. parseTokenizer builds an Impl with the vocabulary, the
// normalizer settings and the start and end ids, and hands it over once everything has been read.
// Encoding then normalizes the text, splits it into words and passes each word to the active
// model, which appends ids to a shared output vector. The public methods add start and end ids and
// cut to the bound. Encoding does not change the Impl, and both paths walk UTF-8 through nextCode.
struct CodeRange {
  char32_t first;
  char32_t last;
};

struct CodeMapping {
  char32_t code;
  const char* utf8;
};

#include "service/embed/unicode_tables.inc"

// Binary search that needs the ranges sorted and disjoint: upper_bound finds the first range
// starting after c, so the one before it is the sole candidate. With {10,20} and {30,40}, 25 lands
// on the second range, and the first ends at 20, so the answer is false.
template <std::size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t c) {
  const auto* end = ranges + N;
  const auto* it = std::upper_bound(ranges, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges && c <= (it - 1)->last;
}

// Needs the table sorted by code. A null result means that c has no entry, and callers then keep
// the character itself.
template <std::size_t N>
const char* mapped(const CodeMapping (&table)[N], char32_t c) {
  const auto* end = table + N;
  const auto* it = std::lower_bound(table, end, c, [](const CodeMapping& m, char32_t v) { return m.code < v; });
  return it != end && it->code == c ? it->utf8 : nullptr;
}

// The next code point of `text` at `at`, which moves past it; a byte that starts no valid
// sequence is read as U+FFFD.
char32_t nextCode(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the text's end moves on by one byte, so the loops of the callers still
  // advance and no read passes the end.
  if (length == 0 || at + static_cast<std::size_t>(length) > text.size()) {
    ++at;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. A single byte is taken whole, since the same mask would cut it to six bits.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(at + static_cast<std::size_t>(i));
    // Just the lead byte is consumed here, so the byte that broke the sequence is read again on
    // its own. E2 82 20 gives U+FFFD twice and then the space, which still separates words.
    if ((next & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  at += static_cast<std::size_t>(length);
  return c;
}

void appendCode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isWhiteSpace(char32_t c) { return inRanges(kWhiteSpace, c); }
bool isOther(char32_t c) { return inRanges(kOther, c); }
bool isMark(char32_t c) { return inRanges(kMarkNonspacing, c); }
bool isPunctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126) ||
         inRanges(kPunctuation, c);
}
// BERT's CJK ideographs, which it reads as one word each.
bool isIdeograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// A Hangul syllable's canonical decomposition into its jamo.
bool appendHangul(std::string& out, char32_t c) {
  // A syllable's index is (lead * 21 + vowel) * 28 + tail, where tail 0 means none. U+D55C has
  // index 10588, which gives lead 18, vowel 0 and tail 4: U+1112, U+1161, U+11AB.
  constexpr char32_t kBase = 0xAC00, kCount = 11172, kTails = 28, kVowels = 21;
  if (c < kBase || c >= kBase + kCount) return false;
  const char32_t index = c - kBase;
  appendCode(out, 0x1100 + index / (kVowels * kTails));
  appendCode(out, 0x1161 + (index % (kVowels * kTails)) / kTails);
  if (index % kTails != 0) appendCode(out, 0x11A7 + index % kTails);
  return true;
}

// --- WordPiece behind BERT's normalizer and pre-tokenizer.

struct WordPiece {
  std::unordered_map<std::string, std::int32_t> vocab;
  std::string prefix = "##";
  std::size_t maxChars = 100;
  std::int32_t unk = 100;
  bool lowercase = true;
  bool stripAccents = true;
  bool cleanText = true;
  bool chineseChars = true;

  // Works one code point at a time in a fixed order: clean, space out ideographs, strip marks,
  // then lower the case. Lowering comes last because stripping can replace a character by text
  // that itself needs lowering.
  std::string normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t at = 0; at < text.size();) {
      const char32_t c = nextCode(text, at);
      if (cleanText) {
        // Tab and line breaks are exempted from the control character test so that they become
        // spaces below instead of vanishing and joining two words. Undecodable bytes, read as
        // U+FFFD, do vanish: "a", a stray FF byte and "b" become "ab".
        if (c == 0 || c == 0xFFFD || (c != '\t' && c != '\n' && c != '\r' && isOther(c))) continue;
        if (c == '\t' || c == '\n' || c == '\r' || isWhiteSpace(c)) {
          out += ' ';
          continue;
        }
      }
      if (chineseChars && isIdeograph(c)) {
        // The spaces on both sides make encode see the ideograph as a word of its own.
        out += ' ';
        appendCode(out, c);
        out += ' ';
        continue;
      }
      std::string piece;
      if (stripAccents) {
        // A mark standing alone is dropped here; a character that carries its marks within one
        // code point goes through the table below.
        if (isMark(c)) continue;
        if (!appendHangul(piece, c)) {
          if (const char* bare = mapped(kWithoutMarks, c)) {
            piece = bare;
          } else {
            appendCode(piece, c);
          }
        }
      } else {
        appendCode(piece, c);
      }
      if (!lowercase) {
        out += piece;
        continue;
      }
      // The piece can hold several code points, such as the jamo of a syllable, so it is decoded
      // again and each one is lowered separately.
      for (std::size_t p = 0; p < piece.size();) {
        const char32_t d = nextCode(piece, p);
        if (d < 0x80) {
          out += static_cast<char>(d >= 'A' && d <= 'Z' ? d + 32 : d);
        } else if (const char* lower = mapped(kLowerCase, d)) {
          out += lower;
        } else {
          appendCode(out, d);
        }
      }
    }
    return out;
  }

  // Greedy longest match from the left, appending to out. With "un" and "##able" in the
  // vocabulary, "unable" shrinks from the right until "un" matches, then the rest is looked up as
  // "##able".
  void word(std::string_view w, std::vector<std::int32_t>& out) const {
    std::size_t chars = 0;
    // The limit counts code points, not bytes, so a word in a multi-byte script is allowed the
    // same length as an ASCII one.
    for (std::size_t at = 0; at < w.size(); ++chars) nextCode(w, at);
    if (chars > maxChars) {
      out.push_back(unk);
      return;
    }
    const std::size_t before = out.size();
    std::string candidate;
    for (std::size_t start = 0; start < w.size();) {
      std::size_t end = w.size();
      std::int32_t found = -1;
      while (end > start) {
        candidate.assign(start > 0 ? prefix : std::string());
        candidate.append(w.substr(start, end - start));
        if (const auto it = vocab.find(candidate); it != vocab.end()) {
          found = it->second;
          break;
        }
        // one code point back
        do --end;
        while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80);
      }
      if (found < 0) {
        // One stretch without a match makes the whole word unknown: the pieces already added for
        // it are taken back and a single unk stands for it, while ids of earlier words stay.
        out.resize(before);
        out.push_back(unk);
        return;
      }
      out.push_back(found);
      start = end;
    }
  }

  // Splits in one pass, with wordStart at npos while no word is open. White space just closes the
  // open word; punctuation closes it and is then a word itself, so "a,b" gives "a", "," and "b".
  void encode(std::string_view text, std::vector<std::int32_t>& out) const {
    const std::string normal = normalize(text);
    std::string_view rest(normal);
    std::size_t wordStart = std::string_view::npos;
    for (std::size_t at = 0; at < rest.size();) {
      const std::size_t here = at;
      const char32_t c = nextCode(rest, at);
      const bool space = isWhiteSpace(c);
      const bool punct = !space && isPunctuation(c);
      if (space || punct) {
        if (wordStart != std::string_view::npos) word(rest.substr(wordStart, here - wordStart), out);
        wordStart = std::string_view::npos;
        if (punct) word(rest.substr(here, at - here), out);
      } else if (wordStart == std::string_view::npos) {
        wordStart = here;
      }
    }
    // The last word has no separator after it and must be closed here.
    if (wordStart != std::string_view::npos) word(rest.substr(wordStart), out);
  }
};

// --- Unigram behind SentencePiece's precompiled character map and Metaspace.

// The double-array trie of a precompiled character map (darts-clone's layout), and the
// replacement texts its values point into.
struct CharsMap {
  std::vector<std::uint32_t> units;
  std::string normalized;

  static bool hasLeaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
  // Bit 31 is kept beside the low byte so that a unit with that bit set, as value units have,
  // cannot compare equal to a text byte.
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1U << 31) | 0xFF); }
  // Bit 9 scales the offset: the shift is 0 when it is clear and 8 when it is set, so an upper
  // part of 5 means 5 or 1280.
  static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

  // The replacement of the shortest prefix of `key` the map holds, as the tokenizer library
  // reads it; nullopt when no prefix is in the map.
  std::optional<std::string_view> transform(std::string_view key) const {
    if (units.empty()) return std::nullopt;
    std::size_t node = offset(units[0]);
    for (const char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == 0) break;
      // Each step XORs the byte into the node, checks that the unit found carries that byte as its
      // label, then XORs that unit's offset to reach its children. The index is checked before
      // each read because the units come from a file.
      node ^= c;
      if (node >= units.size()) return std::nullopt;
      const std::uint32_t unit = units[node];
      if (label(unit) != c) return std::nullopt;
      node ^= offset(unit);
      if (node >= units.size()) return std::nullopt;
      // The value sits in the unit at the children's base, and is a byte position in normalized,
      // where the text runs to the next NUL. An empty text is a real result that deletes the
      // character, unlike nullopt, which leaves it as it is.
      if (hasLeaf(unit)) {
        const std::size_t from = value(units[node]);
        if (from >= normalized.size()) return std::nullopt;
        const std::size_t to = normalized.find('\0', from);
        return std::string_view(normalized).substr(from, (to == std::string::npos ? normalized.size() : to) - from);
      }
    }
    return std::nullopt;
  }

  // The text with each character (or character with its combining marks) replaced by the
  // map's text for it.
  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t start = at;
      nextCode(text, at);
      // a cluster: a character and the marks and joiners that follow it
      std::size_t end = at;
      while (end < text.size()) {
        std::size_t probe = end;
        const char32_t next = nextCode(text, probe);
        if (!isMark(next)) break;
        end = probe;
      }
      const std::string_view cluster = text.substr(start, end - start);
      // A short cluster is looked up whole first, so that a letter and its mark can map to one
      // composed character: "e" with U+0301 is 3 bytes. Longer clusters, and those without an
      // entry, are replaced character by character.
      if (cluster.size() < 6) {
        if (const auto replaced = transform(cluster)) {
          out += *replaced;
          at = end;
          continue;
        }
      }
      for (std::size_t c = 0; c < cluster.size();) {
        const std::size_t from = c;
        nextCode(cluster, c);
        const std::string_view one = cluster.substr(from, c - from);
        if (const auto replaced = transform(one)) {
          out += *replaced;
        } else {
          out += one;
        }
      }
      at = end;
    }
    return out;
  }
};

// The parser fills the pieces and scores. Scores add up along a segmentation and the highest sum
// wins; maxPieceBytes bounds how far the search looks ahead.
struct Unigram {
  struct Piece {
    std::int32_t id;
    double score;
  };
  std::unordered_map<std::string, Piece> pieces;
  std::size_t maxPieceBytes = 0;
  std::int32_t unk = 3;
  double unkScore = 0;
  CharsMap charsMap;
  bool hasCharsMap = false;
  std::string replacement = "\xE2\x96\x81";  // ▁

  // Viterbi over byte positions, of which those at character boundaries are used. With a at -3, b
  // at -4 and ab at -5, position 2 gets -5 from "ab" first, and a + b at -7 does not replace it.
  void word(std::string_view w, std::vector<std::int32_t>& out) const {
    // best[i]: the best score of a segmentation of w[0, i), from[i] where its last piece starts
    const std::size_t n = w.size();
    if (n == 0) return;
    std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<std::int32_t> idAt(n + 1, -1);
    best[0] = 0;
    std::string key;
    for (std::size_t start = 0; start < n;) {
      std::size_t next = start;
      nextCode(w, next);
      if (best[start] == -std::numeric_limits<double>::infinity()) {
        start = next;
        continue;
      }
      bool single = false;
      for (std::size_t end = next; end <= n && end - start <= maxPieceBytes;) {
        key.assign(w.substr(start, end - start));
        if (const auto it = pieces.find(key); it != pieces.end()) {
          const double score = best[start] + it->second.score;
          // The strict comparison keeps the first of two equal scores. Starts are visited from
          // left to right, so on a tie the longer last piece stays.
          if (score > best[end]) {
            best[end] = score;
            from[end] = start;
            idAt[end] = it->second.id;
          }
          if (end == next) single = true;
        }
        if (end == n) break;
        nextCode(w, end);
      }
      // Without a piece for exactly this character, unk covers it, so the next boundary can still
      // be reached and the walk back from the end finds a complete path.
      if (!single) {
        const double score = best[start] + unkScore;
        if (score > best[next]) {
          best[next] = score;
          from[next] = start;
          idAt[next] = unk;
        }
      }
      start = next;
    }
    std::vector<std::int32_t> reversed;
    // Follows the last pieces back to position 0, which yields the ids in reverse order; the loop
    // below turns them round.
    for (std::size_t at = n; at > 0; at = from[at]) reversed.push_back(idAt[at]);
    // Starts afresh with each call, so unknown pieces of two neighbouring words are not merged.
    bool lastUnk = false;
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
      // unknown pieces side by side are one
      if (*it == unk && lastUnk) continue;
      lastUnk = *it == unk;
      out.push_back(*it);
    }
  }

  // Maps the characters first and splits afterwards, so white space that the map produces
  // separates words too. Runs of spaces, and blank text, add no ids.
  void encode(std::string_view text, std::vector<std::int32_t>& out) const {
    const std::string normal = hasCharsMap ? charsMap.apply(text) : std::string(text);
    std::string_view rest(normal);
    std::string w;
    std::size_t wordStart = std::string_view::npos;
    // Closes the open word at end and puts the marker before it, so the marker is part of what
    // word segments. Without an open word it does nothing, which covers repeated and trailing
    // spaces.
    const auto flush = [&](std::size_t end) {
      if (wordStart == std::string_view::npos) return;
      w.assign(replacement);
      w.append(rest.substr(wordStart, end - wordStart));
      word(w, out);
      wordStart = std::string_view::npos;
    };
    for (std::size_t at = 0; at < rest.size();) {
      const std::size_t here = at;
      const char32_t c = nextCode(rest, at);
      if (isWhiteSpace(c)) {
        flush(here);
      } else if (wordStart == std::string_view::npos) {
        wordStart = here;
      }
    }
    flush(rest.size());
  }
};

// Collects 6 bits per character and emits a byte once 8 are there. Padding, line breaks and other
// characters are skipped: "QUI=" gives 18 bits, hence 41 and 42 in hex, and the 2 left over are
// dropped.
std::vector<std::uint8_t> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char ch : text) {
    int v = -1;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// The flag unigram picks which of the two models is used; the other keeps its defaults. The
// defaults here suit WordPiece, and the parser overrides them for Unigram.
struct Tokenizer::Impl {
  bool unigram = false;
  WordPiece wordPiece;
  Unigram uni;
  std::int32_t start = 101;
  std::int32_t end = 102;
  bool pairDoubleEnd = false;  // RoBERTa's pairs: <s> A </s></s> B </s>
  bool pairTypes = true;       // BERT's pairs: the second text has type 1

  void pieces(std::string_view text, std::vector<std::int32_t>& out) const {
    if (unigram) {
      uni.encode(text, out);
    } else {
      wordPiece.encode(text, out);
    }
  }
};

// Defined here, where Impl is complete, because the unique_ptr needs the full type to destroy it.
Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// A tokenizer that was not loaded, or was moved from, has no Impl and gives an empty result.
std::vector<std::int32_t> Tokenizer::pieces(std::string_view text) const {
  std::vector<std::int32_t> out;
  if (impl_) impl_->pieces(text, out);
  return out;
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, std::size_t maxTokens) const {
  std::vector<std::int32_t> out;
  // Below 2 there is no room for both the start and the end id, so nothing is returned.
  if (!impl_ || maxTokens < 2) return out;
  out.push_back(impl_->start);
  impl_->pieces(text, out);
  // Cuts before the end id is added so that it survives. Seven one-piece words with a bound of 5
  // make 8 ids with the start, are cut to 4, and the end id is the fifth.
  if (out.size() > maxTokens - 1) out.resize(maxTokens - 1);
  out.push_back(impl_->end);
  return out;
}

Tokens Tokenizer::encodePair(std::string_view first, std::string_view second, std::size_t maxTokens) const {
  Tokens out;
  if (!impl_) return out;
  std::vector<std::int32_t> a;
  std::vector<std::int32_t> b;
  impl_->pieces(first, a);
  impl_->pieces(second, b);
  const std::size_t specials = impl_->pairDoubleEnd ? 4 : 3;
  // The comparison avoids an unsigned wrap when the bound is smaller than the special tokens; the
  // room is then 0 and both texts are cut to nothing.
  const std::size_t room = maxTokens > specials ? maxTokens - specials : 0;
  // Takes one id at a time from the longer text, and from the second on a tie. With 2 and 6 ids
  // and room for 6, the second loses two. The vector being cut is not empty, because the sum is
  // above the room.
  while (a.size() + b.size() > room) {
    if (a.size() > b.size()) {
      a.pop_back();
    } else {
      b.pop_back();
    }
  }
  const std::int32_t secondType = impl_->pairTypes ? 1 : 0;
  const auto add = [&](std::int32_t id, std::int32_t type) {
    out.ids.push_back(id);
    out.types.push_back(type);
  };
  add(impl_->start, 0);
  for (const auto id : a) add(id, 0);
  add(impl_->end, 0);
  if (impl_->pairDoubleEnd) add(impl_->end, 0);
  for (const auto id : b) add(id, secondType);
  add(impl_->end, secondType);
  return out;
}

// Looks the piece up exactly as stored, without normalizing it. For Unigram, special tokens give
// -1, because the parser removes them from the pieces.
std::int32_t Tokenizer::idOf(std::string_view piece) const {
  if (!impl_) return -1;
  const std::string key(piece);
  if (impl_->unigram) {
    const auto it = impl_->uni.pieces.find(key);
    return it == impl_->uni.pieces.end() ? -1 : it->second.id;
  }
  const auto it = impl_->wordPiece.vocab.find(key);
  return it == impl_->wordPiece.vocab.end() ? -1 : it->second;
}

// An unloaded tokenizer answers "WordPiece" as well, so this does not tell whether one was loaded.
const char* Tokenizer::kind() const { return impl_ && impl_->unigram ? "Unigram" : "WordPiece"; }

std::string parseTokenizer(std::string_view text, Tokenizer& out) {
  using nlohmann::json;
  // Built apart from out, so an error return at any point below leaves the caller's tokenizer as
  // it was.
  auto impl = std::make_unique<Tokenizer::Impl>();
  try {
    const json doc = json::parse(text);
    const json& model = doc.at("model");
    const std::string type = model.value("type", "");
    // A missing normalizer becomes a null value, which the is_object tests below turn away; the
    // reference keeps the temporary alive to the end of the block.
    const json& normalizer = doc.contains("normalizer") ? doc["normalizer"] : json();
    if (type == "WordPiece") {
      WordPiece& wp = impl->wordPiece;
      for (const auto& [piece, id] : model.at("vocab").items()) wp.vocab.emplace(piece, id.get<std::int32_t>());
      wp.prefix = model.value("continuing_subword_prefix", "##");
      wp.maxChars = model.value("max_input_chars_per_word", 100);
      const std::string unk = model.value("unk_token", "[UNK]");
      // When the vocabulary lacks the unknown token, the default id stays.
      if (const auto it = wp.vocab.find(unk); it != wp.vocab.end()) wp.unk = it->second;
      if (!normalizer.is_object() || normalizer.value("type", "") != "BertNormalizer") {
        return "tokenizer: a WordPiece model without BERT's normalizer is not supported";
      }
      wp.lowercase = normalizer.value("lowercase", true);
      wp.cleanText = normalizer.value("clean_text", true);
      wp.chineseChars = normalizer.value("handle_chinese_chars", true);
      // A missing or null strip_accents follows lowercase, so a lowercasing model also strips
      // accents unless told otherwise.
      wp.stripAccents = normalizer.contains("strip_accents") && !normalizer["strip_accents"].is_null()
                            ? normalizer["strip_accents"].get<bool>()
                            : wp.lowercase;
      const auto special = [&](const char* name, std::int32_t fallback) {
        const auto it = wp.vocab.find(name);
        return it == wp.vocab.end() ? fallback : it->second;
      };
      impl->start = special("[CLS]", 101);
      impl->end = special("[SEP]", 102);
    } else if (type == "Unigram") {
      impl->unigram = true;
      Unigram& uni = impl->uni;
      const json& vocab = model.at("vocab");
      double minScore = std::numeric_limits<double>::infinity();
      std::int32_t id = 0;
      // A piece's id is its position in the array, so id must advance for each entry, even a
      // duplicate, which emplace ignores.
      for (const auto& entry : vocab) {
        std::string piece = entry.at(0).get<std::string>();
        const double score = entry.at(1).get<double>();
        minScore = std::min(minScore, score);
        // The size is read before the piece is moved into the map on the next line.
        uni.maxPieceBytes = std::max(uni.maxPieceBytes, piece.size());
        uni.pieces.emplace(std::move(piece), Unigram::Piece{id, score});
        ++id;
      }
      uni.unk = model.value("unk_id", 0);
      // Ten below the lowest score in the vocabulary, so an unknown character costs more than any
      // single piece.
      uni.unkScore = minScore - 10.0;
      // the special tokens are no pieces a text is made of
      for (const auto& added : doc.value("added_tokens", json::array())) {
        // Without this, a text that spells out a special token could be given its id. The ids of
        // the other pieces do not shift, as they were fixed above.
        if (added.value("special", false)) uni.pieces.erase(added.value("content", ""));
      }
      if (normalizer.is_object()) {
        // A single normalizer and a sequence are brought to the same form. Any step other than a
        // character map is refused, as ignoring it would change the ids.
        std::vector<json> steps;
        if (normalizer.value("type", "") == "Sequence") {
          for (const auto& step : normalizer.at("normalizers")) steps.push_back(step);
        } else {
          steps.push_back(normalizer);
        }
        for (const auto& step : steps) {
          if (step.value("type", "") != "Precompiled") {
            return "tokenizer: normalizer " + step.value("type", std::string("?")) + " is not supported";
          }
          const std::vector<std::uint8_t> blob = decodeBase64(step.at("precompiled_charsmap").get<std::string>());
          if (blob.size() < 4) return "tokenizer: the precompiled character map is empty";
          // The blob starts with the trie's size in bytes, little-endian, then come the trie and
          // the replacement texts. A head of 00 04 00 00 means 1024 bytes, that is 256 units.
          const std::uint32_t trieBytes = static_cast<std::uint32_t>(blob[0]) | (static_cast<std::uint32_t>(blob[1]) << 8) |
                                          (static_cast<std::uint32_t>(blob[2]) << 16) |
                                          (static_cast<std::uint32_t>(blob[3]) << 24);
          // The trie must consist of whole 4-byte units and fit in the blob; the copies below rely
          // on both.
          if (trieBytes % 4 != 0 || 4 + static_cast<std::size_t>(trieBytes) > blob.size()) {
            return "tokenizer: the precompiled character map is damaged";
          }
          uni.charsMap.units.resize(trieBytes / 4);
          for (std::size_t i = 0; i < uni.charsMap.units.size(); ++i) {
            const std::uint8_t* p = blob.data() + 4 + i * 4;
            uni.charsMap.units[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
          }
          // The length is passed explicitly because the texts are separated by NULs, at which a
          // plain C string copy would stop.
          uni.charsMap.normalized.assign(reinterpret_cast<const char*>(blob.data()) + 4 + trieBytes,
                                         blob.size() - 4 - trieBytes);
          uni.hasCharsMap = true;
        }
      }
      const json& post = doc.contains("post_processor") ? doc["post_processor"] : json();
      // Fallback ids, used unless the post-processor names its own for the two tokens.
      impl->start = 0;
      impl->end = 2;
      if (post.is_object() && post.contains("special_tokens")) {
        const json& specials = post["special_tokens"];
        if (specials.contains("<s>")) impl->start = specials["<s>"].at("ids").at(0).get<std::int32_t>();
        if (specials.contains("</s>")) impl->end = specials["</s>"].at("ids").at(0).get<std::int32_t>();
      }
      impl->pairDoubleEnd = true;
      impl->pairTypes = false;
    } else {
      return "tokenizer: model type " + type + " is not supported (WordPiece and Unigram are)";
    }
  } catch (const std::exception& e) {
    return std::string("tokenizer: cannot read tokenizer.json: ") + e.what();
  }
  // The one place where out changes, reached after the whole document has been accepted.
  out.impl_ = std::move(impl);
  return {};
}

// Reads the whole file in binary mode, so the bytes reach the parser unchanged, and passes on the
// parser's error text.
std::string loadTokenizer(const std::string& path, Tokenizer& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "tokenizer: cannot read " + path;
  std::ostringstream text;
  text << in.rdbuf();
  return parseTokenizer(text.str(), out);
}

}  // namespace service::embed
