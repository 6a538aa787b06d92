// The two JSON documents of the remember call: the request writer and the answer reader.
#include "client/json.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <system_error>
#include <vector>

namespace client {
namespace {

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

/// Decodes the UTF-8 sequence at the start of `s` (not empty). Returns its code point and sets
/// `*size` to its length, or returns -1 with `*size` 1 when the first byte does not begin a
/// valid sequence: a stray continuation byte, a truncated sequence, an overlong form, a
/// surrogate or a code point above U+10FFFF.
std::int32_t decodeRune(std::string_view s, std::size_t* size) {
  *size = 1;
  const unsigned char b0 = byteAt(s, 0);
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  std::int32_t cp = 0;
  unsigned char lo = 0x80;  // the range of the second byte
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  if (s.size() <= need) return -1;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byteAt(s, i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  *size = need + 1;
  return cp;
}

void appendUtf8(std::int32_t cp, std::string* out) {
  const auto u = static_cast<std::uint32_t>(cp);
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (u >> 12)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (u >> 18)));
    out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

constexpr std::int32_t kReplacement = 0xFFFD;
constexpr char kHexDigits[] = "0123456789abcdef";

/// True when one of the eight bytes of `w` needs more than copying: a control character,
/// '"', '\\', '<', '>', '&', or a byte of a non-ASCII character.
bool wordNeedsCare(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  auto hasZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  auto hasByte = [&](std::uint8_t c) { return hasZeroByte(w ^ (kOnes * c)); };
  const bool below0x20 = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return (w & kHigh) != 0 || below0x20 || hasByte('"') || hasByte('\\') || hasByte('<') || hasByte('>') || hasByte('&');
}

/// The position of the first byte at or after `i` that needs more than copying, or a
/// position at most seven bytes before it; s.size() when there is none in whole words.
std::size_t skipPlain(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 also catches every byte >= 0x80.
  const __m128i below = _mm_set1_epi8(0x20);
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i care = _mm_cmplt_epi8(v, below);
    for (const char c : {'"', '\\', '<', '>', '&'}) care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    if (_mm_movemask_epi8(care) != 0) break;
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if (wordNeedsCare(word)) break;
    i += 8;
  }
  return i;
}

}  // namespace

// Written by hand: no JSON library sorts keys and escapes exactly like this (< > & as
// \u00XX, U+2028/U+2029, one \ufffd per invalid byte).
void appendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  std::size_t start = 0;  // the first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are passed over in whole words and copied later in one piece.
    i = skipPlain(s, i);
    if (i >= s.size()) break;
    const unsigned char b = byteAt(s, i);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (b) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          out->append("\\u00");
          out->push_back(kHexDigits[b >> 4]);
          out->push_back(kHexDigits[b & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    std::size_t size = 0;
    const std::int32_t cp = decodeRune(s.substr(i), &size);
    if (cp < 0 || cp == 0x2028 || cp == 0x2029) {
      out->append(s.substr(start, i - start));
      out->append(cp < 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + size;
    }
    i += size;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

bool appendJsonNumber(double v, std::string* out) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // The shortest round-trip digits, in the form d.ddde+XX.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const double magnitude = std::fabs(v);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out->append(sci);
    return true;
  }
  // Positional: the same digits placed around the decimal point, padded with zeros (the
  // fixed format of to_chars would print every exact digit of a large integer instead).
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (v < 0) out->push_back('-');
  if (exponent < 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-exponent - 1), '0');
    out->append(digits);
    return true;
  }
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    out->append(digits);
    out->append(intDigits - digits.size(), '0');
  } else {
    out->append(digits, 0, intDigits);
    out->push_back('.');
    out->append(digits, intDigits, std::string::npos);
  }
  return true;
}

