// The event-driven HTTP server: Asio on one I/O thread, handlers on a worker pool.
//
// A connection waits for readability without a buffer of its own; what arrives is read into
// the I/O thread's one read buffer and handed to the connection's parser, which keeps only an
// unfinished line or body. The bytes that connections hold, requests and answers alike, are
// counted against one budget: when it is spent, connections stop being read, and complete
// requests wait before their handler runs, until memory is given back; one peer address may
// hold at most half of it. A connection is not read while its answer is being written, so a
// client that does not read its answers holds one answer at most. A sweep every 100 ms closes
// connections past their deadline (header, body, idle, write or linger).
//
// With TLS the same holds, through an OpenSSL stream over the socket: the handshake runs under
// the header deadline from the accept; a connection waits for readability as a plain one does,
// then reads through the stream into a buffer of its own (OpenSSL may hold decrypted bytes the
// socket no longer shows, so it is asked first), counted in what it holds while the read is
// pending. Closing sends close_notify when nothing else is being written, and never waits for
// the peer's.
#include "service/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <exception>
#include <unordered_map>

#include "service/core/clock.h"
#include "service/core/mutex.h"
#include "service/http/tls_context.h"

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket&>;

namespace {

constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// After an error answer the rest of what the client sends is read and dropped for a while, so
// that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Once a stop is asked, an answer still being written gets this long.
constexpr auto kStopWriteGrace = std::chrono::milliseconds(1500);
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// A TLS read gives at most one record's plain text, 16 KiB, whatever the buffer.
constexpr std::size_t kTlsReadBytes = 16 * 1024;
// Connections holding less than this (and less than their part of the reserve) may read into a
// reserve beyond the budget, a little at a time, so that small requests still get through
// while large bodies, or many connections, have spent it.
constexpr std::size_t kSmallHoldingBytes = 64 * 1024;
constexpr std::size_t kReserveBytes = 16 * 1024 * 1024;
// A connection holding less than this may always read into the reserve: a request of that size
// comes whole in one read.
constexpr std::size_t kSmallestShareBytes = 8 * 1024;
// What a handler's answer is taken to hold before it is known, for the budget: at least this,
// and more once large answers have been seen (see noteAnswer).
constexpr std::size_t kAnswerEstimateBytes = 1024 * 1024;
// While answers hold more than the budget and requests wait for it, an answer not taken within
// this is given up (its connection closed), largest first, until the budget holds again.
constexpr auto kPressureWriteTime = std::chrono::seconds(2);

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
  // TLS: the stream over `socket` (null for plain HTTP); reads through it go into `tlsInput`,
  // which is held only while a read is pending and freed with the connection (a read completing
  // after the close may still write into it).
  std::unique_ptr<TlsStream> tls;
  std::unique_ptr<TlsStream> tlsDone;  // a stream closed while its client still sends (lingerTls)
  std::vector<char> tlsInput;
  bool tlsReady = false;    // the handshake is done
  bool tlsClosing = false;  // close_notify is on its way
  std::uint64_t id = 0;
  std::string peer;
  Phase phase = Phase::head;
  Clock::time_point deadline;
  Clock::time_point writeSince;  // when the answer being written was handed to the socket
  RequestParser parser;
  std::string input;        // read and not yet taken by the parser
  std::string outputHead;   // the status line and headers of the answer being written
  std::string outputBody;   // and its body
  std::size_t held = 0;     // bytes of this connection counted in the server's budget
  std::string peerAddress;  // the peer's address without the port: what fairness counts by
  bool reading = false;     // a wait for readability is pending
  bool parked = false;      // waits for the budget
  bool queued = false;      // a complete request waits for the budget before its handler runs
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
  std::unique_ptr<asio::thread_pool> writers;  // null: writes run on `workers` too
  // Answers handlers give later (Reply::later) whose taker is still held: the server is not
  // done before they are.
  Mutex laterMutex;
  CondVar laterGone;
  int laterOpen GUARDED_BY(laterMutex) = 0;
  std::unordered_map<std::uint64_t, ConnectionPtr> connections;
  std::deque<std::weak_ptr<Connection>> parked;
  std::deque<std::weak_ptr<Connection>> queued;  // complete requests waiting for the budget
  std::unordered_map<std::string, std::size_t> heldByPeer;
  std::size_t heldTotal = 0;
  std::size_t holders = 0;                            // connections holding any bytes
  int inFlight = 0;                                   // requests handed to a handler whose answer has not come back
  std::size_t answerEstimate = kAnswerEstimateBytes;  // what one answer still to come is taken to hold
  std::uint64_t nextId = 1;
  bool stopping = false;
  std::atomic<bool> stopAsked{false};
  std::atomic<int> connectionCount{0};
  std::array<char, kReadBufferBytes> readBuffer{};
};

