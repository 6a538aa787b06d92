// An in-process HTTP/1.1 server on 127.0.0.1 that records requests and plays scripted answers.
//
// Usage:
//   testsupport::TestServer server;                 // listens on an ephemeral port
//   server.enqueue({.status = 302, .headers = {{"Location", "/next"}}});
//   ... point a client at server.baseURL() ...
//   auto reqs = server.requests();                  // every request, in arrival order
//
// Each connection is served by its own thread with keep-alive; scripted answers are used in
// order, then the handler (by default 200 with {"success":true}). Faults let a test break the
// exchange at a chosen point. With a TlsIdentity the server speaks HTTPS instead.
// stop() (or the destructor) closes the listener and every open connection and joins all
// threads; stalls are cut short by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

/// One request as it arrived.
struct RecordedRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;                                          // de-chunked when sent chunked
  std::string head;                                          // request line and headers, raw
  int connection = 0;                                        // 1-based connection number
  std::string alpn;  // HTTPS: application protocols the client offered, comma-separated

  /// The value of the first header called `name` (case-insensitive); "" if absent.
  std::string header(std::string_view name) const;
  /// How many headers are called `name` (case-insensitive).
  int headerCount(std::string_view name) const;
};

/// Ways to break an exchange. The body-related faults send `partialBytes` of the body first.
enum class Fault {
  none,
  closeBeforeAnswer,   // read the request, then close without a byte
  resetAfterRequest,   // read the request, then reset the connection (RST)
  stallBeforeHeaders,  // wait stallMs, then send the answer
  stallInBody,         // send the headers and part of the body, wait stallMs, send the rest
  closeMidBody,        // send the headers and part of the body, then close
  trickle,             // send the whole answer one byte at a time, stallMs between bytes
  corruptGzip,         // gzip: part of the body compressed and flushed, then invalid data
};

/// A scripted answer.
struct Answer {
  int status = 200;
  /// Sent in order. Content-Length (and Content-Encoding with gzip) are added unless given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "{\"success\":true}";
  bool gzip = false;  // compress the body and send Content-Encoding: gzip
  Fault fault = Fault::none;
  int stallMs = 0;
  /// Bytes sent before a mid-body fault; -1: half. For stallInBody and closeMidBody they count
  /// the body as sent (compressed with gzip); for corruptGzip the plain bytes compressed first.
  int partialBytes = -1;
  bool closeAfter = false;  // close the connection after this answer (without saying so)
};

/// Formats a test can compress a body in by hand, for answers that name their own encoding.
enum class Coding {
  gzip,        // one gzip member
  zlib,        // a zlib stream, what the "deflate" content coding holds
  rawDeflate,  // deflate data without any wrapper
};

/// `data` compressed in `coding`.
std::string compress(std::string_view data, Coding coding);

/// Certificate and private key files (PEM) for an HTTPS server.
struct TlsIdentity {
  std::string certFile;
  std::string keyFile;
};

/// A test CA and a server certificate signed by it, for the name localhost only (not
/// 127.0.0.1) unless the address is asked for too.
struct TestCertificates {
  std::string caFile;
  TlsIdentity server;
};

/// Makes TestCertificates in the existing folder `dir` with the openssl command line; with
/// `withLoopbackAddress` the certificate names 127.0.0.1 as well. The key file is readable by
/// its owner only. Returns false and sets `*err` when that fails.
bool makeTestCertificates(const std::string& dir, TestCertificates* out, std::string* err,
                          bool withLoopbackAddress = false);

/// The openssl command found on PATH (else /usr/bin or /bin); empty when there is none.
std::string opensslCommand();

/// A port on 127.0.0.1 that refuses every connection: bound but not listening, and held for
/// the value's life so that no server of a test running in parallel is given it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  /// "http://127.0.0.1:PORT"
  std::string baseURL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TestServer {
 public:
  TestServer();
  /// Listens on `port`; 0 picks an ephemeral one. A fixed port lets a test bring a server back.
  explicit TestServer(int port);
  /// An HTTPS server with `identity`, on `port` (0: ephemeral).
  explicit TestServer(const TlsIdentity& identity, int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// False when the listener or the TLS setup failed; error() says why.
  bool ok() const { return listenFd_ >= 0; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT" (https for a TLS server).
  std::string baseURL() const { return baseURL("127.0.0.1"); }
  /// The same with another host name, e.g. "localhost".
  std::string baseURL(std::string_view host) const;

  /// Answers every request that no scripted answer is left for. Called on server threads.
  void setHandler(std::function<Answer(const RecordedRequest&)> handler);
  /// Scripted answers, used in order before the handler.
  void enqueue(Answer a);

  std::vector<RecordedRequest> requests() const;
  int connectionCount() const;
  /// Waits until at least `n` requests arrived or `timeout` passed; returns whether they did.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  /// Waits until the server has closed at least `n` connections (its socket closed, so on
  /// loopback the client's end has the close) or `timeout` passed; returns whether it has.
  bool waitForClosedConnections(int n, std::chrono::milliseconds timeout) const;

  /// Closes the listener and every connection, and joins the server's threads. Idempotent.
  void stop();

 private:
  void start(int port);
  void acceptLoop();
  void serve(int fd, int number);
  Answer nextAnswer(const RecordedRequest& req);
  bool sleepInterruptible(int ms);

  std::string error_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};  // written once by stop(); every wait also watches it
  std::shared_ptr<void> tls_;  // SSL_CTX, when serving HTTPS
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable requestArrived_;
  mutable std::condition_variable connectionClosed_;
  std::vector<RecordedRequest> requests_;
  std::deque<Answer> queue_;
  std::function<Answer(const RecordedRequest&)> handler_;
  std::map<int, int> openFds_;  // connection number -> socket
  std::vector<std::thread> workers_;
  int connections_ = 0;
  int closedConnections_ = 0;
  bool stopping_ = false;
  std::mutex stopMu_;
};

}  // namespace testsupport
