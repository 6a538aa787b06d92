// The memories `tolv` reads and writes, wherever they are: the service at the configured
// address over its REST exchange, or, with none configured, the per-user database file itself
// (the store library, as the service opens it; several processes share one SQLite file).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tolv/config.h"
#include "service/store/mirror.h"
#include "service/store/store.h"

namespace tolv {

using Deadline = std::chrono::steady_clock::time_point;

/// One memory a recall found.
struct Hit {
  service::StoredMemory row;
  std::string snippet;
  double score = 0;  // the store's: lower is better
};

/// What a call came to: empty on success, else one line for people (never the key).
struct Failure {
  std::string message;
  int status = 0;  // the service's HTTP status, when it answered one
  std::string current;  // a mirror's 409: the digest the service holds for the file
  bool empty() const { return message.empty(); }
};

class Memories {
 public:
  Memories() = default;
  Memories(const Memories&) = delete;
  Memories& operator=(const Memories&) = delete;
  virtual ~Memories() = default;

  virtual Failure recall(const service::SearchFilter& filter, std::vector<Hit>& out) = 0;
  virtual Failure list(const service::ListFilter& filter, std::vector<service::StoredMemory>& out) = 0;
  virtual Failure get(std::int64_t id, service::StoredMemory& out) = 0;
  virtual Failure remember(const service::Memory& memory, std::int64_t& id, bool& duplicate) = 0;
  virtual Failure forget(std::int64_t id) = 0;
  virtual Failure mirror(const std::vector<service::MirrorFile>& files, service::MirrorResult& out) = 0;
};

/// Whether a command only reads (the database file is then opened read-only, and a missing one
/// holds nothing) or also writes.
enum class Access { read, write };

/// The memories of `config`; nullptr with `error` set when they cannot be reached at all (a
/// database file that cannot be opened). Calls over HTTP end by `deadline`.
std::unique_ptr<Memories> openMemories(const Config& config, Access access, Deadline deadline, std::string& error);

}  // namespace tolv
