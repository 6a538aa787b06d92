// The event-driven HTTP server: Asio on one I/O thread, handlers on a worker pool.
//
// A connection waits for readability without a buffer of its own; what arrives is read into
// the I/O thread's one read buffer and handed to the connection's parser, which keeps only an
// unfinished line or body. The bytes that connections hold are counted against one budget:
// when it is spent, connections stop being read until memory is given back. A sweep every
// 100 ms closes connections past their deadline (header, body, idle, write or linger).
#include "service/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <exception>
#include <unordered_map>

#include "service/core/clock.h"
#include "service/core/mutex.h"

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// After an error answer the rest of what the client sends is read and dropped for a while, so
// that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Once a stop is asked, an answer still being written gets this long.
constexpr auto kStopWriteGrace = std::chrono::milliseconds(1500);
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// Connections holding less than this may read into a reserve beyond the budget, so that small
// requests still get through while large bodies have spent it.
constexpr std::size_t kSmallHoldingBytes = 64 * 1024;
constexpr std::size_t kReserveBytes = 16 * 1024 * 1024;

enum class Phase {
  head,       // reading a request's line and headers
  body,       // reading its body
  handling,   // a worker runs the handler
  writing,    // the answer is being sent
  idle,       // between requests
  lingering,  // answered with an error; reading and dropping until the client closes
  streaming,  // a streamed answer: sending what its writer gives, dropping what the client sends
  closed,
};

struct Connection;

// The writer side of a streamed answer. `writer` may be called from any thread; what it queues
// is sent on the I/O thread.
class StreamState : public ReplyStream {
 public:
  StreamState(HttpServer& server, std::weak_ptr<Connection> connection)
      : server_(server), connection_(std::move(connection)) {}

  bool write(std::string bytes) override EXCLUDES(mutex_);
  void close() override EXCLUDES(mutex_);
  bool isOpen() const override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return open_;
  }

  // On the I/O thread: what is queued now (emptied), and whether the writer has ended.
  std::string take(bool& ended) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    scheduled_ = false;
    ended = ended_;
    return std::move(pending_);
  }
  // On the I/O thread, when the connection is gone: from now on nothing is posted to the
  // server, which may go away before the writer does.
  void markClosed() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = false;
    attached_ = false;
    pending_.clear();
  }

 private:
  void schedule() REQUIRES(mutex_);

  HttpServer& server_;
  std::weak_ptr<Connection> connection_;
  mutable Mutex mutex_;
  std::string pending_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = true;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool scheduled_ GUARDED_BY(mutex_) = false;
  bool attached_ GUARDED_BY(mutex_) = true;  // the connection is open
};

// One client connection. Every member is touched on the I/O thread only; a worker gets a copy of
// the request and hands its answer back through the I/O context.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::uint64_t id = 0;
  std::string peer;
  Phase phase = Phase::head;
  Clock::time_point deadline;
  RequestParser parser;
  std::string input;     // read and not yet taken by the parser
  std::string outputHead;  // the status line and headers of the answer being written
  std::string outputBody;  // and its body
  std::size_t held = 0;  // bytes of this connection counted in the server's budget
  bool reading = false;  // a wait for readability is pending
  bool parked = false;   // waits for the budget
  bool closeAfterAnswer = false;
  // What the answer in progress needs once written.
  std::string logMethod;
  std::string logPath;
  int status = 0;
  // A streamed answer: its writer, and whether a part of it is being sent.
  std::shared_ptr<StreamState> stream;
  bool streamWriting = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

// The server. `settings`, `handler` and `log` are fixed once started; `workers` is used from
// the I/O thread only; `stopAsked` and `connectionCount` may be read from any thread; every other
// member belongs to the I/O thread.
struct HttpServer {
  HttpServer(const HttpServerSettings& s, RequestHandler h, LogSink l)
      : settings(s), handler(std::move(h)), log(std::move(l)) {}

  HttpServerSettings settings;
  RequestHandler handler;
  LogSink log;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer sweepTimer{io};
  asio::steady_timer acceptRetry{io};
  std::unique_ptr<asio::thread_pool> workers;
  std::unordered_map<std::uint64_t, ConnectionPtr> connections;
  std::deque<std::weak_ptr<Connection>> parked;
  std::size_t heldTotal = 0;
  std::uint64_t nextId = 1;
  bool stopping = false;
  std::atomic<bool> stopAsked{false};
  std::atomic<int> connectionCount{0};
  std::array<char, kReadBufferBytes> readBuffer{};
};