namespace {

void wantRead(HttpServer& server, const ConnectionPtr& c);
void process(HttpServer& server, const ConnectionPtr& c);
void dispatch(HttpServer& server, const ConnectionPtr& c);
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
  std::size_t now =
      c.input.capacity() + c.outputHead.capacity() + c.outputBody.capacity() + c.parser.request.body.capacity();
  now += c.tlsInput.capacity();
  if (c.phase == Phase::head || c.phase == Phase::body) now += c.parser.headBytes + c.parser.trailerBytes;
  server.heldTotal = server.heldTotal - c.held + now;
  if (c.held == 0 && now > 0) ++server.holders;
  if (c.held > 0 && now == 0) --server.holders;
  if (now != c.held) {
    const auto peer = server.heldByPeer.try_emplace(c.peerAddress, 0).first;
    peer->second = peer->second - c.held + now;
    if (peer->second == 0) server.heldByPeer.erase(peer);
  }
  c.held = now;
}

// Whether what `c` reads will stay small: it holds little, and the body its head declared (if
// any) is small too. Only such connections may read into the reserve, so that half-sent large
// bodies cannot take it from small requests.
bool staysSmall(const Connection& c) {
  if (c.held >= kSmallHoldingBytes) return false;
  if (c.phase != Phase::body || c.parser.framing != BodyFraming::length) return true;
  return c.parser.contentLength < kSmallHoldingBytes;
}

std::size_t heldByPeer(const HttpServer& server, const Connection& c) {
  const auto peer = server.heldByPeer.find(c.peerAddress);
  return peer == server.heldByPeer.end() ? 0 : peer->second;
}

// How many bytes `c` may read now: a whole read buffer within the budget (and its peer's half
// of it); beyond the budget, a small read from the reserve for a connection that holds less
// than its part of the reserve, so that many connections cannot take all of it from a new one
// (a small request comes whole in one such read); else nothing, and the connection waits.
std::size_t readAllowance(const HttpServer& server, const Connection& c) {
  // Read and dropped, never held (a stream reads only to see its client go away).
  if (c.phase == Phase::lingering || c.phase == Phase::streaming) return kReadBufferBytes;
  const std::size_t budget = server.settings.bufferBudgetBytes;
  if (server.heldTotal + kReadBufferBytes <= budget && heldByPeer(server, c) + kReadBufferBytes <= budget / 2) {
    return kReadBufferBytes;
  }
  const std::size_t share = std::max(kReserveBytes / (server.holders + 1), kSmallestShareBytes);
  if (staysSmall(c) && c.held < std::min(kSmallHoldingBytes, share) &&
      server.heldTotal + kSmallestShareBytes <= budget + kReserveBytes) {
    return kSmallestShareBytes;
  }
  return 0;
}

bool budgetAllows(const HttpServer& server, const Connection& c) { return readAllowance(server, c) > 0; }

// Whether another request may go to a handler now: answers still to come are counted at an
// estimate; one request is always let through, so that the server never stands still.
bool budgetAllowsHandling(const HttpServer& server) {
  return server.inFlight == 0 ||
         server.heldTotal + static_cast<std::size_t>(server.inFlight + 1) * server.answerEstimate <=
             server.settings.bufferBudgetBytes;
}

// The estimate follows the answers: a large one raises it at once, small ones lower it slowly.
void noteAnswer(HttpServer& server, std::size_t bytes) {
  const std::size_t lowered = server.answerEstimate - server.answerEstimate / 16;
  server.answerEstimate = std::max({kAnswerEstimateBytes, lowered, bytes});
}

