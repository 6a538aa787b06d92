// Child-process runner and temporary folders for end-to-end tests.
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

RunResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                    const RunOptions& options) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;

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

  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.runAsId && geteuid() == 0) {
      const unsigned id = *options.runAsId;
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openPipes = 2;
  char buf[65536];
  while (openPipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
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
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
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
