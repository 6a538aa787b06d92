#include "service/store/query_words.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace service {

namespace {

// English words too common to tell memories apart. A query drops them unless it holds nothing
// else: "how do we deploy the shop" searches for "deploy" and "shop", and does not score
// (or mark) every memory that says "the".
constexpr std::array<std::string_view, 58> kStopWords = {
    "a",     "an",   "and",   "are",  "as",    "at",    "be",   "been",  "but",   "by",    "can",   "did",
    "do",    "does", "for",   "from", "had",   "has",   "have", "how",   "i",     "if",    "in",    "into",
    "is",    "it",   "its",   "me",   "my",    "of",    "on",   "or",    "our",   "so",    "than",  "that",
    "the",   "their", "them", "then", "there", "these", "they", "this",  "those", "to",    "us",    "was",
    "we",    "were", "what",  "when", "where", "which", "who",  "why",   "with",  "you"};

}  // namespace

bool isStopWord(const std::string& word) {
  if (word.size() > 5) return false;
  std::string lower = word;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

// The words of `text` to search for, each once: runs of ASCII letters and digits (bytes of
// other characters stay in the word; FTS5's tokenizer splits them further), common English
// words left out when there are others.
std::vector<std::string> queryWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty() && words.size() < kMaxQueryWords && std::find(words.begin(), words.end(), word) == words.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  if (!std::all_of(words.begin(), words.end(), isStopWord)) {
    words.erase(std::remove_if(words.begin(), words.end(), isStopWord), words.end());
  }
  return words;
}

}  // namespace service
