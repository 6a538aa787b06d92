// The service's HTTP/1.1 server: one thread does all socket I/O for every connection (Asio,
// epoll), handlers run on a pool of worker threads, and every request is held to size and time
// limits so that no client, however slow or hostile, ties up a thread or unbounded memory.
//
//   HttpServerStart started = startHttpServer(settings, handler, log);   // bound and listening
//   if (!started.error.empty()) …
//   std::thread stopper([&] { …wait for a signal…; stopHttpServer(*started.server); });
//   serveHttp(*started.server);                                           // until stopped
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/http_types.h"
#include "service/http_wire.h"

namespace service {

/// Turns one complete request into its answer. Runs on a worker thread; may block.
using RequestHandler = std::function<Reply(const HttpRequest& request)>;

/// Receives one finished log line (without line end), on the I/O thread.
using LogSink = std::function<void(const std::string& line)>;

/// Defaults of the limits, one place for all.
inline constexpr std::size_t kDefaultMaxRequestLineBytes = 8 * 1024;
inline constexpr std::size_t kDefaultMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kDefaultMaxHeaderLines = 100;
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;
inline constexpr int kDefaultHeaderTimeoutSeconds = 10;
inline constexpr int kDefaultIdleTimeoutSeconds = 60;
inline constexpr int kDefaultBodyTimeoutSeconds = 60;
inline constexpr int kDefaultWriteTimeoutSeconds = 30;
inline constexpr int kDefaultMaxConnections = 4096;
inline constexpr int kDefaultWorkers = 32;
/// Bytes of requests (and answers) that all connections together may hold at once.
inline constexpr std::size_t kDefaultBufferBudgetBytes = 48 * 1024 * 1024;

struct HttpServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  ParseLimits limits{kDefaultMaxRequestLineBytes, kDefaultMaxHeaderBytes, kDefaultMaxHeaderLines,
                     kDefaultMaxBodyBytes};
  // A request's line and headers must arrive within this, counted from its first byte (from
  // the accept for a connection's first request).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(kDefaultHeaderTimeoutSeconds)};
  // A connection between requests is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(kDefaultIdleTimeoutSeconds)};
  // A body must arrive within this once its headers are in.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(kDefaultBodyTimeoutSeconds)};
  // A client must take its answer within this.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(kDefaultWriteTimeoutSeconds)};
  int maxConnections = kDefaultMaxConnections;  // connections beyond this are closed at once
  int workers = kDefaultWorkers;                // threads that run the handler
  std::size_t bufferBudgetBytes = kDefaultBufferBudgetBytes;
};

/// A server that is bound and listening; serveHttp runs it.
struct HttpServer;

struct HttpServerStart {
  std::shared_ptr<HttpServer> server;  // null when `error` is set
  int port = 0;                        // the port bound (the one picked when 0 was asked)
  std::string error;                   // why it could not listen, e.g. "Address already in use"
};

/// Binds and listens on settings.host:settings.port. No connection is served before serveHttp.
HttpServerStart startHttpServer(const HttpServerSettings& settings, RequestHandler handler, LogSink log);

/// Serves until stopHttpServer is called, then returns once every answer in progress is sent.
void serveHttp(HttpServer& server);

/// Asks the server to stop: it stops accepting, closes connections without a request in
/// progress, and lets the others send their answer. Safe from any thread, at any time (also
/// before serveHttp); a second call does nothing more.
void stopHttpServer(HttpServer& server);

/// Connections open right now (for tests and logs; safe from any thread).
int openConnections(const HttpServer& server);

/// The log line of one request: UTC time, method, path (without the query) and status, e.g.
/// "2025-03-01T09:30:00.250Z POST /api/v1/mcp/tools/call 200". Control characters and bytes
/// outside printable ASCII in the method or path are written as \xNN, so that one request is
/// always one line; an empty part is written "-". Neither headers, bodies nor the query string
/// are ever logged.
std::string formatLogLine(std::string_view timestamp, std::string_view method, std::string_view path, int status);

/// Raises the soft limit of open files to the hard limit, so that thousands of connections fit.
void raiseOpenFileLimit();

}  // namespace service