bool marshalRememberRequest(const RememberRequest& req, std::string* out, std::string* err) {
  std::string body;
  body.reserve(req.content.size() + 160);
  body.append("{\"arguments\":{\"confidence\":");
  if (!appendJsonNumber(req.confidence, &body)) {
    const char* name = std::isnan(req.confidence) ? "NaN" : req.confidence > 0 ? "+Inf" : "-Inf";
    *err = std::string("json: unsupported value: ") + name;
    return false;
  }
  body.append(",\"content\":");
  appendJsonString(req.content, &body);
  if (!req.project.empty() && req.project != "unknown") {
    body.append(",\"project\":");
    appendJsonString(req.project, &body);
  }
  body.append(",\"tags\":[");
  for (std::size_t i = 0; i < req.tags.size(); ++i) {
    if (i > 0) body.push_back(',');
    appendJsonString(req.tags[i], &body);
  }
  body.append("],\"type\":");
  appendJsonString(req.memType, &body);
  body.append("},\"server\":");
  appendJsonString(req.server, &body);
  body.append(",\"tool\":\"tolv_remember\"}");
  *out = std::move(body);
  return true;
}

namespace {

/// Deepest nesting of objects and arrays the reader accepts in a value it reads (the top
/// value and the members it uses), the top value counting as one. The value of any other
/// member is only checked and may nest to any depth.
constexpr std::size_t kMaxDepth = 10000;

/// The room of a value that is skipped: as many containers as the body holds.
constexpr std::size_t kNoLimit = SIZE_MAX;

/// Compares a decoded key with a lower-case ASCII word under simple case folding: ASCII
/// letters in either case, U+017F LONG S for 's' and U+212A KELVIN SIGN for 'k'.
bool foldEquals(std::string_view key, std::string_view word) {
  std::size_t i = 0;
  for (const char w : word) {
    if (i >= key.size()) return false;
    std::size_t size = 0;
    const std::int32_t cp = decodeRune(key.substr(i), &size);
    i += size;
    std::int32_t folded = cp;
    if (cp >= 'A' && cp <= 'Z') folded = cp - 'A' + 'a';
    if (cp == 0x017F) folded = 's';
    if (cp == 0x212A) folded = 'k';
    if (folded != w) return false;
  }
  return i == key.size();
}

/// The JSON type name of a value starting with `c`, for type mismatch descriptions.
const char* kindOf(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return (c == '-' || (c >= '0' && c <= '9')) ? "number" : nullptr;
  }
}