void resumeParked(HttpServer& server) {
  while (!server.stopping && !server.queued.empty() && budgetAllowsHandling(server)) {
    const ConnectionPtr c = server.queued.front().lock();
    server.queued.pop_front();
    if (!c || c->phase == Phase::closed || !c->queued) continue;
    c->queued = false;
    dispatch(server, c);
  }
  if (server.heldTotal + kSmallestShareBytes > server.settings.bufferBudgetBytes + kReserveBytes) return;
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

// Sends TLS's close_notify as far as the socket takes it at once: the socket is closed right
// after, so the peer's is never waited for. Not before the handshake is done, nor while a write
// is under way (it would only queue behind it).
void sendCloseNotify(const ConnectionPtr& c, bool writing) {
  if (!c->tlsReady || c->tlsClosing || writing) return;
  c->tlsClosing = true;
  c->tls->async_shutdown([c](const error_code&) {});
}

void closeConnection(HttpServer& server, const ConnectionPtr& c) {
  if (c->phase == Phase::closed) return;
  // An answer being written through TLS may still be read by OpenSSL when the write's next part
  // starts: its buffers go with the connection, once the write has ended.
  const bool tlsWriting = c->tls && (c->phase == Phase::writing || c->streamWriting);
  if (c->tls) sendCloseNotify(c, tlsWriting);
  c->phase = Phase::closed;
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
  std::string().swap(c->input);
  if (!tlsWriting) {
    std::string().swap(c->outputHead);
    std::string().swap(c->outputBody);
  }
  resetParser(c->parser);
  if (c->stream) c->stream->markClosed();
  recount(server, *c);
  server.heldTotal -= c->held;
  if (c->held > 0) --server.holders;
  if (const auto peer = server.heldByPeer.find(c->peerAddress); peer != server.heldByPeer.end()) {
    peer->second -= c->held;
    if (peer->second == 0) server.heldByPeer.erase(peer);
  }
  c->held = 0;
  c->queued = false;
  server.connections.erase(c->id);
  server.connectionCount = static_cast<int>(server.connections.size());
  resumeParked(server);
  finishIfStopped(server);
}

void park(HttpServer& server, const ConnectionPtr& c) {
  c->parked = true;
  server.parked.push_back(c);
}

// What a read brought: dropped while lingering or streaming (false: nothing to parse), else
// added to the connection's input.
bool takeInput(HttpServer& server, Connection& c, const char* bytes, std::size_t got) {
  if (c.phase == Phase::lingering || c.phase == Phase::streaming) return false;
  if (c.phase == Phase::idle) {
    c.phase = Phase::head;
    c.deadline = Clock::now() + server.settings.headerTimeout;
  }
  c.input.append(bytes, got);
  return true;
}

// Whether OpenSSL holds bytes of the connection, read from the socket already: they are not
// announced by its readability.
bool tlsHolds(Connection& c) {
  SSL* ssl = c.tls->native_handle();
  return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// Reads at most `allowed` bytes through the TLS stream into the connection's own buffer, held
// while the read is pending.
void readTls(HttpServer& server, const ConnectionPtr& c, std::size_t allowed) {
  c->reading = true;
  c->tlsInput.resize(std::min(allowed, kTlsReadBytes));
  recount(server, *c);
  c->tls->async_read_some(asio::buffer(c->tlsInput), [&server, c](const error_code& ec, std::size_t got) {
    c->reading = false;
    if (c->phase == Phase::closed) return;
    if (ec) {
      c->tlsClosing = true;  // the peer is gone, or the stream broken: no close_notify
      closeConnection(server, c);
      return;
    }
    const bool parse = takeInput(server, *c, c->tlsInput.data(), got);
    std::vector<char>().swap(c->tlsInput);
    if (parse) {
      process(server, c);
      return;
    }
    recount(server, *c);
    wantRead(server, c);
  });
}

void wantRead(HttpServer& server, const ConnectionPtr& c) {
  if (c->reading || c->parked || c->phase == Phase::closed) return;
  if (c->phase != Phase::streaming && !budgetAllows(server, *c)) {
    park(server, c);
    return;
  }
  if (c->tls && tlsHolds(*c)) {
    readTls(server, c, readAllowance(server, *c));
    return;
  }
  c->reading = true;
  c->socket.async_wait(tcp::socket::wait_read, [&server, c](const error_code& ec) {
    c->reading = false;
    if (ec || c->phase == Phase::closed) return;
    // The budget is asked again now that there is something to read: many connections may have
    // started waiting while it still allowed them.
    const std::size_t allowed = readAllowance(server, *c);
    if (allowed == 0) {
      park(server, c);
      return;
    }
    if (c->tls) {
      readTls(server, c, allowed);
      return;
    }
    error_code readError;
    const std::size_t got = c->socket.read_some(asio::buffer(server.readBuffer.data(), allowed), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      wantRead(server, c);
      return;
    }
    if (readError || got == 0) {
      closeConnection(server, c);
      return;
    }
    if (!takeInput(server, *c, server.readBuffer.data(), got)) {
      wantRead(server, c);
      return;
    }
    process(server, c);
  });
}

// Writes all of `buffers` through the connection's TLS stream, or straight to its socket.
template <typename Buffers, typename Handler>
void sendAll(Connection& c, const Buffers& buffers, Handler&& handler) {
  if (c.tls) {
    asio::async_write(*c.tls, buffers, std::forward<Handler>(handler));
  } else {
    asio::async_write(c.socket, buffers, std::forward<Handler>(handler));
  }
}

// TLS's lingering close: close_notify, then the client's close_notify or end of stream is
// waited for, or the linger deadline. OpenSSL takes application data after its close_notify for
// an error: a client still sending (a body an early answer made unwanted) has the rest of its
// bytes drained off the socket undecrypted, as on a plain connection, so that the close does not
// reset the connection under the answer.
void lingerTls(HttpServer& server, const ConnectionPtr& c) {
  c->tlsClosing = true;
  c->reading = true;
  c->tls->async_shutdown([&server, c](const error_code& ec) {
    c->reading = false;
    if (c->phase == Phase::closed) return;
    if (!ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      closeConnection(server, c);
      return;
    }
    // The stream is done with: kept for the connection's life, out of the way of the socket.
    c->tlsDone = std::move(c->tls);
    wantRead(server, c);
  });
}

// Sends `c->outputHead` and `c->outputBody`; then logs, and either closes or turns to the next
// request.
void writeAnswer(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::writing;
  c->writeSince = Clock::now();
  c->deadline = Clock::now() + (server.stopping ? kStopWriteGrace : server.settings.writeTimeout);
  if (c->tls && !c->outputBody.empty() && c->outputBody.size() <= kTlsReadBytes) {
    // One TLS record for a small answer rather than one for its head and one for its body.
    c->outputHead += c->outputBody;
    std::string().swap(c->outputBody);
  }
  recount(server, *c);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(c->outputHead), asio::buffer(c->outputBody)};
  sendAll(*c, buffers, [&server, c](const error_code& ec, std::size_t) {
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
      if (!c->tls) c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      c->phase = Phase::lingering;
      c->deadline = Clock::now() + kLingerTime;
      std::string().swap(c->input);
      resetParser(c->parser);
      recount(server, *c);
      resumeParked(server);
      if (c->tls) {
        lingerTls(server, c);
      } else {
        wantRead(server, c);
      }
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
  sendAll(*c, asio::buffer(c->outputBody), [&server, c](const error_code& ec, std::size_t) {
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
  framing.open = true;
  std::string head = formatAnswerHead(reply, framing, EncodedBody{});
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

// Sends `reply` to the request being read, then closes (what is left of the request is never
// read as one).
void answerAndClose(HttpServer& server, const ConnectionPtr& c, const Reply& reply) {
  c->status = reply.status;
  c->logMethod = c->parser.request.method;
  c->logPath = c->parser.request.path;
  c->closeAfterAnswer = true;
  AnswerFraming framing;
  framing.keepAlive = false;
  framing.http10 = c->parser.http10;
  framing.headOnly = c->parser.request.method == "HEAD";
  c->outputHead = formatAnswer(reply, framing);
  writeAnswer(server, c);
}

// Answers a request the transport refuses itself, then closes.
void answerError(HttpServer& server, const ConnectionPtr& c, int status, const std::string& message) {
  answerAndClose(server, c, refusalReply(server, status, message, c->parser.request.path));
}

// The pool a complete request runs on.
asio::thread_pool& poolFor(HttpServer& server, const HttpRequest& request) {
  if (server.writers && server.settings.isWrite && server.settings.isWrite(request)) return *server.writers;
  return *server.workers;
}

// Hands a handler's answer to the I/O thread. The body is encoded on the calling thread, off the
// I/O thread; the head is written there, once it is known whether a stop has made this the
// connection's last answer.
void handOver(HttpServer& server, const ConnectionPtr& c, Reply answer, AnswerFraming framing) {
  auto reply = std::make_shared<Reply>(std::move(answer));
  auto body = std::make_shared<EncodedBody>(encodeBody(std::move(reply->body), framing.gzip && !reply->stream));
  reply->body.clear();
  asio::post(server.io, [&server, c, reply, body, framing]() mutable {
    --server.inFlight;
    noteAnswer(server, body->bytes.size());
    if (c->phase == Phase::closed) {
      resumeParked(server);
      return;
    }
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
}

// What takes an answer a handler gives later: the first one given goes to the connection,
// straight from the thread that gives it; none given, a 500.
class LaterAnswer final : public LaterReply {
 public:
  LaterAnswer(HttpServer& server, ConnectionPtr c, const AnswerFraming& framing, std::string path)
      : server_(server), connection_(std::move(c)), framing_(framing), path_(std::move(path)) {
    MutexLock lock(server_.laterMutex);
    ++server_.laterOpen;
  }
  LaterAnswer(const LaterAnswer&) = delete;
  LaterAnswer& operator=(const LaterAnswer&) = delete;
  ~LaterAnswer() override {
    if (!sent_.exchange(true))
      handOver(server_, connection_, refusalReply(server_, 500, "internal error", path_), framing_);
    connection_.reset();  // before the server may go
    MutexLock lock(server_.laterMutex);
    --server_.laterOpen;
    server_.laterGone.notifyAll();
  }
  void send(Reply reply) override {
    if (sent_.exchange(true)) return;
    handOver(server_, connection_, std::move(reply), framing_);
  }

 private:
  HttpServer& server_;
  ConnectionPtr connection_;
  AnswerFraming framing_;
  std::string path_;
  std::atomic<bool> sent_{false};
};

// Runs the handler on this thread and hands its answer over (or what takes it later).
void runHandler(HttpServer& server, const ConnectionPtr& c, HttpRequest& request, const AnswerFraming& framing) {
  Reply reply;
  try {
    reply = server.handler(request);
  } catch (const std::exception&) {
    reply = refusalReply(server, 500, "internal error", request.path);
  }
  if (!reply.later) {
    request = HttpRequest{};
    handOver(server, c, std::move(reply), framing);
    return;
  }
  const auto later = std::move(reply.later);
  auto taker = std::make_shared<LaterAnswer>(server, c, framing, std::move(request.path));
  request = HttpRequest{};
  try {
    later(std::move(taker));
  } catch (const std::exception&) {
    // The taker, gone without an answer, has answered 500.
  }
}

// Whether the layers above have `request` handled on the I/O thread (runsOnIoThread).
bool runsHere(const HttpServer& server, const HttpRequest& request) {
  if (!server.settings.runsOnIoThread) return false;
  try {
    return server.settings.runsOnIoThread(request);
  } catch (const std::exception&) {
    return false;  // a worker runs it, and meets the same failure there
  }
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
  if (const std::string* offered = findHeader(c->parser.request, "Accept-Encoding"))
    framing.gzip = acceptsGzip(*offered);
  c->closeAfterAnswer = !framing.keepAlive;
  auto request = std::make_shared<HttpRequest>(std::move(c->parser.request));
  request->peer = c->peer;
  c->parser.request = HttpRequest{};
  recount(server, *c);
  ++server.inFlight;
  if (runsHere(server, *request)) {
    runHandler(server, c, *request, framing);
    return;
  }
  asio::post(poolFor(server, *request), [&server, c, request, framing] { runHandler(server, c, *request, framing); });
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
    // The body is still to come: the layers above may answer from the head alone, and then
    // the body is never read (nor held).
    if (server.settings.headCheck) {
      std::optional<Reply> early;
      try {
        early = server.settings.headCheck(c->parser.request);
      } catch (const std::exception&) {
        early = refusalReply(server, 500, "internal error", c->parser.request.path);
      }
      if (early) {
        std::string().swap(c->input);
        answerAndClose(server, c, *early);
        return;
      }
    }
    c->phase = Phase::body;
    c->deadline = Clock::now() + server.settings.bodyTimeout;
    if (c->parser.expectContinue && c->input.empty()) {
      // The client waits for this before it sends the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      sendAll(*c, asio::buffer(kContinue), [&server, c](const error_code& ec, std::size_t) {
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
    if (!budgetAllowsHandling(server)) {
      // Answers hold the budget: the request waits, and nothing more is read meanwhile.
      c->phase = Phase::handling;
      c->deadline = Clock::time_point::max();
      c->queued = true;
      server.queued.push_back(c);
      return;
    }
    dispatch(server, c);
    return;
  }
  wantRead(server, c);
}

// Closes connections that do not take their answers while those answers keep others waiting.
void relievePressure(HttpServer& server, Clock::time_point now) {
  if (server.heldTotal <= server.settings.bufferBudgetBytes) return;
  if (server.queued.empty() && server.parked.empty()) return;
  std::vector<ConnectionPtr> stalled;
  for (const auto& [id, c] : server.connections) {
    if (c->phase == Phase::writing && now - c->writeSince >= kPressureWriteTime) stalled.push_back(c);
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->held > b->held; });
  for (const auto& c : stalled) {
    if (server.heldTotal <= server.settings.bufferBudgetBytes) break;
    closeConnection(server, c);
  }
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
        const std::string answer = formatAnswer(refusalReply(server, 408,
                                                             c->phase == Phase::head ? "request headers took too long"
                                                                                     : "request body took too long",
                                                             c->parser.request.path),
                                                framing);
        if (!c->tls) {
          error_code ignored;
          c->socket.non_blocking(true, ignored);
          c->socket.send(asio::buffer(answer), 0, ignored);
        } else if (c->tlsReady) {
          // Through the stream, as far as the socket takes it at once (it is closed below); never
          // in plain text on a TLS connection, and nothing before its handshake is done.
          auto bytes = std::make_shared<std::string>(answer);
          asio::async_write(*c->tls, asio::buffer(*bytes), [c, bytes](const error_code&, std::size_t) {});
        }
        writeLog(server, *c);
      }
      closeConnection(server, c);
    }
    relievePressure(server, now);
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

// The TLS handshake, under the header deadline set at the accept. A failed one (plain HTTP, an
// old protocol version, garbage) closes the connection and logs nothing.
void startTls(HttpServer& server, const ConnectionPtr& c) {
  try {
    c->tls = std::make_unique<TlsStream>(c->socket, server.settings.tls->ssl);
  } catch (const std::exception&) {  // OpenSSL out of memory
    closeConnection(server, c);
    return;
  }
  c->reading = true;  // the handshake reads: no other read may start
  c->tls->async_handshake(asio::ssl::stream_base::server, [&server, c](const error_code& ec) {
    c->reading = false;
    if (c->phase == Phase::closed) return;
    if (ec) {
      closeConnection(server, c);
      return;
    }
    c->tlsReady = true;
    wantRead(server, c);
  });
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
    error_code remoteError;
    const tcp::endpoint remote = c->socket.remote_endpoint(remoteError);
    c->peerAddress = remoteError ? std::string() : remote.address().to_string();
    c->phase = Phase::head;
    c->deadline = Clock::now() + server.settings.headerTimeout;
    server.connections.emplace(c->id, c);
    server.connectionCount = static_cast<int>(server.connections.size());
    if (server.settings.tls) {
      startTls(server, c);
    } else {
      wantRead(server, c);
    }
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
    if (c->phase == Phase::handling && !c->queued) continue;  // its answer is sent, then it closes
    if (c->phase == Phase::writing || (c->phase == Phase::streaming && c->streamWriting)) {
      c->deadline = std::min(c->deadline, graceEnd);
      continue;
    }
    closeConnection(server, c);
  }
  server.parked.clear();
  server.queued.clear();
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
  const tcp::endpoint bound = server->acceptor.local_endpoint(ec);
  start.port = bound.port();
  const asio::ip::address address = bound.address();
  start.tls = settings.tls != nullptr;
  start.loopback =
      !ec && (address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                        asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()));
  server->workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, settings.workers)));
  if (settings.isWrite) {
    server->writers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, settings.workers)));
  }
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
  if (server.writers) server.writers->join();
  // Answers still to come are given up (the I/O has stopped), but their takers hold the server.
  MutexLock lock(server.laterMutex);
  while (server.laterOpen > 0) server.laterGone.wait(lock);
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