namespace {

void wantRead(HttpServer& server, const ConnectionPtr& c);
void process(HttpServer& server, const ConnectionPtr& c);
void flushStream(HttpServer& server, const ConnectionPtr& c);

// The answer to a request the transport refuses itself (or a handler that threw).
Reply refusalReply(const HttpServer& server, int status, std::string_view message, std::string_view path) {
  if (server.settings.refusal) return server.settings.refusal(status, message, path);
  Reply reply;
  reply.status = status;
  reply.contentType = "text/plain; charset=utf-8";
  reply.body = std::string(message) + "\n";
  return reply;
}

void writeLog(HttpServer& server, const Connection& c) {
  if (!server.log) return;
  server.log(formatLogLine(currentTimestamp(), c.logMethod, c.logPath, c.status));
}

// Counts what `c` holds now (its buffers and the request read so far) against the budget.
void recount(HttpServer& server, Connection& c) {
  std::size_t now = c.input.capacity() + c.outputHead.capacity() + c.outputBody.capacity() +
                    c.parser.request.body.capacity();
  if (c.phase == Phase::head || c.phase == Phase::body) now += c.parser.headBytes + c.parser.trailerBytes;
  server.heldTotal = server.heldTotal - c.held + now;
  c.held = now;
}

bool budgetAllows(const HttpServer& server, const Connection& c) {
  if (server.heldTotal + kReadBufferBytes <= server.settings.bufferBudgetBytes) return true;
  return c.held < kSmallHoldingBytes &&
         server.heldTotal + kReadBufferBytes <= server.settings.bufferBudgetBytes + kReserveBytes;
}

void resumeParked(HttpServer& server) {
  if (server.heldTotal + kReadBufferBytes > server.settings.bufferBudgetBytes + kReserveBytes) return;
  // One pass over those waiting now: each goes back to reading if the budget allows it.
  for (std::size_t waiting = server.parked.size(); waiting > 0 && !server.parked.empty(); --waiting) {
    const ConnectionPtr c = server.parked.front().lock();
    server.parked.pop_front();
    if (!c || c->phase == Phase::closed) continue;
    if (!budgetAllows(server, *c)) {
      server.parked.push_back(c);
      continue;
    }
    c->parked = false;
    wantRead(server, c);
  }
}

void finishIfStopped(HttpServer& server) {
  if (!server.stopping || !server.connections.empty()) return;
  server.sweepTimer.cancel();
  server.io.stop();
}

void closeConnection(HttpServer& server, const ConnectionPtr& c) {
  if (c->phase == Phase::closed) return;
  c->phase = Phase::closed;
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  std::string().swap(c->input);
  std::string().swap(c->outputHead);
  std::string().swap(c->outputBody);
  resetParser(c->parser);
  if (c->stream) c->stream->markClosed();
  server.heldTotal -= c->held;
  c->held = 0;
  server.connections.erase(c->id);
  server.connectionCount = static_cast<int>(server.connections.size());
  resumeParked(server);
  finishIfStopped(server);
}

void wantRead(HttpServer& server, const ConnectionPtr& c) {
  if (c->reading || c->parked || c->phase == Phase::closed) return;
  if (c->phase != Phase::lingering && c->phase != Phase::streaming && !budgetAllows(server, *c)) {
    c->parked = true;
    server.parked.push_back(c);
    return;
  }
  c->reading = true;
  c->socket.async_wait(tcp::socket::wait_read, [&server, c](const error_code& ec) {
    c->reading = false;
    if (ec || c->phase == Phase::closed) return;
    error_code readError;
    const std::size_t got = c->socket.read_some(asio::buffer(server.readBuffer), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      wantRead(server, c);
      return;
    }
    if (readError || got == 0) {
      closeConnection(server, c);
      return;
    }
    if (c->phase == Phase::lingering || c->phase == Phase::streaming) {
      wantRead(server, c);
      return;
    }
    if (c->phase == Phase::idle) {
      c->phase = Phase::head;
      c->deadline = Clock::now() + server.settings.headerTimeout;
    }
    c->input.append(server.readBuffer.data(), got);
    process(server, c);
  });
}

// Sends `c->outputHead` and `c->outputBody`; then logs, and either closes or turns to the next
// request.
void writeAnswer(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::writing;
  c->deadline = Clock::now() + (server.stopping ? kStopWriteGrace : server.settings.writeTimeout);
  recount(server, *c);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(c->outputHead), asio::buffer(c->outputBody)};
  asio::async_write(c->socket, buffers, [&server, c](const error_code& ec, std::size_t) {
    if (c->phase == Phase::closed) return;
    writeLog(server, *c);
    std::string().swap(c->outputHead);
    std::string().swap(c->outputBody);
    if (ec) {
      closeConnection(server, c);
      return;
    }
    if (server.stopping) {
      closeConnection(server, c);
      return;
    }
    if (c->closeAfterAnswer) {
      // Lingering close: no more answers; read and drop until the client is done or the time
      // is up, so that the answer is not lost to a reset.
      error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      c->phase = Phase::lingering;
      c->deadline = Clock::now() + kLingerTime;
      std::string().swap(c->input);
      resetParser(c->parser);
      recount(server, *c);
      resumeParked(server);
      wantRead(server, c);
      return;
    }
    resetParser(c->parser);
    if (c->input.capacity() > 4096 && c->input.size() < 4096) c->input.shrink_to_fit();
    recount(server, *c);
    resumeParked(server);
    if (c->input.empty()) {
      c->phase = Phase::idle;
      c->deadline = Clock::now() + server.settings.idleTimeout;
      wantRead(server, c);
    } else {
      // A pipelined request is already here.
      c->phase = Phase::head;
      c->deadline = Clock::now() + server.settings.headerTimeout;
      process(server, c);
    }
  });
}

