// Word shingles, their Jaccard index, and MinHash bands that find the similar pairs among many.
#include "service/store/similar.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace service {

namespace {

constexpr std::size_t kBands = 24;
constexpr std::size_t kRows = 3;
constexpr std::size_t kHashes = kBands * kRows;

std::uint64_t mix(std::uint64_t x) {
  // splitmix64's finaliser: every bit of the input moves every bit of the output.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// The hash of each word of `text`, folded to lower case (letters outside ASCII as they are).
std::vector<std::uint64_t> wordHashes(std::string_view text) {
  std::vector<std::uint64_t> words;
  std::uint64_t hash = 0;
  bool inWord = false;
  for (const char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!isWordByte(c)) {
      if (inWord) words.push_back(mix(hash));
      inWord = false;
      continue;
    }
    if (!inWord) hash = 0xcbf29ce484222325ULL;  // FNV-1a's offset basis
    inWord = true;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    hash = (hash ^ c) * 0x100000001b3ULL;
  }
  if (inWord) words.push_back(mix(hash));
  return words;
}

const std::array<std::uint64_t, kHashes>& seeds() {
  static const std::array<std::uint64_t, kHashes> values = [] {
    std::array<std::uint64_t, kHashes> out{};
    std::uint64_t state = 0x746f6c76;  // any fixed start: signatures are compared within one run
    for (auto& value : out) value = state = mix(state);
    return out;
  }();
  return values;
}

}  // namespace

Shingles shinglesOf(std::string_view text) {
  const std::vector<std::uint64_t> words = wordHashes(text);
  Shingles out;
  if (words.empty()) return out;
  if (words.size() < kShingleWords) {
    std::uint64_t all = 0;
    for (const auto word : words) all = mix(all ^ word);
    out.push_back(all);
    return out;
  }
  out.reserve(words.size() - kShingleWords + 1);
  for (std::size_t i = 0; i + kShingleWords <= words.size(); ++i) {
    std::uint64_t shingle = 0;
    for (std::size_t k = 0; k < kShingleWords; ++k) shingle = mix(shingle ^ words[i + k]);
    out.push_back(shingle);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double similarityOf(const Shingles& a, const Shingles& b) {
  if (a.empty() && b.empty()) return 1;
  std::size_t both = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++both;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

std::vector<SimilarPair> similarPairs(const std::vector<Shingles>& sets, double threshold, std::size_t maxCandidates,
                                      bool* complete) {
  if (complete != nullptr) *complete = true;
  // Each set's signature: the least value of each of kHashes hash functions over its shingles.
  const auto& seed = seeds();
  std::vector<std::array<std::uint64_t, kHashes>> signatures(sets.size());
  for (std::size_t s = 0; s < sets.size(); ++s) {
    auto& signature = signatures[s];
    signature.fill(~std::uint64_t{0});
    for (const auto shingle : sets[s]) {
      for (std::size_t h = 0; h < kHashes; ++h) signature[h] = std::min(signature[h], mix(shingle ^ seed[h]));
    }
  }
  // Two sets that agree on every row of some band are candidates: a pair of similarity s is one
  // with the probability 1 - (1 - s^kRows)^kBands.
  std::unordered_set<std::uint64_t> seen;
  std::vector<SimilarPair> pairs;
  std::size_t checked = 0;
  const auto checkBand = [&](std::size_t band) {
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
    for (std::size_t s = 0; s < sets.size(); ++s) {
      if (sets[s].empty()) continue;
      std::uint64_t key = band;
      for (std::size_t r = 0; r < kRows; ++r) key = mix(key ^ signatures[s][band * kRows + r]);
      buckets[key].push_back(static_cast<std::uint32_t>(s));
    }
    for (const auto& [key, members] : buckets) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = i + 1; j < members.size(); ++j) {
          const std::uint64_t pair = (std::uint64_t{members[i]} << 32) | members[j];
          if (!seen.insert(pair).second) continue;
          if (checked++ >= maxCandidates) return false;
          const double similarity = similarityOf(sets[members[i]], sets[members[j]]);
          if (similarity >= threshold) pairs.push_back({members[i], members[j], similarity});
        }
      }
    }
    return true;
  };
  for (std::size_t band = 0; band < kBands; ++band) {
    if (!checkBand(band)) {
      if (complete != nullptr) *complete = false;
      break;
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const SimilarPair& a, const SimilarPair& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return pairs;
}

}  // namespace service
