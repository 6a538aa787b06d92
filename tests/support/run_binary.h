// Runs built binaries as child processes for tests, the one way every test does: to completion
// (runBinary) or alongside the test (Child); also temporary folders and unprivileged runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  /// Written to the child's standard input, which is then closed; unset: /dev/null.
  std::optional<std::string> input;
  /// runBinary: the child is killed after this many seconds.
  int timeoutSeconds = 120;
};

struct RunResult {
  int exitStatus = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  bool timedOut = false;
};

/// Starts `binary` with `args` (not including argv[0]) and waits for it to end.
RunResult runBinary(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options = {});

/// A binary running as a child process: the test reads its standard output line by line while
/// its standard error is collected all along (so that a chatty child never blocks on a full
/// pipe). The child is killed, if still running, when the value goes away.
///
///   testsupport::Child service(binary, {"--listen", "127.0.0.1:0"}, options);
///   const int port = testsupport::listeningPort(service.readLine());
///   ...
///   EXPECT_EQ(service.stop(SIGTERM), 0);
class Child {
 public:
  /// Starts the child; started() tells whether that worked. options.timeoutSeconds is not used.
  Child(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// The next line on standard output without its line end; empty at the end of the output or
  /// when no whole line came within `timeout`.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// The rest of standard output, up to its end or `until`; timedOut set when it did not end.
  std::string readRest(std::chrono::steady_clock::time_point until, bool* timedOut = nullptr);

  /// Waits up to `timeout` for the child to end; false when it still runs.
  bool waitFor(std::chrono::milliseconds timeout);
  /// Waits up to `timeout` for the child to end; its exit status, -1 when it did not exit
  /// normally. When it has not ended in time it is killed, and -1 returned.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Sends `signal`, then wait(timeout).
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// SIGKILL, then waits for the end.
  void kill();
  /// False once the child has ended and been waited for.
  bool running() const { return pid_ > 0 && !ended_; }
  /// The exit status once the child has ended; -1 when it did not exit normally (or runs).
  int exitStatus() const { return status_; }

  /// Everything the child wrote to standard error; waits for its end of output (up to 10 s
  /// after the child itself ended).
  std::string errors();

 private:
  void finishErrors(std::chrono::milliseconds grace);

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  int out_ = -1;
  int err_ = -1;
  int wake_[2] = {-1, -1};  // written to cut the standard error reader short
  // Waits up to `deadline` for standard output and reads what is there into outBuffer_ (or
  // marks its end); false when nothing came in time.
  bool readMore(std::chrono::steady_clock::time_point deadline);
  std::string outBuffer_;
  bool outEnded_ = false;
  std::thread errReader_;
  std::string errText_;  // written by errReader_ until it ends
  std::mutex errMutex_;
  std::condition_variable errEnded_;
  bool errDone_ = false;  // set by errReader_ as it ends
  std::thread inWriter_;
};

/// The port of a "listening on 127.0.0.1:PORT" line, the first line the memory service writes;
/// 0 when `line` is not one.
int listeningPort(std::string_view line);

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
