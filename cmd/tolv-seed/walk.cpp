// The depth-first walk of the code tree that collects CLAUDE.md files.
//
// Written on openat/readdir rather than std::filesystem: kinds come from the listing itself
// (no stat per entry), folders are opened relative to their parent, and the buffers of each
// depth are reused, which keeps a walk over a large tree close to the cost of find(1).
#include "cmd/tolv-seed/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cmd/tolv-seed/paths.h"

namespace tolvseed {

namespace {

constexpr std::string_view kInstructionFile = "CLAUDE.md";

/// Folders below the root deeper than this are not entered: their path relative to the root
/// would hold more than three "/".
constexpr int kMaxDepth = 4;

bool isSkippedFolder(std::string_view name) { return name == "node_modules" || name == "vendor" || name == ".claude"; }

struct Entry {
  std::uint32_t offset;  // of the name in the level's name buffer, where a NUL ends it
  std::uint32_t length;
  bool isDir;
};

/// The listing of one open folder; one per depth, reused from folder to folder.
struct Level {
  std::string names;
  std::vector<Entry> entries;
};

struct Walker {
  std::vector<Level> levels = std::vector<Level>(kMaxDepth + 1);
  std::string path;  // the path of the folder being listed, then "/" and an entry's name
  std::vector<std::string> found;

  /// Lists the open folder `fd` (at `depth` below the root, its path in `path`), visits its
  /// entries in byte order, and closes it.
  void walkFolder(int fd, int depth) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return;
    }
    Level& level = levels[static_cast<std::size_t>(depth)];
    level.names.clear();
    level.entries.clear();
    while (const dirent* ent = readdir(dir)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = false;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
      } else {
        isDir = ent->d_type == DT_DIR;
      }
      level.entries.push_back(
          Entry{static_cast<std::uint32_t>(level.names.size()), static_cast<std::uint32_t>(name.size()), isDir});
      level.names += name;
      level.names.push_back('\0');
    }
    const std::string_view names = level.names;
    const auto nameOf = [names](const Entry& e) { return names.substr(e.offset, e.length); };
    std::sort(level.entries.begin(), level.entries.end(),
              [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });

    // Entries' paths are the folder's clean path, "/" and the name; the root "." adds nothing
    // and the root "/" is already followed by its "/".
    const std::size_t folderLength = path.size();
    const bool bare = path.empty() || path.back() == '/';
    for (const Entry& entry : level.entries) {
      const std::string_view name = nameOf(entry);
      if (entry.isDir) {
        if (isSkippedFolder(name) || depth + 1 > kMaxDepth) continue;
        path.resize(folderLength);
        if (!bare) path.push_back('/');
        path += name;
        const int childFd =
            openat(dirfd(dir), names.data() + entry.offset, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) walkFolder(childFd, depth + 1);
      } else if (name == kInstructionFile) {
        path.resize(folderLength);
        if (!bare) path.push_back('/');
        path += name;
        found.push_back(path);
      }
    }
    path.resize(folderLength);
    closedir(dir);
  }
};

}  // namespace

std::vector<std::string> discoverClaudeMdFiles(const std::string& codePath) {
  struct stat st;
  if (lstat(codePath.c_str(), &st) != 0) return {};
  const std::string_view name = baseName(codePath);
  if (!S_ISDIR(st.st_mode)) {
    if (name == kInstructionFile) return {codePath};
    return {};
  }
  if (isSkippedFolder(name)) return {};
  const int fd = open(codePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};

  Walker walker;
  walker.path = joinPath({codePath});
  if (walker.path == ".") walker.path.clear();
  walker.walkFolder(fd, 0);
  return std::move(walker.found);
}

}  // namespace tolvseed