// Sends what the stream's writer queued; closes the connection once the writer has ended and
// everything is sent.
void flushStream(HttpServer& server, const ConnectionPtr& c) {
  if (c->phase != Phase::streaming || c->streamWriting) return;
  bool ended = false;
  std::string bytes = c->stream->take(ended);
  if (bytes.empty()) {
    if (ended || server.stopping) closeConnection(server, c);
    return;
  }
  c->outputBody = std::move(bytes);
  c->streamWriting = true;
  c->deadline = Clock::now() + (server.stopping ? kStopWriteGrace : server.settings.writeTimeout);
  asio::async_write(c->socket, asio::buffer(c->outputBody), [&server, c](const error_code& ec, std::size_t) {
    if (c->phase == Phase::closed) return;
    c->streamWriting = false;
    std::string().swap(c->outputBody);
    c->deadline = Clock::time_point::max();  // an open stream may be quiet for as long as it likes
    if (ec) {
      closeConnection(server, c);
      return;
    }
    flushStream(server, c);
  });
}

// Starts a streamed answer: the head without a length, then the reply's body, then what its
// writer gives.
void startStream(HttpServer& server, const ConnectionPtr& c, const Reply& reply, std::string body) {
  AnswerFraming framing;
  framing.keepAlive = false;
  std::string head = formatAnswerHead(reply, framing, EncodedBody{});
  static constexpr std::string_view kNoLength = "Content-Length: 0\r\n";
  if (const auto at = head.find(kNoLength); at != std::string::npos) head.erase(at, kNoLength.size());
  c->phase = Phase::streaming;
  c->closeAfterAnswer = true;
  c->status = reply.status;
  writeLog(server, *c);
  std::string().swap(c->input);
  resetParser(c->parser);
  recount(server, *c);
  c->deadline = Clock::time_point::max();
  c->stream = std::make_shared<StreamState>(server, c);
  c->stream->write(std::move(head) + std::move(body));
  if (reply.stream) reply.stream(c->stream);
  wantRead(server, c);  // to see the client go away
}

}  // namespace

bool StreamState::write(std::string bytes) {
  MutexLock lock(mutex_);
  if (!open_ || ended_) return false;
  if (pending_.size() + bytes.size() > kStreamBacklogBytes) {
    // A reader that far behind is not reading: the stream ends rather than grow.
    open_ = false;
    ended_ = true;
    pending_.clear();
    schedule();
    return false;
  }
  pending_ += bytes;
  schedule();
  return true;
}

void StreamState::close() {
  MutexLock lock(mutex_);
  if (ended_) return;
  ended_ = true;
  open_ = false;
  schedule();
}

void StreamState::schedule() {
  if (scheduled_ || !attached_) return;
  scheduled_ = true;
  asio::post(server_.io, [&server = server_, weak = connection_] {
    if (const ConnectionPtr c = weak.lock()) flushStream(server, c);
  });
}