/// A byte quoted for a description: printable ASCII as itself, anything else as an escape.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: return std::string("'\\x") + kHexDigits[c >> 4] + kHexDigits[c & 0xF] + "'";
  }
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A strict single-pass reader over one body. Syntax errors stop it at once; the first
/// type mismatch is kept in `typeErr` and reported only when the whole body is valid JSON.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;
  std::string err;
  std::string typeErr;

  bool atEnd() const { return pos >= s.size(); }
  unsigned char peek() const { return byteAt(s, pos); }

  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos;
  }

  /// Fails with the description of the byte at `pos` met in `context`, or of the end of input.
  bool unexpected(const char* context) {
    err = atEnd() ? std::string("unexpected end of JSON input")
                  : "invalid character " + quoteChar(peek()) + " " + context;
    return false;
  }

  bool endOfInput() { return unexpected(""); }

  /// Reads the string starting at `pos` (a quotation mark). Bytes that are not valid UTF-8
  /// and lone surrogate escapes read as U+FFFD. `out` may be null to only check it.
  bool readString(std::string* out) {
    ++pos;
    while (true) {
      if (atEnd()) return endOfInput();
      const unsigned char c = peek();
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c == '\\') {
        ++pos;
        if (atEnd()) return endOfInput();
        const unsigned char e = peek();
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return unexpected("in string escape code");
        }
        ++pos;
        if (e != 'u') {
          if (out != nullptr) out->push_back(simple);
          continue;
        }
        std::int32_t cp = 0;
        if (!readHex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
          // A high surrogate pairs with an immediately following low surrogate escape;
          // otherwise it stands alone and the next escape is read on its own.
          const std::size_t save = pos;
          pos += 2;
          std::int32_t low = 0;
          if (!readHex4(&low)) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            pos = save;
            cp = kReplacement;
          }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = kReplacement;
        }
        if (out != nullptr) appendUtf8(cp, out);
        continue;
      }
      if (c < 0x80) {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++pos;
        continue;
      }
      std::size_t size = 0;
      const std::int32_t cp = decodeRune(s.substr(pos), &size);
      if (out != nullptr) {
        if (cp < 0) {
          appendUtf8(kReplacement, out);
        } else {
          out->append(s.substr(pos, size));
        }
      }
      pos += size;
    }
  }

  bool readHex4(std::int32_t* cp) {
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return endOfInput();
      const int h = hexValue(peek());
      if (h < 0) return unexpected("in \\u hexadecimal character escape");
      *cp = *cp * 16 + h;
      ++pos;
    }
    return true;
  }

  /// Checks the number starting at `pos`; its size does not matter, only its grammar.
  bool skipNumber() {
    if (peek() == '-') {
      ++pos;
      if (atEnd() || !isDigit(peek())) return unexpected("in numeric literal");
    }
    if (peek() == '0') {
      ++pos;
    } else {
      while (!atEnd() && isDigit(peek())) ++pos;
    }
    if (!atEnd() && peek() == '.') {
      ++pos;
      if (atEnd() || !isDigit(peek())) return unexpected("after decimal point in numeric literal");
      while (!atEnd() && isDigit(peek())) ++pos;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos;
      if (atEnd() || !isDigit(peek())) return unexpected("in exponent of numeric literal");
      while (!atEnd() && isDigit(peek())) ++pos;
    }
    return true;
  }

  /// Checks the literal `word` (true, false or null) starting at `pos`.
  bool readLiteral(std::string_view word) {
    for (const char w : word) {
      if (atEnd() || peek() != static_cast<unsigned char>(w)) {
        const std::string context =
            "in literal " + std::string(word) + " (expecting " + quoteChar(static_cast<unsigned char>(w)) + ")";
        return unexpected(context.c_str());
      }
      ++pos;
    }
    return true;
  }

  /// Reads ':' after an object key.
  bool readColon() {
    skipSpace();
    if (atEnd() || peek() != ':') return unexpected("after object key");
    ++pos;
    return true;
  }

  /// Checks one value of any kind at `pos` without recursion, so that no nesting costs
  /// stack. The value may open at most `room` containers (kNoLimit: any number).
  bool skipValue(std::size_t room) {
    std::vector<char> open;  // the containers opened by this value, innermost last
    while (true) {
      // A value is expected here.
      skipSpace();
      if (atEnd()) return endOfInput();
      const unsigned char c = peek();
      if (c == '{' || c == '[') {
        if (open.size() >= room) {
          err = "exceeded max depth";
          return false;
        }
        open.push_back(static_cast<char>(c));
        ++pos;
        skipSpace();
        if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
          ++pos;
          open.pop_back();
        } else if (c == '{') {
          if (atEnd() || peek() != '"') return unexpected("looking for beginning of object key string");
          if (!readString(nullptr) || !readColon()) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!readString(nullptr)) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!skipNumber()) return false;
      } else if (c == 't') {
        if (!readLiteral("true")) return false;
      } else if (c == 'f') {
        if (!readLiteral("false")) return false;
      } else if (c == 'n') {
        if (!readLiteral("null")) return false;
      } else {
        return unexpected("looking for beginning of value");
      }
      // A value ended: close containers or move on to the next element or member.
      while (true) {
        if (open.empty()) return true;
        skipSpace();
        const bool inObject = open.back() == '{';
        if (!atEnd() && peek() == (inObject ? '}' : ']')) {
          ++pos;
          open.pop_back();
          continue;
        }
        if (atEnd() || peek() != ',') {
          return unexpected(inObject ? "after object key:value pair" : "after array element");
        }
        ++pos;
        if (inObject) {
          skipSpace();
          if (atEnd() || peek() != '"') return unexpected("looking for beginning of object key string");
          if (!readString(nullptr) || !readColon()) return false;
        }
        break;
      }
    }
  }

  /// Keeps the first type mismatch for a field.
  void mismatch(const char* kind, const char* field, const char* type) {
    if (typeErr.empty()) {
      typeErr = std::string("cannot unmarshal ") + kind + " into field " + field + " of type " + type;
    }
  }

  /// Reads the value of a "success" member.
  bool readSuccess(Answer* answer) {
    skipSpace();
    if (atEnd()) return endOfInput();
    const unsigned char c = peek();
    if (c == 't' || c == 'f') {
      if (!readLiteral(c == 't' ? "true" : "false")) return false;
      answer->success = c == 't';
      return true;
    }
    if (c == 'n') return readLiteral("null");
    const char* kind = kindOf(static_cast<char>(c));
    if (!skipValue(kMaxDepth - 1)) return false;
    mismatch(kind, "success", "bool");
    return true;
  }

  /// Reads the value of an "error" member.
  bool readError(Answer* answer) {
    skipSpace();
    if (atEnd()) return endOfInput();
    const unsigned char c = peek();
    if (c == '"') {
      std::string text;
      if (!readString(&text)) return false;
      answer->error = std::move(text);
      return true;
    }
    if (c == 'n') return readLiteral("null");
    const char* kind = kindOf(static_cast<char>(c));
    if (!skipValue(kMaxDepth - 1)) return false;
    mismatch(kind, "error", "string");
    return true;
  }

  /// Reads the members of the top object starting at `pos` ('{') into `*answer`.
  bool readObject(Answer* answer) {
    ++pos;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos;
      return true;
    }
    while (true) {
      skipSpace();
      if (atEnd() || peek() != '"') return unexpected("looking for beginning of object key string");
      std::string key;
      if (!readString(&key) || !readColon()) return false;
      bool ok = true;
      if (key == "success") {
        ok = readSuccess(answer);
      } else if (key == "error") {
        ok = readError(answer);
      } else if (foldEquals(key, "success")) {
        ok = readSuccess(answer);
      } else if (foldEquals(key, "error")) {
        ok = readError(answer);
      } else {
        ok = skipValue(kNoLimit);
      }
      if (!ok) return false;
      skipSpace();
      if (!atEnd() && peek() == '}') {
        ++pos;
        return true;
      }
      if (atEnd() || peek() != ',') return unexpected("after object key:value pair");
      ++pos;
    }
  }
};

}  // namespace

// Written by hand: the reading rules (invalid UTF-8 and lone surrogates read as U+FFFD,
// keys matched by case folding, numbers of any size accepted and skipped) are not what a
// JSON library does.
bool decodeAnswer(std::string_view body, Answer* answer, std::string* err) {
  Reader reader;
  reader.s = body;
  Answer result = *answer;
  reader.skipSpace();
  bool ok = true;
  if (reader.atEnd()) {
    ok = reader.endOfInput();
  } else if (reader.peek() == '{') {
    ok = reader.readObject(&result);
  } else if (reader.peek() == 'n') {
    ok = reader.readLiteral("null");
  } else {
    const char* kind = kindOf(static_cast<char>(reader.peek()));
    ok = reader.skipValue(kMaxDepth);
    if (ok) reader.typeErr = std::string("cannot unmarshal ") + kind + " into the answer object";
  }
  if (ok) {
    reader.skipSpace();
    if (!reader.atEnd()) ok = reader.unexpected("after top-level value");
  }
  if (!ok) {
    *err = reader.err;
    return false;
  }
  if (!reader.typeErr.empty()) {
    *err = reader.typeErr;
    return false;
  }
  *answer = std::move(result);
  return true;
}

}  // namespace client
