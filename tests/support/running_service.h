// A program started as a child process for a test, with its standard output and error read
// by the test; killed when the test is done with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace service {

/// The service (or any program) running as a child process.
class RunningService {
 public:
  RunningService(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argvStore{binary};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Standard error is read all along, so that a chatty child never blocks on a full pipe.
    errReader_ = std::thread([this] {
      char buf[4096];
      ssize_t got = 0;
      while ((got = read(err_, buf, sizeof buf)) > 0) errText_.append(buf, static_cast<std::size_t>(got));
    });
  }
  ~RunningService() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errReader_.joinable()) errReader_.join();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  /// The first line on standard output, without its line end; empty after 10 s without one.
  std::string firstLine() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(out_, &c, 1) != 1) break;
      text += c;
    }
    return text.find('\n') == std::string::npos ? std::string() : text.substr(0, text.size() - 1);
  }

  pid_t pid() const { return pid_; }

  /// Sends `signal`, then waits up to 10 s for the exit; returns the exit status (-1 if none).
  int stop(int signal) {
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  /// Everything the child wrote to standard error (read after it ended).
  std::string errors() {
    if (errReader_.joinable()) errReader_.join();
    return errText_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
  std::thread errReader_;
  std::string errText_;
};

/// The port of a "listening on 127.0.0.1:PORT" line; 0 when it is not one.
inline int portOf(const std::string& listeningLine) {
  const std::string prefix = "listening on 127.0.0.1:";
  if (listeningLine.rfind(prefix, 0) != 0) return 0;
  return std::stoi(listeningLine.substr(prefix.size()));
}

}  // namespace service
