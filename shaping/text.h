// Byte-level UTF-8 helpers shared by the shaping functions: trimming and lower-casing.
//
// Text is never validated or converted. A byte that does not belong to a well-formed UTF-8
// sequence (a stray continuation byte, a truncated or overlong sequence, a surrogate or a
// value past U+10FFFF) counts as one character of its own and is never changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shaping {

/// Decodes the well-formed UTF-8 sequence that starts at `s[pos]` (pos < s.size()).
/// Returns its length in bytes (1 to 4) and stores the code point in `*cp`, or returns 0
/// when the byte at `pos` does not start a well-formed sequence.
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t* cp);

/// Reports whether `cp` has the Unicode White_Space property.
bool isWhiteSpace(char32_t cp);

/// The Unicode simple lower-case mapping of `cp`; `cp` itself when it has none.
char32_t lowerSimple(char32_t cp);

/// Removes every leading and trailing character with the Unicode White_Space property.
/// A byte that is not part of a valid UTF-8 sequence is not white space: trimming stops there.
std::string_view trimSpace(std::string_view s);

/// Maps every character to its Unicode simple lower-case form; bytes that are not valid
/// UTF-8 are copied unchanged. Appends to `*out`.
void appendLowerSimple(std::string_view s, std::string* out);

}  // namespace shaping
