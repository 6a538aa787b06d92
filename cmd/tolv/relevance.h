// The relevance floor of what a hook puts before the assistant: a recall answers the best
// matches there are, however faint, and a prompt about something else must get nothing. The
// floor is decided here, in one place, from what a recall answers: how much of what the prompt
// asks about a memory covers.
#pragma once

#include <string>
#include <vector>

#include "cmd/tolv/memories.h"

namespace tolv {

/// The words of `prompt` that tell what it is about: its search words (the store's query
/// rules: no common English words, identifiers whole and in parts), folded to lower case.
std::vector<std::string> promptWords(const std::string& prompt);

/// The share (0 to 1) of `words` that the memory holds (its text, project and tags, as a search
/// reads them), each word counted by how rare it
/// is among `hits` (a word every hit holds tells little), a word held when a word of the text
/// starts with it or with its first letters less an ending ("deploying": "deploy").
double coverage(const std::vector<std::string>& words, const Hit& hit, const std::vector<Hit>& hits);

/// The hits a hook puts before the assistant: those whose coverage is at least `floor`, best
/// first, at most `count`.
std::vector<Hit> relevantHits(const std::string& prompt, std::vector<Hit> hits, double floor, int count);

}  // namespace tolv
