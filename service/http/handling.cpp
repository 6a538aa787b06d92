// Handing a complete request to its handler and its answer back (see handling.h).
#include "service/http/handling.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "service/http/answer_parts.h"
#include "service/http/connection_budget.h"
#include "service/http/reply_stream.h"
#include "service/http/server_state.h"

namespace service::http {

namespace asio = boost::asio;

namespace {

// The pool a complete request runs on.
asio::thread_pool& poolFor(HttpServer& server, const HttpRequest& request) {
  if (server.writers && server.settings.isWrite && server.settings.isWrite(request)) return *server.writers;
  return *server.workers;
}

// The answer of `reply`'s producer, made on this thread: whole when its body ends within
// kAnswerWholeBytes (the producer is then let go), else the parts it goes out in; an answer that
// failed before anything was sent becomes a 500.
std::shared_ptr<AnswerParts> makeFirstPart(HttpServer& server, Reply& reply, const AnswerFraming& framing,
                                           std::string_view path, std::string& first) {
  try {
    while (reply.producer && reply.body.size() <= kAnswerWholeBytes) {
      if (!reply.producer->next(reply.body)) reply.producer = nullptr;
    }
    if (!reply.producer) return nullptr;
    auto parts = std::make_shared<AnswerParts>(std::move(reply.producer), framing.gzip, !framing.http10);
    reply.producer = nullptr;
    // An answer to HEAD is its head alone: nothing of it is made.
    if (!framing.headOnly) first = parts->next(std::move(reply.body));
    std::string().swap(reply.body);
    return parts;
  } catch (const std::exception&) {
    reply = refusalReply(server, 500, "internal error", path);
    return nullptr;
  }
}

// Starts writing an answer whose body is encoded (or whose first part is made), on the I/O
// thread: the head is written here, once it is known whether a stop has made this the
// connection's last answer.
void startAnswer(HttpServer& server, const ConnectionPtr& c, Reply& reply, EncodedBody& body,
                 const std::shared_ptr<AnswerParts>& parts, AnswerFraming framing) {
  c->note = std::move(reply.note);
  server.budget.answered(c->peerAddress, c->reserved, body.bytes.size());
  c->reserved = 0;
  server.answerBytesMade += body.bytes.size();
  if (c->phase == Phase::closed) {
    resumeParked(server);
    return;
  }
  if (!server.queued.empty()) resumeParked(server);  // what was reserved for this answer is free again
  if (server.stopping && framing.keepAlive) {
    framing.keepAlive = false;
    c->closeAfterAnswer = true;
  }
  if (reply.stream && !server.stopping && !framing.headOnly) {
    startStream(server, c, reply, std::move(body.bytes));
    return;
  }
  c->status = reply.status;
  if (parts) {
    // In chunks; to HTTP/1.0, which has none, up to the close.
    framing.chunked = !framing.http10;
    framing.open = framing.http10;
    if (framing.http10) {
      framing.keepAlive = false;
      c->closeAfterAnswer = true;
    }
    c->outputHead = formatAnswerHead(reply, framing, EncodedBody{{}, body.gzipped});
    if (!framing.headOnly) {
      c->outputBody = std::move(body.bytes);
      c->parts = PartsInProgress{parts, parts->ended(), false, parts->heldBytes()};
    }
    writeAnswer(server, c);
    return;
  }
  c->outputHead = formatAnswerHead(reply, framing, body);
  if (!framing.headOnly) c->outputBody = std::move(body.bytes);
  writeAnswer(server, c);
}

// Where handOver runs: it posts the answer to the I/O thread, or, called on the I/O thread
// with nothing queued behind the budget (so that no chain of other connections' handlers runs
// inside it), writes it out at once.
enum class HandOn { post, hereIfIoThread };

// Hands a handler's answer to the I/O thread. The body is encoded on the calling thread, off the
// I/O thread where it can be. Of an answer made in parts, the first part is made here, and the
// others once the client has taken it (answer_parts.h).
void handOver(HttpServer& server, const ConnectionPtr& c, Reply answer, AnswerFraming framing, std::string_view path,
              HandOn on = HandOn::post) {
  std::shared_ptr<AnswerParts> parts;
  std::string first;
  if (answer.producer && !answer.stream) parts = makeFirstPart(server, answer, framing, path, first);
  EncodedBody body = parts ? EncodedBody{std::move(first), parts->gzipped()}
                           : encodeBody(std::move(answer.body), framing.gzip && !answer.stream);
  answer.body.clear();
  if (on == HandOn::hereIfIoThread && server.queued.empty() && server.io.get_executor().running_in_this_thread()) {
    // A lone connection's remember committed on the I/O thread is answered without a round
    // through the I/O context's queue (and its poll of the sockets) before the answer goes out.
    startAnswer(server, c, answer, body, parts, framing);
    return;
  }
  asio::post(server.io, [&server, c, reply = std::move(answer), body = std::move(body), parts, framing]() mutable {
    startAnswer(server, c, reply, body, parts, framing);
  });
}

// What takes an answer a handler gives later: the first one given goes to the connection,
// straight from the thread that gives it; none given, a 500.
class LaterAnswer final : public LaterReply, public std::enable_shared_from_this<LaterAnswer> {
 public:
  LaterAnswer(HttpServer& server, ConnectionPtr c, const AnswerFraming& framing, std::string path, ReplyNote note)
      : server_(server), connection_(std::move(c)), framing_(framing), path_(std::move(path)), note_(std::move(note)) {
    MutexLock lock(server_.laterMutex);
    ++server_.laterOpen;
  }
  LaterAnswer(const LaterAnswer&) = delete;
  LaterAnswer& operator=(const LaterAnswer&) = delete;
  ~LaterAnswer() override {
    if (!sent_.exchange(true)) {
      Reply failed = refusalReply(server_, 500, "internal error", path_);
      failed.note = std::move(note_);
      handOver(server_, connection_, std::move(failed), framing_, path_);
    }
    connection_.reset();  // before the server may go
    MutexLock lock(server_.laterMutex);
    --server_.laterOpen;
    server_.laterGone.notifyAll();
  }
  void send(Reply reply) override {
    if (sent_.exchange(true)) return;
    deliver(std::move(reply));
  }
  void sendBuilt(std::function<Reply()> make, Build cost) override {
    if (sent_.exchange(true)) return;
    if (cost == Build::light && server_.io.get_executor().running_in_this_thread()) {
      // Given on the I/O thread (a commit made there): built and written out at once.
      build(make);
      return;
    }
    // The taker rides along, so the server waits for the answer it still owes.
    auto task = [self = shared_from_this(), make = std::move(make)] { self->build(make); };
    if (cost == Build::heavy) {
      asio::post(*server_.workers, std::move(task));
    } else {
      asio::post(server_.io, std::move(task));
    }
  }

