// The word rules of a query, the same for every store: which words of a plain-text query are
// searched for. Nothing in a query is ever read as search syntax.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace service {

/// At most this many words of a query are searched for.
inline constexpr std::size_t kMaxQueryWords = 64;

/// True for an English word too common to tell memories apart ("the", "how", "we", …), in
/// lower case.
bool isStopWord(const std::string& word);

/// The words of `text` to search for, each once: runs of ASCII letters and digits (bytes of
/// other characters stay in the word; the full-text tokenizer splits them further), common
/// English words left out when there are others; at most kMaxQueryWords.
std::vector<std::string> queryWords(const std::string& text);

}  // namespace service
