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

// Hands a handler's answer to the I/O thread. The body is encoded on the calling thread, off the
// I/O thread; the head is written there, once it is known whether a stop has made this the
// connection's last answer. Of an answer made in parts, the first part is made here, and the
// others once the client has taken it (answer_parts.h).
void handOver(HttpServer& server, const ConnectionPtr& c, Reply answer, AnswerFraming framing, std::string_view path) {
  auto reply = std::make_shared<Reply>(std::move(answer));
  std::shared_ptr<AnswerParts> parts;
  std::string first;
  if (reply->producer && !reply->stream) parts = makeFirstPart(server, *reply, framing, path, first);
  auto body = std::make_shared<EncodedBody>(parts ? EncodedBody{std::move(first), parts->gzipped()}
                                                  : encodeBody(std::move(reply->body), framing.gzip && !reply->stream));
  reply->body.clear();
  asio::post(server.io, [&server, c, reply, body, parts, framing]() mutable {
    server.budget.answered(c->peerAddress, c->reserved, body->bytes.size());
    c->reserved = 0;
    server.answerBytesMade += body->bytes.size();
    if (c->phase == Phase::closed) {
      resumeParked(server);
      return;
    }
    if (!server.queued.empty()) resumeParked(server);  // what was reserved for this answer is free again
    if (server.stopping && framing.keepAlive) {
      framing.keepAlive = false;
      c->closeAfterAnswer = true;
    }
    if (reply->stream && !server.stopping && !framing.headOnly) {
      startStream(server, c, *reply, std::move(body->bytes));
      return;
    }
    c->status = reply->status;
    if (parts) {
      // In chunks; to HTTP/1.0, which has none, up to the close.
      framing.chunked = !framing.http10;
      framing.open = framing.http10;
      if (framing.http10) {
        framing.keepAlive = false;
        c->closeAfterAnswer = true;
      }
      c->outputHead = formatAnswerHead(*reply, framing, EncodedBody{{}, body->gzipped});
      if (!framing.headOnly) {
        c->outputBody = std::move(body->bytes);
        c->parts = PartsInProgress{parts, parts->ended(), false, parts->heldBytes()};
      }
      writeAnswer(server, c);
      return;
    }
    c->outputHead = formatAnswerHead(*reply, framing, *body);
    if (!framing.headOnly) c->outputBody = std::move(body->bytes);
    writeAnswer(server, c);
  });
}

// What takes an answer a handler gives later: the first one given goes to the connection,
// straight from the thread that gives it; none given, a 500.
class LaterAnswer final : public LaterReply, public std::enable_shared_from_this<LaterAnswer> {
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
      handOver(server_, connection_, refusalReply(server_, 500, "internal error", path_), framing_, path_);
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
    // The taker rides along, so the server waits for the answer it still owes.
    auto self = shared_from_this();
    auto build = [self, make = std::move(make)] {
      Reply reply;
      try {
        reply = make();
      } catch (const std::exception&) {
        reply = refusalReply(self->server_, 500, "internal error", self->path_);
      }
      self->deliver(std::move(reply));
    };
    if (cost == Build::heavy) {
      asio::post(*server_.workers, std::move(build));
    } else {
      asio::post(server_.io, std::move(build));
    }
  }

 private:
  void deliver(Reply reply) {
    if (reply.producer && !reply.stream) {
      // The producer may block: its first part is made on a worker, not on the thread giving it.
      asio::post(*server_.workers, [&server = server_, c = connection_, framing = framing_, path = path_,
                                    reply = std::move(reply)]() mutable {
        handOver(server, c, std::move(reply), framing, path);
      });
      return;
    }
    handOver(server_, connection_, std::move(reply), framing_, path_);
  }

  HttpServer& server_;
  ConnectionPtr connection_;
  AnswerFraming framing_;
  std::string path_;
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
    runHandler(server, c, *request, framing, true);
    return;
  }
  asio::post(poolFor(server, *request), [&server, c, request, framing] {
    runHandler(server, c, *request, framing, false);
  });
}

}  // namespace service::http
