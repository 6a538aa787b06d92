// The child-process runner, temporary folders and unprivileged runs of the tests.
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int in[2] = {-1, -1};
  const int devnull = options.input ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 && pipe2(wake_, O_CLOEXEC) == 0 &&
                     (options.input ? pipe2(in, O_CLOEXEC) == 0 : devnull >= 0);
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> argvStore;
  argvStore.push_back(options.argv0.empty() ? binary : options.argv0);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = options.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int stdinFd = options.input ? in[0] : devnull;

  if (piped) pid_ = fork();
  if (pid_ == 0) {
    dup2(stdinFd, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.runAsId && geteuid() == 0) {
      const unsigned id = *options.runAsId;
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int stdinOpen = stdinFd;
  closeFd(stdinOpen);
  closeFd(out[1]);
  closeFd(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) {
    closeFd(in[1]);
    return;
  }
  errReader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{err_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) break;
      const ssize_t got = ::read(err_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      errText_.append(buf, static_cast<std::size_t>(got));
    }
    std::lock_guard lock(errMutex_);
    errDone_ = true;
    errEnded_.notify_all();
  });
  if (options.input) {
    inWriter_ = std::thread([fd = in[1], input = *options.input] {
      // A child that ends without reading its input makes the write fail with EPIPE; the signal
      // stays with this thread, blocked, and goes away with it.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
}

Child::~Child() {
  if (running()) kill();
  finishErrors(std::chrono::milliseconds(0));
  if (inWriter_.joinable()) inWriter_.join();
  closeFd(out_);
  closeFd(err_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

std::string Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t nl = outBuffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (outEnded_ || out_ < 0 || !readMore(deadline)) return {};
  }
}

bool Child::readMore(Clock::time_point deadline) {
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(until(deadline).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    char buf[65536];
    const ssize_t got = ::read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      outEnded_ = true;
    } else {
      outBuffer_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
}

std::string Child::readRest(Clock::time_point deadline, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  while (!outEnded_ && out_ >= 0) {
    if (!readMore(deadline)) {
      if (timedOut != nullptr) *timedOut = true;
      break;
    }
  }
  return std::exchange(outBuffer_, std::string());
}

bool Child::waitFor(std::chrono::milliseconds timeout) {
  if (!running()) return true;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the child ends: no polling loop.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(until(deadline).count()));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pidfd);
    pid_t got = 0;
    while ((got = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
#endif
  for (;;) {
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (got < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no pidfd: poll the child's state
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (!waitFor(timeout)) kill();
  return status_;
}

int Child::stop(int signal, std::chrono::milliseconds timeout) {
  if (running()) ::kill(pid_, signal);
  return wait(timeout);
}

void Child::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  status_ = -1;
}

void Child::finishErrors(std::chrono::milliseconds grace) {
  if (!errReader_.joinable()) return;
  // The reader ends at the end of the output; a grandchild that still holds the pipe must not
  // keep the test waiting longer than `grace`.
  {
    std::unique_lock lock(errMutex_);
    errEnded_.wait_for(lock, grace, [this] { return errDone_; });
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  errReader_.join();
}

std::string Child::errors() {
  if (running()) wait();
  finishErrors(std::chrono::seconds(10));
  return errText_;
}

int listeningPort(std::string_view line) {
  constexpr std::string_view prefix = "listening on 127.0.0.1:";
  if (line.substr(0, prefix.size()) != prefix) return 0;
  const std::string_view digits = line.substr(prefix.size());
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

RunResult runBinary(const std::string& binary, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
  Child child(binary, args, options);
  if (!child.started()) return result;
  bool outTimedOut = false;
  result.out = child.readRest(deadline, &outTimedOut);
  if (outTimedOut || !child.waitFor(until(deadline))) {
    result.timedOut = true;
    child.kill();
  }
  result.exitStatus = child.exitStatus();
  result.err = child.errors();
  return result;
}

std::optional<std::vector<std::string>> runUnprivileged(const std::function<std::vector<std::string>()>& fn) {
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0) _exit(2);
    std::string out;
    for (const std::string& p : fn()) out += p + "\n";
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

namespace {

/// The shared libraries `binary` loads, by their paths, as ldd(1) lists them for a run with
/// an environment that holds nothing but PATH (what the tests give the binary); empty when
/// ldd is not there.
std::vector<std::string> sharedLibraries(const std::string& binary) {
  RunOptions options;
  options.env = {"PATH=/usr/bin:/bin"};
  options.timeoutSeconds = 30;
  const RunResult r = runBinary("/usr/bin/ldd", {binary}, options);
  std::vector<std::string> libraries;
  if (r.exitStatus != 0) return libraries;
  // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)"; the program interpreter and
  // the vDSO have no "=>" and are not looked up by name.
  for (std::size_t start = 0; start < r.out.size();) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    start = end + 1;
    const std::size_t arrow = line.find(" => /");
    if (arrow == std::string::npos) continue;
    const std::size_t from = arrow + 4;
    libraries.push_back(line.substr(from, line.find(" (", from) - from));
  }
  return libraries;
}

/// The paths of `paths` that the unprivileged user cannot open with `mode` (an access(2)
/// mode); std::nullopt when that cannot be asked.
std::optional<std::vector<std::string>> outOfReach(const std::vector<std::string>& paths, int mode) {
  return runUnprivileged([&paths, mode] {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
      if (access(p.c_str(), mode) != 0) out.push_back(p);
    }
    return out;
  });
}

}  // namespace

UnprivilegedCopy::UnprivilegedCopy(const std::string& binary) : binary_(binary) {
  if (geteuid() != 0) return;
  const std::optional<std::vector<std::string>> binaryOutOfReach = outOfReach({binary}, X_OK);
  const std::optional<std::vector<std::string>> libraries = outOfReach(sharedLibraries(binary), R_OK);
  if (!binaryOutOfReach || !libraries) {
    error_ = "cannot check what the unprivileged user can reach";
    return;
  }
  if (binaryOutOfReach->empty() && libraries->empty()) return;

  // The first of the usual temporary folders where the user can run what is copied there (a
  // folder can be out of reach, or mounted without the right to run programs).
  std::vector<std::string> bases;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') bases.emplace_back(t);
  for (const char* b : {"/tmp", "/var/tmp", "/dev/shm"}) bases.emplace_back(b);
  namespace fs = std::filesystem;
  for (const std::string& base : bases) {
    std::string folder = base + "/tolv-run-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) continue;
    std::error_code ec;
    fs::permissions(folder, fs::perms(0755), ec);
    const std::string copy = folder + "/" + fs::path(binary).filename().string();
    std::vector<std::string> copied{copy};
    fs::copy_file(binary, copy, ec);
    if (!ec) fs::permissions(copy, fs::perms(0755), ec);
    if (!ec && !libraries->empty()) {
      fs::create_directory(folder + "/lib", ec);
      if (!ec) fs::permissions(folder + "/lib", fs::perms(0755), ec);
      for (std::size_t i = 0; i < libraries->size() && !ec; ++i) {
        const std::string lib = folder + "/lib/" + fs::path((*libraries)[i]).filename().string();
        fs::copy_file((*libraries)[i], lib, ec);
        if (!ec) fs::permissions(lib, fs::perms(0755), ec);
        copied.push_back(lib);
      }
    }
    // Libraries too are mapped to run, so they are asked for X_OK as well.
    const std::optional<std::vector<std::string>> unreachable = outOfReach(copied, X_OK);
    if (!ec && unreachable && unreachable->empty()) {
      folder_ = folder;
      binary_ = copy;
      if (!libraries->empty()) env_ = {"LD_LIBRARY_PATH=" + folder + "/lib"};
      return;
    }
    fs::remove_all(folder, ec);
  }
  error_ = "no temporary folder where the unprivileged user can run a copy of " + binary;
}

UnprivilegedCopy::~UnprivilegedCopy() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolv-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable and searchable again so that tests of unreadable folders
  // do not leave anything behind.
  for (auto it =
           std::filesystem::recursive_directory_iterator(path_,
                                                         std::filesystem::directory_options::skip_permission_denied,
                                                         ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempDir::mkdir(const std::string& relative) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
}

}  // namespace testsupport
