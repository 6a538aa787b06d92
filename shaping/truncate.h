// Limits a text to a number of bytes, cutting at a nearby space and marking the cut with "…".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shaping {

/// Returns `s` unchanged when it has at most `maxLen` bytes. Otherwise returns its first
/// `cut` bytes and U+2026, where `cut` is the position of the last space among the first
/// `maxLen` bytes if that position is greater than maxLen - 200, and `maxLen` otherwise.
/// A negative limit behaves exactly like 0.
std::string truncate(std::string_view s, std::int64_t maxLen);

}  // namespace shaping