namespace {

// Answers a request the transport refuses itself, then closes.
void answerError(HttpServer& server, const ConnectionPtr& c, int status, const std::string& message) {
  c->status = status;
  c->logMethod = c->parser.request.method;
  c->logPath = c->parser.request.path;
  c->closeAfterAnswer = true;
  AnswerFraming framing;
  framing.keepAlive = false;
  c->outputHead = formatAnswer(refusalReply(server, status, message, c->parser.request.path), framing);
  writeAnswer(server, c);
}

void dispatch(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::handling;
  c->deadline = Clock::time_point::max();
  c->logMethod = c->parser.request.method;
  c->logPath = c->parser.request.path;
  AnswerFraming framing;
  framing.keepAlive = c->parser.keepAlive && !server.stopping;
  framing.http10 = c->parser.http10;
  framing.headOnly = c->parser.request.method == "HEAD";
  if (const std::string* offered = findHeader(c->parser.request, "Accept-Encoding")) framing.gzip = acceptsGzip(*offered);
  c->closeAfterAnswer = !framing.keepAlive;
  auto request = std::make_shared<HttpRequest>(std::move(c->parser.request));
  request->peer = c->peer;
  c->parser.request = HttpRequest{};
  recount(server, *c);
  asio::post(*server.workers, [&server, c, request, framing]() mutable {
    auto reply = std::make_shared<Reply>();
    try {
      *reply = server.handler(*request);
    } catch (const std::exception&) {
      *reply = refusalReply(server, 500, "internal error", request->path);
    }
    request.reset();
    // The body is encoded here, off the I/O thread; the head is written there, once it is known
    // whether a stop has made this the connection's last answer.
    auto body = std::make_shared<EncodedBody>(encodeBody(std::move(reply->body), framing.gzip && !reply->stream));
    reply->body.clear();
    asio::post(server.io, [&server, c, reply, body, framing]() mutable {
      if (c->phase == Phase::closed) return;
      if (server.stopping && framing.keepAlive) {
        framing.keepAlive = false;
        c->closeAfterAnswer = true;
      }
      if (reply->stream && !server.stopping && !framing.headOnly) {
        startStream(server, c, *reply, std::move(body->bytes));
        return;
      }
      c->status = reply->status;
      c->outputHead = formatAnswerHead(*reply, framing, *body);
      if (!framing.headOnly) c->outputBody = std::move(body->bytes);
      writeAnswer(server, c);
    });
  });
}

void process(HttpServer& server, const ConnectionPtr& c) {
  const bool headBefore = c->parser.headDone;
  const ParseStep step = parseRequest(c->parser, c->input, server.settings.limits);
  c->input.erase(0, step.consumed);
  if (c->input.empty() && c->input.capacity() > kReadBufferBytes) std::string().swap(c->input);
  recount(server, *c);
  if (step.status == ParseStatus::failed) {
    answerError(server, c, c->parser.errorStatus, c->parser.errorMessage);
    return;
  }
  if (c->parser.headDone && !headBefore && step.status == ParseStatus::needMore) {
    c->phase = Phase::body;
    c->deadline = Clock::now() + server.settings.bodyTimeout;
    if (c->parser.expectContinue && c->input.empty()) {
      // The client waits for this before it sends the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(c->socket, asio::buffer(kContinue), [&server, c](const error_code& ec, std::size_t) {
        if (c->phase == Phase::closed) return;
        if (ec) {
          closeConnection(server, c);
          return;
        }
        wantRead(server, c);
      });
      return;
    }
  }
  if (step.status == ParseStatus::complete) {
    dispatch(server, c);
    return;
  }
  wantRead(server, c);
}