 private:
  // Builds the answer and gives it on; on the I/O thread it goes out from here.
  void build(const std::function<Reply()>& make) {
    Reply reply;
    try {
      reply = make();
    } catch (const std::exception&) {
      reply = refusalReply(server_, 500, "internal error", path_);
    }
    deliver(std::move(reply), HandOn::hereIfIoThread);
  }

  void deliver(Reply reply, HandOn on = HandOn::post) {
    if (reply.note.route < 0 && reply.note.member.empty()) reply.note = note_;
    if (reply.producer && !reply.stream) {
      // The producer may block: its first part is made on a worker, not on the thread giving it.
      asio::post(*server_.workers, [&server = server_, c = connection_, framing = framing_, path = path_,
                                    reply = std::move(reply)]() mutable {
        handOver(server, c, std::move(reply), framing, path);
      });
      return;
    }
    handOver(server_, connection_, std::move(reply), framing_, path_, on);
  }

  HttpServer& server_;
  ConnectionPtr connection_;
  AnswerFraming framing_;
  std::string path_;
  ReplyNote note_;  // the note of the reply that said the answer would come
  std::atomic<bool> sent_{false};
};

// Runs the handler on this thread and hands its answer over (or what takes it later).
void runHandler(HttpServer& server, const ConnectionPtr& c, HttpRequest& request, const AnswerFraming& framing,
                bool onIoThread) {
  Reply reply;
  try {
    reply = server.handler(request);
  } catch (const std::exception&) {
    reply = refusalReply(server, 500, "internal error", request.path);
  }
  if (!reply.later) {
    const std::string path = std::move(request.path);
    request = HttpRequest{};
    if (reply.producer && !reply.stream && onIoThread) {
      // The producer may block: its first part is made on a worker.
      asio::post(*server.workers, [&server, c, framing, path, reply = std::move(reply)]() mutable {
        handOver(server, c, std::move(reply), framing, path);
      });
      return;
    }
    handOver(server, c, std::move(reply), framing, path);
    return;
  }
  const auto later = std::move(reply.later);
  auto taker = std::make_shared<LaterAnswer>(server, c, framing, std::move(request.path), std::move(reply.note));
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

}  // namespace

void dispatch(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::handling;
  c->deadline = Clock::time_point::max();
  c->logMethod = c->parser.request.method;
  c->logPath = c->parser.request.path;
  AnswerFraming framing;
  framing.keepAlive = c->parser.keepAlive && !server.stopping;
  framing.http10 = c->parser.http10;
  framing.headOnly = c->parser.request.method == "HEAD";
  framing.requestId = requestIdOf(server, *c);
  if (const std::string* offered = findHeader(c->parser.request, "Accept-Encoding"))
    framing.gzip = acceptsGzip(*offered);
  c->closeAfterAnswer = !framing.keepAlive;
  auto request = std::make_shared<HttpRequest>(std::move(c->parser.request));
  request->peer = c->peer;
  request->secure = server.settings.tls != nullptr;
  c->parser.request = HttpRequest{};
  recount(server, *c);
  c->reserved = server.budget.handing(c->peerAddress);
  if (runsHere(server, *request)) {
    request->alone = server.connections.size() == 1;
    runHandler(server, c, *request, framing, true);
    return;
  }
  asio::post(poolFor(server, *request), [&server, c, request, framing] {
    runHandler(server, c, *request, framing, false);
  });
}

}  // namespace service::http
