// Path joining with lexical cleaning.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvseed {

/// Joins the elements with "/" and cleans the result: empty elements are left out, repeated
/// "/" become one, "." elements are dropped, an element followed by ".." is dropped with it,
/// and no "/" remains at the end. An empty home directory therefore drops out of a join.
std::string joinPath(std::initializer_list<std::string_view> elements);

/// The last element of `path`.
std::string_view baseName(std::string_view path);

/// The home directory: $HOME, or the empty text when it is unset.
std::string homeDirectory();

}  // namespace tolvseed
