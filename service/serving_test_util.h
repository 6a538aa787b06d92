// Serves the routes on a loopback port from a thread of its own, for the tests that talk to the
// service over a real socket.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "service/routes.h"

namespace service {

/// Installs the routes of `context` under `basePath` on `server`, binds an ephemeral port of
/// 127.0.0.1 and listens on `*listener`. Returns the port once the server runs; 0 when it
/// could not bind.
inline int serveOnLoopback(httplib::Server& server, const ServiceContext& context, const std::string& basePath,
                           LogSink log, std::thread* listener) {
  installRoutes(server, context, basePath, std::move(log));
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  *listener = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

/// Stops what serveOnLoopback started.
inline void stopServing(httplib::Server& server, std::thread* listener) {
  server.stop();
  if (listener->joinable()) listener->join();
}

}  // namespace service
