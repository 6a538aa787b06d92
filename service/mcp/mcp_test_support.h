// What the tests of mcp/ share: lines over a descriptor for the tests that drive a transport
// through pipes or a socket (all of a text written, the lines that come read one by one, each by
// a deadline), and another program's write lock on a SQLite database, under which writes pile up
// uncommitted.
#pragma once

#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "service/store/store.h"

namespace service::mcptest {

/// Writes all of `text` to `fd` (as far as the reader takes it).
inline void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

/// The lines that arrive on a descriptor, each handed out whole.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line without its end; nothing at the end of the input or when none is whole by
  /// `until`.
  std::optional<std::string> next(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char bytes[4096];
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

/// The write lock of the SQLite database at `path`, taken by a connection of another program and
/// held until release(): the store's writer waits for it (give the store a busyTimeoutMs longer
/// than the test), so that what is written stays unanswered meanwhile.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& path) {
    held_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldWriteLock() { release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  bool held() const { return held_; }

  /// Lets the lock go (nothing was written under it).
  void release() {
    if (db_ == nullptr) return;
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

/// Waits up to `within` until `store` has `count` writes unanswered; how many it has then.
inline std::size_t waitForUnanswered(Store& store, std::size_t count, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (unansweredWrites(store) < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return unansweredWrites(store);
}

}  // namespace service::mcptest
