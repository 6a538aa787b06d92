// How a mirror runs, the same on both stores (mirror.cpp): the store hands runMirror the
// statements of one open transaction as a MirrorTransaction, and runMirror decides from what
// they read which memories to add, change, adopt, restore and retire (not for use outside
// service/store/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/store/mirror.h"

namespace service {

/// A memory as the mirror weighs it.
struct MirrorHeld {
  std::int64_t id = 0;
  Memory memory;
  std::string updatedAt;
  bool retired = false;
  std::string heading;  // its place in its file (held memories only)
  int ordinal = 0;
};

/// A live memory holding a text, as findLive reads it.
struct MirrorFound {
  std::int64_t id = 0;
  std::vector<std::string> tags;
  std::int64_t fileId = 0;  // the mirrored file that holds it (0: none)
};

/// The statements of one transaction of a store, for runMirror.
class MirrorTransaction {
 public:
  MirrorTransaction() = default;
  MirrorTransaction(const MirrorTransaction&) = delete;
  MirrorTransaction& operator=(const MirrorTransaction&) = delete;
  virtual ~MirrorTransaction() = default;

  /// The stored file of `file`'s identity (server, kind, project, path): its id (0: none yet) and
  /// digest; held for this transaction, or StoreCode::conflict when another one holds it.
  virtual StoreError lockFile(const MirrorFile& file, std::int64_t& fileId, std::string& digest) = 0;
  /// Stores the file's new digest (a new file's row when fileId is 0; its id into fileId).
  virtual StoreError saveFile(const MirrorFile& file, const std::string& digest, const std::string& now,
                              std::int64_t& fileId) = 0;
  /// The memories the file holds that `viewer` (who mirrors) may see, live and retired, with
  /// their places: another member's private memories are none of this mirror's.
  virtual StoreError heldBy(std::int64_t fileId, const Viewer& viewer, std::vector<MirrorHeld>& out) = 0;
  /// The live memory equal to `probe` (its server, project, content, and scope with author), if any.
  virtual StoreError findLive(const Memory& probe, std::optional<MirrorFound>& out) = 0;
  /// The live memories of `server` and `project` that no file holds and `viewer` may see, whose
  /// tags hold every one of `tags` (with `exact`, no others), oldest first.
  virtual StoreError unheld(const std::string& server, const std::string& project, const std::vector<std::string>& tags,
                            bool exact, const Viewer& viewer, std::vector<MirrorHeld>& out) = 0;
  virtual StoreError insert(const Memory& memory, const std::string& now, std::int64_t& id) = 0;
  /// Changes the memory `held` to `memory` (its scope and author stay `held`'s), keeping what it
  /// held as a revision when the content changes.
  virtual StoreError replace(const MirrorHeld& held, const Memory& memory, const std::string& now) = 0;
  virtual StoreError setTags(std::int64_t id, const std::vector<std::string>& tags) = 0;
  virtual StoreError retire(std::int64_t id, const std::string& now) = 0;
  virtual StoreError restore(std::int64_t id, const std::string& now) = 0;
  /// Makes `fileId` the file that holds memory `id`, at `heading` and `ordinal`.
  virtual StoreError hold(std::int64_t id, std::int64_t fileId, const std::string& heading, int ordinal) = 0;
};

/// Runs the mirror of `files` on `tx` (inside the store's transaction). On an error the caller
/// rolls the transaction back.
MirrorResult runMirror(MirrorTransaction& tx, const std::vector<MirrorFile>& files, const std::string& now);

/// `memory` with the scope and author of `held`, whose place it takes (what its identity is of).
inline Memory keptScope(const MirrorHeld& held, Memory memory) {
  memory.scope = held.memory.scope;
  memory.author = held.memory.author;
  return memory;
}

/// The tags of a mirror (the stored ones, then the new ones not among them), within their bounds;
/// nullopt when they would pass them.
std::optional<std::vector<std::string>> mergedTags(const std::vector<std::string>& stored,
                                                   const std::vector<std::string>& added);

}  // namespace service
