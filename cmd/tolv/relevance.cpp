#include "cmd/tolv/relevance.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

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

// The word less a common English ending, when what stays is still a word's worth.
std::string stem(const std::string& word) {
  for (const char* ending : {"ing", "ed", "es", "s"}) {
    const std::string_view e(ending);
    if (word.size() >= e.size() + 3 && word.ends_with(e)) return word.substr(0, word.size() - e.size());
  }
  return word;
}

// The lower-case words of a memory's text: runs of letters and digits (bytes past ASCII kept).
std::set<std::string> textWords(const std::string& text) {
  std::set<std::string> words;
  std::string current;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte >= 0x80) {
      current += c;
    } else if (byte >= 'A' && byte <= 'Z') {
      current += static_cast<char>(byte - 'A' + 'a');
    } else if (!current.empty()) {
      words.insert(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.insert(std::move(current));
  return words;
}

// True when `text` (lower case) holds `word`: as a word of it, a word starting with its root, or,
// for a word written with joining marks ("snake_case", "next.js", "x-user-id") or in a script
// without spaces, as it is written or by every part of it.
bool holds(const std::set<std::string>& words, const std::string& lowered, const std::string& word) {
  const bool joined = std::any_of(word.begin(), word.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !std::isalnum(byte);
  });
  const bool wide = std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if ((joined || wide) && lowered.find(word) != std::string::npos) return true;
  if (joined) {
    const std::set<std::string> parts = textWords(word);
    return !parts.empty() && std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
      return holds(words, lowered, part);
    });
  }
  const std::string root = stem(word);
  if (words.count(word) > 0) return true;
  // A word of the text that starts with the word's root ("deploy": "deployment").
  for (auto it = words.lower_bound(root); it != words.end() && it->starts_with(root); ++it) {
    if (stem(*it) == root || it->size() >= root.size()) return true;
  }
  return false;
}

// What a search reads of a memory: its text, its project and its tags.
std::string searchedText(const Hit& hit) {
  std::string text = hit.row.memory.content;
  if (hit.row.memory.project) text += "\n" + *hit.row.memory.project;
  for (const auto& tag : hit.row.memory.tags) text += "\n" + tag;
  return text;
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

double coverage(const std::vector<std::string>& words, const Hit& hit, const std::vector<Hit>& hits) {
  if (words.empty()) return 0;
  std::vector<std::pair<std::set<std::string>, std::string>> texts;
  texts.reserve(hits.size());
  for (const auto& h : hits) texts.emplace_back(textWords(searchedText(h)), lower(searchedText(h)));
  const std::set<std::string> own = textWords(searchedText(hit));
  const std::string ownText = lower(searchedText(hit));
  double held = 0;
  double total = 0;
  for (const auto& word : words) {
    // A word most of the hits hold weighs less than one that singles a few out.
    const auto holders =
        std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return holds(t.first, t.second, word); });
    const double weight = 1.0 + std::log((1.0 + static_cast<double>(texts.size())) / (1.0 + static_cast<double>(holders)));
    total += weight;
    if (holds(own, ownText, word)) held += weight;
  }
  return total > 0 ? held / total : 0;
}

std::vector<Hit> relevantHits(const std::string& prompt, std::vector<Hit> hits, double floor, int count) {
  const std::vector<std::string> words = promptWords(prompt);
  std::vector<Hit> kept;
  for (const auto& hit : hits) {
    if (static_cast<int>(kept.size()) >= count) break;
    if (coverage(words, hit, hits) >= floor) kept.push_back(hit);
  }
  return kept;
}

}  // namespace tolv
