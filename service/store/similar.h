// How near two memories' texts are, for the clean-up of near-duplicates: each text is the set of
// its word shingles (three words in a row, after the text is folded to lower-case words, so
// that Markdown's marks, blanks and case do not count), and two texts are as similar as the
// Jaccard index of their sets (the shingles both hold over those either holds). Candidate pairs
// come from MinHash signatures split into bands (locality-sensitive hashing), so that a store's
// thousands of memories are compared in about linear time; each candidate's similarity is then
// computed exactly.
//
//   std::vector<Shingles> sets = {shinglesOf(a), shinglesOf(b), …};
//   for (const SimilarPair& p : similarPairs(sets, 0.5)) … p.first, p.second, p.similarity
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace service {

/// A text's shingles: the hashes of its runs of kShingleWords words, sorted, each once. A text of
/// fewer words is one shingle of them all; a text without words has none.
using Shingles = std::vector<std::uint64_t>;
inline constexpr std::size_t kShingleWords = 3;

Shingles shinglesOf(std::string_view text);

/// The Jaccard index of two shingle sets (1 for two empty ones).
double similarityOf(const Shingles& a, const Shingles& b);

struct SimilarPair {
  std::size_t first = 0;   // index into the sets, first < second
  std::size_t second = 0;
  double similarity = 0;
};

/// The pairs of `sets` whose similarity is at least `threshold` (0 to 1), each once, in the
/// order of their first and second index. A pair at the threshold is found with a probability of
/// about 0.96 at 0.5 and more above it (24 bands of 3 MinHash values); sets without shingles are
/// never paired. At most `maxCandidates` candidate pairs are checked (`complete` false when more
/// came up), so that texts that all look alike cannot make it quadratic without bound.
std::vector<SimilarPair> similarPairs(const std::vector<Shingles>& sets, double threshold,
                                      std::size_t maxCandidates = 200000, bool* complete = nullptr);

}  // namespace service
