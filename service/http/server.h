// The service's HTTP/1.1 server: one thread does all socket I/O for every connection (Asio,
// epoll), handlers run on a pool of worker threads, and every request is held to size and time
// limits so that no client, however slow or hostile, ties up a thread or unbounded memory.
// The server knows nothing of what it serves: the handler and the refusal body come from above.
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
#include <optional>
#include <string>
#include <string_view>

#include "service/core/limits.h"
#include "service/http/tls.h"
#include "service/http/types.h"
#include "service/http/wire.h"

namespace service {

/// Turns one complete request into its answer. Runs on a worker thread, where it may block, or
/// on the I/O thread for the requests HttpServerSettings::runsOnIoThread names.
using RequestHandler = std::function<Reply(const HttpRequest& request)>;

/// Looks at a request whose line and headers are in and whose body is still to come: an answer
/// given here is sent at once and the connection closed, without the body ever being read (a
/// missing key, a refused host). Runs on the I/O thread; must not block.
using HeadCheck = std::function<std::optional<Reply>(const HttpRequest& head)>;

/// Says whether a complete request changes stored data: such requests run on a pool of their
/// own, so that writes waiting on a slow disk never hold the threads reads need. Runs on the
/// I/O thread; must not block.
using WriteTest = std::function<bool(const HttpRequest& request)>;

/// Says whether a complete request is handled on the I/O thread itself, without a hand-off to a
/// worker: its handler must neither block nor take long (what has to wait, it answers through
/// Reply::later). Runs on the I/O thread; must not block.
using InlineTest = std::function<bool(const HttpRequest& request)>;

/// One answered request, as the server hands it to its log: what it was, what it was answered,
/// how long that took and who sent it. Never a header's value (but a sane X-Request-Id), a body
/// or the query string.
struct RequestRecord {
  std::chrono::system_clock::time_point time;  // when its answer was written (or given up)
  std::string method;                          // as sent; empty when not read yet
  std::string path;                            // without the query, not decoded
  int status = 0;
  // From the request's first byte (a connection's first request: from the accept, its TLS
  // handshake included) to its answer written to the socket; a stream's, to its head.
  std::chrono::microseconds latency{0};
  std::string_view route;  // the name of the route that took it (ReplyNote); empty: none
  std::string member;      // who its credential named; empty: nobody
  std::string requestId;   // the client's X-Request-Id when sane, else one the server made
  std::string peer;        // the client's address, "HOST:PORT"
};

/// Receives one record per answered request, on the I/O thread: it must not block (formatting
/// and writing belong to another thread).
using LogSink = std::function<void(RequestRecord record)>;

class RequestMetrics;

/// The answer to a request the server refuses before any handler runs (a malformed request, a
/// limit, a deadline) or whose handler threw: its status, a sentence saying why and the path of
/// the request as far as it was read (empty when not yet). Runs on the I/O thread.
using RefusalHandler = std::function<Reply(int status, std::string_view message, std::string_view path)>;

struct HttpServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  ParseLimits limits;
  // A request's line and headers must arrive within this, counted from its first byte (from
  // the accept for a connection's first request).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(limits::kHeaderTimeout.value)};
  // A connection between requests is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(limits::kIdleTimeout.value)};
  // A body must arrive within this once its headers are in.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(limits::kBodyTimeout.value)};
  // A client must take its answer within this.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(limits::kWriteTimeout.value)};
  int maxConnections = limits::kConnections.number();  // connections beyond this are closed at once
  // Threads that run the handler; with `isWrite` set, as many again run the writes.
  int workers = limits::kWorkers.number();
  // Bytes of requests and answers that all connections together may hold at once. One peer
  // address may hold at most half of it for requests; connections holding little may read into
  // a reserve beyond it, so that small requests get through whatever large ones hold; no
  // further request is handed to a handler while answers hold the whole budget.
  std::size_t bufferBudgetBytes = limits::kBufferBudget.bytes();
  // Unset: every body is read before the handler sees the request.
  HeadCheck headCheck;
  // Unset: reads and writes share the one pool.
  WriteTest isWrite;
  // Unset: every handler runs on a pool.
  InlineTest runsOnIoThread;
  // Builds the body of refusals; unset: a plain-text sentence.
  RefusalHandler refusal;
  // Set (loadTlsCredentials): every connection speaks TLS, under the same limits and deadlines;
  // the handshake counts against the header deadline.
  std::shared_ptr<TlsContext> tls;
  // Set: every answer is counted there (its route from ReplyNote), as it is logged; must
  // outlive the server.
  RequestMetrics* metrics = nullptr;
};

/// A server that is bound and listening; serveHttp runs it.
struct HttpServer;

struct HttpServerStart {
  std::shared_ptr<HttpServer> server;  // null when `error` is set
  int port = 0;                        // the port bound (the one picked when 0 was asked)
  bool loopback = false;               // the address bound (the host resolved) is a loopback one
  bool tls = false;                    // connections speak TLS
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

/// The same line of a record.
std::string formatLogLine(const RequestRecord& record);

/// The record as one JSON object on one line (without line end): "time", "method", "path" (as
/// formatLogLine writes it), "route", "status", "latency_ms", "member", "request_id", "client";
/// "route" and "member" null when there is none.
std::string formatJsonLogLine(const RequestRecord& record);

/// The request id a client's X-Request-Id value gives: the value when it is 1 to 128 letters,
/// digits, '-', '_', '.', ':', '+', '/' or '='; else nothing (the server makes one).
std::string_view saneRequestId(std::string_view value);

/// Raises the soft limit of open files to the hard limit, so that thousands of connections fit.
void raiseOpenFileLimit();

}  // namespace service
