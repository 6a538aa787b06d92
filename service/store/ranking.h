// The constants of BM25F as both stores rank by it (SQLite in sqlite/ranking.cpp, PostgreSQL in
// postgres/search.cpp), and the scale of a hit's relevance.
#pragma once

#include <cstddef>

namespace service {

// BM25F over the index's fields, in its column order (heading, body, tags, project): a word in
// the heading line counts three times one in the body, a tag one and a half times. BM25's b per
// field: the heading and the tags are not normalised by their length (they are short, and many
// memories have none, so that their mean length says little about the memories that have one).
inline constexpr int kColumns = 4;
inline constexpr double kFieldWeight[kColumns] = {3.0, 1.0, 1.5, 0.0};
inline constexpr double kLengthNorm[kColumns] = {0.0, 0.75, 0.0, 0.0};
inline constexpr double kK1 = 1.2;
// Two query words at most this many positions apart in one field stand together; a word gains
// kProximity times the smaller idf of it and its nearest such partner, divided by their
// distance, and a memory half the sum over its words (so each pair counts once for two words,
// and a memory's bonus grows with the words it holds, never with their square).
inline constexpr int kNear = 4;
inline constexpr double kProximity = 0.5;
// Scored phrases beyond this many add no proximity bonus (bounds the work per memory).
inline constexpr std::size_t kProximityPhrases = 16;
// What a memory of a project the question names gains: about the idf of a word held by one
// memory in twenty.
inline constexpr double kProjectBoost = 3.0;
// BM25's term frequency part of a weighed frequency: below k1 + 1, rising with it.
inline double saturated(double weighted) { return weighted * (kK1 + 1) / (weighted + kK1); }


// A hit's relevance, from 0 to 1: its score over the most any memory could score for the same
// question, which is every word the question asks for (of those some memory holds) at BM25's
// saturation (k1 + 1 times its idf; a word written as an identifier once), the words standing
// together (on SQLite) and a named project's boost. A memory holding every word with the most
// weight is near 1; one holding a common word of a question about something else, near 0; so
// a floor on it (SearchFilter::minScore) can tell that nothing matched well.
inline double relevanceOf(double score, double most) {
  if (most <= 0) return 0;
  const double r = score / most;
  return r < 0 ? 0 : r > 1 ? 1 : r;
}

}  // namespace service
