// Writes whole lines to a stream at once, so progress shows while calls run.
#pragma once

#include <cstdio>
#include <string_view>

namespace tolvseed {

/// Writes `text` (one or more complete lines) and flushes the stream.
void writeOut(std::FILE* stream, std::string_view text);

}  // namespace tolvseed
