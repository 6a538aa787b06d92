// Serves a handler on a loopback port from a thread of its own, for the tests that talk to the
// service over a real socket.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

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
