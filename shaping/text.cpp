// UTF-8 decoding, White_Space trimming and simple lower-casing, written by hand because the
// standard library has no Unicode-aware version of either that leaves invalid bytes alone.
#include "shaping/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace shaping {
namespace {

// Trims and lower-cases UTF-8 text while leaving ill-formed bytes as they are. Both operations
// rest on decodeUtf8, whose result of 0 tells the caller that the byte stands alone. Trimming
// decodes forward from the front and, through lastCharLength, backward from the end. Lower-casing
// handles ASCII runs directly and sends other characters through a binary search of a constant
// range table, then encodes them again if they changed.
struct LowerRange {
  char32_t first;
  char32_t last;
  // Signed distance to the lower-case form; U+0178 to U+00FF needs -121.
  std::int32_t delta;
  // Step between mapped code points, counted from first. With 2, every other one is mapped, which
  // suits alternating upper and lower case. It is used as a divisor, so it must not be 0.
  std::uint32_t stride;
};

// Entries must be sorted by first and must not overlap, because lowerSimple examines a single
// candidate range.
constexpr LowerRange kLowerRanges[] = {
#include "shaping/unicode_lower_table.inc"
};

// The cast matters where char is signed: 0xC3 would otherwise be negative and fail the range
// comparisons.
unsigned char byteAt(std::string_view s, std::size_t pos) { return static_cast<unsigned char>(s[pos]); }

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Expects a code point up to U+10FFFF and does not check it. U+00E0 gives 0xC0 | 3 and 0x80 |
// 0x20, the bytes C3 A0.
void appendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the character that ends at `end` (end > 0): the well-formed sequence ending
// there, or 1 when the last byte does not close one.
std::size_t lastCharLength(std::string_view s, std::size_t end, char32_t* cp) {
  std::size_t start = end - 1;
  // A sequence has at most four bytes, so the search for its lead byte goes no further back.
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  while (start > lowest && isContinuation(byteAt(s, start))) --start;
  const std::size_t len = decodeUtf8(s, start, cp);
  // The sequence must end exactly at end. In C2 A0 A0 the lead byte yields length 2, not 3, so the
  // last A0 counts as a stray byte.
  if (len != 0 && start + len == end) return len;
  *cp = 0xFFFFFFFF;  // not a character: never white space
  return 1;
}

}  // namespace

// On failure *cp is left untouched, so callers must test the length before using it.
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t* cp) {
  const unsigned char b0 = byteAt(s, pos);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80;  // allowed range of the second byte (Unicode table 3-7)
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // Narrowing the second byte rejects overlong forms after E0 and surrogates after ED; the F0
    // and F4 limits below do the same for overlong forms and values past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before any further byte is read; subtracting from the size avoids overflow in pos +
  // len.
  if (s.size() - pos < len) return 0;
  const unsigned char b1 = byteAt(s, pos + 1);
  if (b1 < lo || b1 > hi) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For C3 A9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t value = b0 & (0xFF >> (len + 1));
  value = (value << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    const unsigned char b = byteAt(s, pos + i);
    if (!isContinuation(b)) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return len;
}

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t lowerSimple(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  // Finds the first range that starts after cp; the one before it is the only range that can
  // contain cp.
  const auto* it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), cp,
                                    [](char32_t c, const LowerRange& r) { return c < r.first; });
  if (it == std::begin(kLowerRanges)) return cp;
  const LowerRange& r = *(it - 1);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// The result is a view into s, so the caller must keep those bytes alive. If all is white space,
// begin reaches the end and the second loop does not run.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < s.size()) {
    const std::size_t len = decodeUtf8(s, begin, &cp);
    if (len == 0 || !isWhiteSpace(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = lastCharLength(s, end, &cp);
    if (!isWhiteSpace(cp)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

void appendLowerSimple(std::string_view s, std::string* out) {
  // Only an estimate, since a mapping can change the byte length: U+0130 takes two bytes, its
  // result "i" one. The buffer may move, so s must not point into *out.
  out->reserve(out->size() + s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // A run of ASCII bytes is lower-cased in one go; only other bytes are decoded.
    std::size_t end = pos;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > pos) {
      const std::size_t at = out->size();
      out->resize(at + (end - pos));
      char* dst = out->data() + at;
      // The unsigned cast tests both bounds at once: '@' - 'A' is -1, which wraps to 255 and is
      // not below 26.
      for (std::size_t i = pos; i < end; ++i) {
        const char c = s[i];
        *dst++ = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) ? ('a' - 'A') : 0));
      }
      pos = end;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s, pos, &cp);
    // Skips a single byte, so a valid character right after a broken one is still decoded and
    // mapped.
    if (len == 0) {
      out->push_back(s[pos]);
      ++pos;
      continue;
    }
    const char32_t lower = lowerSimple(cp);
    if (lower == cp) {
      out->append(s.substr(pos, len));
    } else {
      appendUtf8(lower, out);
    }
    pos += len;
  }
}

}  // namespace shaping
