#include "cmd/tolv/relevance.h"

#include <algorithm>

#include "service/store/query_words.h"

namespace tolv {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> promptWords(const std::string& prompt) {
  std::vector<std::string> words;
  for (const auto& word : service::queryWords(prompt)) {
    if (word.kind == service::QueryWord::Kind::part) continue;
    std::string folded = lower(word.text);
    if (service::isStopWord(folded) || folded.size() < 2) continue;
    if (std::find(words.begin(), words.end(), folded) == words.end()) words.push_back(std::move(folded));
  }
  return words;
}

}  // namespace tolv
