// Byte-level UTF-8 helpers shared by the shaping functions: trimming and lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace shaping {

/// Removes every leading and trailing character with the Unicode White_Space property.
/// A byte that is not part of a valid UTF-8 sequence is not white space: trimming stops there.
std::string_view trimSpace(std::string_view s);

/// Maps every character to its Unicode simple lower-case form; bytes that are not valid
/// UTF-8 are copied unchanged. Appends to `*out`.
void appendLowerSimple(std::string_view s, std::string* out);

}  // namespace shaping
