// The project rules: the project name of a file, taken from its path.
#pragma once

#include <string>
#include <string_view>

namespace tolvseed {

/// The part after the last hyphen of the folder between "projects/" and "/memory/".
std::string extractProject(std::string_view path);

/// The folder after "Code/tarnby/" or else after "Code/", followed by "/docs/plans/".
std::string extractProjectFromPlan(std::string_view path);

/// The folder after "Code/tarnby/" or else after "Code/".
std::string extractProjectFromClaudeMd(std::string_view path);

}  // namespace tolvseed
