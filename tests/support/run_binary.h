// Runs a built binary as a child process and captures what it writes, for end-to-end tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunOptions {
  /// The child's whole environment, "NAME=value" each; nothing else is inherited.
  std::vector<std::string> env;
  /// Working directory of the child; empty keeps the current one.
  std::string cwd;
  /// argv[0] as the child sees it; empty uses the binary's path.
  std::string argv0;
  /// When set (and the test runs as root), the child drops to this user and group id.
  std::optional<unsigned> runAsId;
  /// The child is killed after this many seconds.
  int timeoutSeconds = 120;
};

struct RunResult {
  int exitStatus = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  bool timedOut = false;
};

/// Starts `binary` with `args` (not including argv[0]) and waits for it to end.
RunResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                    const RunOptions& options = {});

/// The user and group id that root drops to in runUnprivileged (nobody on most systems).
constexpr unsigned kUnprivilegedId = 65534;

/// Runs `fn` as an unprivileged user and returns the lines it returned; std::nullopt when that
/// is not possible. As root, a child process drops to user and group kUnprivilegedId first,
/// since permissions do not stop root.
std::optional<std::vector<std::string>> runUnprivileged(const std::function<std::vector<std::string>()>& fn);

/// A built binary as the unprivileged user can run it, wherever the build folder is (a clone
/// under /root or in a private temporary folder is out of that user's reach). As root, the
/// binary, and every shared library it loads that the user cannot read, are copied into a
/// fresh folder of mode 0755 that the user can reach, removed with the value; otherwise the
/// binary is used where it is.
class UnprivilegedCopy {
 public:
  explicit UnprivilegedCopy(const std::string& binary);
  ~UnprivilegedCopy();
  UnprivilegedCopy(const UnprivilegedCopy&) = delete;
  UnprivilegedCopy& operator=(const UnprivilegedCopy&) = delete;

  /// False when no copy could be made; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  /// The path to run.
  const std::string& binary() const { return binary_; }
  /// What the run's environment needs besides its own entries ("LD_LIBRARY_PATH=..." when
  /// libraries were copied).
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::string folder_;  // the folder of the copy; empty when there is none
  std::string binary_;
  std::vector<std::string> env_;
  std::string error_;
};

/// A fresh temporary folder, removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// Writes `content` to `relative` below the folder, creating the folders on the way.
  void write(const std::string& relative, const std::string& content) const;
  /// Creates the folder `relative` (and its parents).
  void mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace testsupport
