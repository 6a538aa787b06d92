// What a prompt is about, as a hook reads it before it asks for memories: a prompt without one
// search word asks nothing of the store. How well a memory matches is the service's to say (its
// relevance, and the floor a recall names).
#pragma once

#include <string>
#include <vector>

namespace tolv {

/// The words of `prompt` that tell what it is about: its search words (the store's query
/// rules: no common English words, identifiers whole and in parts), folded to lower case.
std::vector<std::string> promptWords(const std::string& prompt);

}  // namespace tolv