void sweep(HttpServer& server) {
  server.sweepTimer.expires_after(kSweepInterval);
  server.sweepTimer.async_wait([&server](const error_code& ec) {
    if (ec) return;
    const auto now = Clock::now();
    std::vector<ConnectionPtr> expired;
    for (const auto& [id, c] : server.connections) {
      if (c->deadline <= now) expired.push_back(c);
    }
    for (const auto& c : expired) {
      if (c->phase == Phase::head || c->phase == Phase::body) {
        // A best-effort 408 that never waits: the client may not be reading.
        c->status = 408;
        c->logMethod = c->parser.request.method;
        c->logPath = c->parser.request.path;
        AnswerFraming framing;
        framing.keepAlive = false;
        const std::string answer = formatAnswer(
            refusalReply(server, 408,
                         c->phase == Phase::head ? "request headers took too long" : "request body took too long",
                         c->parser.request.path),
            framing);
        error_code ignored;
        c->socket.non_blocking(true, ignored);
        c->socket.send(asio::buffer(answer), 0, ignored);
        writeLog(server, *c);
      }
      closeConnection(server, c);
    }
    if (!server.stopping || !server.connections.empty()) sweep(server);
  });
}

std::string formatPeer(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "-";
  const std::string address = remote.address().to_string();
  return (remote.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(remote.port());
}

void acceptNext(HttpServer& server) {
  server.acceptor.async_accept([&server](const error_code& ec, tcp::socket socket) {
    if (server.stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of file descriptors or a similar passing failure: try again shortly.
      server.acceptRetry.expires_after(kAcceptRetryDelay);
      server.acceptRetry.async_wait([&server](const error_code& waitError) {
        if (!waitError && !server.stopping) acceptNext(server);
      });
      return;
    }
    if (static_cast<int>(server.connections.size()) >= server.settings.maxConnections) {
      error_code ignored;
      socket.close(ignored);
      acceptNext(server);
      return;
    }
    error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    c->id = server.nextId++;
    c->peer = formatPeer(c->socket);
    c->phase = Phase::head;
    c->deadline = Clock::now() + server.settings.headerTimeout;
    server.connections.emplace(c->id, c);
    server.connectionCount = static_cast<int>(server.connections.size());
    wantRead(server, c);
    acceptNext(server);
  });
}

void beginStop(HttpServer& server) {
  if (server.stopping) return;
  server.stopping = true;
  error_code ignored;
  server.acceptor.close(ignored);
  server.acceptRetry.cancel();
  std::vector<ConnectionPtr> all;
  for (const auto& [id, c] : server.connections) all.push_back(c);
  const auto graceEnd = Clock::now() + kStopWriteGrace;
  for (const auto& c : all) {
    if (c->phase == Phase::handling) continue;  // its answer is sent, then it closes
    if (c->phase == Phase::writing || (c->phase == Phase::streaming && c->streamWriting)) {
      c->deadline = std::min(c->deadline, graceEnd);
      continue;
    }
    closeConnection(server, c);
  }
  server.parked.clear();
  finishIfStopped(server);
}

}  // namespace

HttpServerStart startHttpServer(const HttpServerSettings& settings, RequestHandler handler, LogSink log) {
  HttpServerStart start;
  auto server = std::make_shared<HttpServer>(settings, std::move(handler), std::move(log));
  error_code ec;
  tcp::resolver resolver(server->io);
  const auto endpoints = resolver.resolve(settings.host, std::to_string(settings.port),
                                          tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    start.error = ec ? ec.message() : "no such address";
    return start;
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  server->acceptor.open(endpoint.protocol(), ec);
  if (!ec) server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(endpoint, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    start.error = ec.message();
    return start;
  }
  start.port = server->acceptor.local_endpoint(ec).port();
  server->workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, settings.workers)));
  start.server = std::move(server);
  return start;
}

void serveHttp(HttpServer& server) {
  asio::post(server.io, [&server] {
    if (server.stopAsked) {
      beginStop(server);
      return;
    }
    acceptNext(server);
    sweep(server);
  });
  server.io.run();
  server.workers->join();
}

void stopHttpServer(HttpServer& server) {
  if (server.stopAsked.exchange(true)) return;
  asio::post(server.io, [&server] { beginStop(server); });
}

int openConnections(const HttpServer& server) { return server.connectionCount; }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::string formatLogLine(std::string_view timestamp, std::string_view method, std::string_view path, int status) {
  const auto appendEscaped = [](std::string& line, std::string_view text) {
    if (text.empty()) {
      line += '-';
      return;
    }
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || byte > 0x7e || c == '\\') {
        static constexpr char kHex[] = "0123456789abcdef";
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 15];
      } else {
        line += c;
      }
    }
  };
  std::string line(timestamp);
  line += ' ';
  appendEscaped(line, method);
  line += ' ';
  appendEscaped(line, path);
  line += ' ';
  line += std::to_string(status);
  return line;
}

}  // namespace service
