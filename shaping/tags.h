// Builds the tag list of a section.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shaping {

/// "source:" + source; "project:" + project unless it is empty or "unknown"; the file name
/// with "-" and "_" turned into spaces unless it is exactly "MEMORY" or "CLAUDE".
std::vector<std::string> buildTags(std::string_view filename, std::string_view source, std::string_view project);

}  // namespace shaping
