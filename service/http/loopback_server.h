// Serves a handler on a loopback port from a thread of its own, for the tests that talk to the
// service over a real socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/http/server.h"

namespace service {

/// A server on 127.0.0.1 and the thread that runs it.
struct LoopbackServer {
  std::shared_ptr<HttpServer> server;
  std::thread thread;
  int port = 0;

  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  /// Stops the server and waits for its thread; safe to call twice.
  void stop() {
    if (server) stopHttpServer(*server);
    if (thread.joinable()) thread.join();
  }
};

/// Keeps the log lines a server writes (each record as its text line), and the records, for a
/// test to wait for.
class LogRecorder {
 public:
  /// The sink to give the server; it must not outlive the recorder.
  LogSink sink() {
    return [this](RequestRecord record) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(formatLogLine(record));
        records_.push_back(std::move(record));
      }
      written_.notify_all();
    };
  }
  /// The records, once at least `count` have been written or `timeout` has passed.
  std::vector<RequestRecord> recordsAfter(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
    return records_;
  }
  /// The lines, once at least `count` have been written or `timeout` has passed.
  std::vector<std::string> after(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<std::string> lines_;
  std::vector<RequestRecord> records_;
};

/// Serves `handler` on an ephemeral port of 127.0.0.1 with `settings` (host and port are set
/// here). Returns the port; 0 when it could not bind.
inline int serveOnLoopback(LoopbackServer& out, RequestHandler handler, LogSink log, HttpServerSettings settings = {}) {
  settings.host = "127.0.0.1";
  settings.port = 0;
  HttpServerStart started = startHttpServer(settings, std::move(handler), std::move(log));
  if (!started.error.empty()) return 0;
  out.server = started.server;
  out.port = started.port;
  out.thread = std::thread([server = started.server] { serveHttp(*server); });
  return out.port;
}

}  // namespace service
