// The embeddings of the memories: one vector per memory and sentence model, stored beside the
// memories on both stores (SQLite: the table memory_vectors; PostgreSQL: the table
// memory_vectors, the vector as bytea, since pgvector is not among Debian 12's packages), and
// the calls that keep them. A memory's vectors go with it when it is forgotten, and when its
// text changes (it is embedded anew). What embeds them and searches by them is semantic.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "service/store/store.h"

namespace service {

/// A memory that has no vector yet for a model: its text, and the version of the text that
/// the vector stored for it must be of (opaque; the store's own).
struct PendingText {
  std::int64_t id = 0;
  std::string text;
  std::string version;
};

/// A memory's vector of one model.
struct MemoryVector {
  std::int64_t id = 0;
  std::string version;       // storeVectorsThen: PendingText::version; readVectors: empty
  std::vector<float> vector;
};

/// At most `limit` memories with an id above `afterId` and no vector of `model`, by id.
StoreError pendingVectors(Store& store, const std::string& model, std::int64_t afterId, int limit,
                          std::vector<PendingText>& out);

/// Stores `vectors` of `model`, each only while its memory's text is still of its version (a
/// memory changed or forgotten meanwhile is left to be embedded again, or out). `done` gets the
/// outcome once they are committed: on the SQLite store's writer thread among the other
/// writes, on PostgreSQL here.
void storeVectorsThen(Store& store, const std::string& model, std::vector<MemoryVector> vectors,
                      std::function<void(StoreError)> done);

/// The vectors of `model` stored after the mark `afterMark` (0: from the first), at most
/// `limit`, in the order stored; `nextMark` is where the next call goes on from.
StoreError readVectors(Store& store, const std::string& model, std::int64_t afterMark, int limit,
                       std::vector<MemoryVector>& out, std::int64_t& nextMark);

struct VectorModelCount {
  std::string model;
  std::int64_t vectors = 0;
};

/// The models that vectors are stored of, with how many each; and how many memories there are.
StoreError vectorModels(Store& store, std::vector<VectorModelCount>& out, std::int64_t& memories);

/// Forgets every vector of `model`.
StoreError dropVectors(Store& store, const std::string& model);

/// The memories among `ids` that `filter`'s project, type, tags and author admit (its query is
/// not read), in the order of `ids`; each hit's snippet the start of its text.
StoreError filterMemories(Store& store, const SearchFilter& filter, const std::vector<std::int64_t>& ids,
                          std::vector<SearchHit>& out);

/// A vector as stored: its floats, little-endian, one after the other.
std::string vectorBytes(const std::vector<float>& vector);
std::vector<float> vectorFromBytes(const void* data, std::size_t bytes);

}  // namespace service
