// Chooses the memory type of a memory-file section from keywords in its text.
#pragma once

#include <random>
#include <string_view>

namespace shaping {

/// Searches heading + " " + content, lower-cased, for the keywords of the six typed rows,
/// walking the rows as a ring from a random starting row (row 1 with probability 3/8, rows
/// 2 to 6 with 1/8 each). Returns the first row's type that matches, or "observation".
std::string_view inferType(std::string_view heading, std::string_view content);

/// The same search with the starting row (1 to 6) given, so that tests can fix the walk.
/// A row outside 1 to 6 starts the walk at row 1.
std::string_view inferTypeFromRow(std::string_view heading, std::string_view content, int startRow);

/// Draws a starting row from `engine` with the distribution described above.
int drawStartRow(std::mt19937_64& engine);

}  // namespace shaping
