// Streamed answers (see reply_stream.h).
#include "service/http/reply_stream.h"

#include <boost/asio/post.hpp>

#include "service/http/connection_budget.h"
#include "service/http/server_state.h"

namespace service::http {

namespace asio = boost::asio;

namespace {

void flushStream(HttpServer& server, const ConnectionPtr& c);

// The end of writing a part of the stream: the next, if any.
void partSent(const ConnectionPtr& c, const error_code& ec) {
  if (c->phase == Phase::closed) return;
  c->replyWriting = false;
  std::string().swap(c->outputBody);
  recount(c->server, *c);
  c->deadline = Clock::time_point::max();  // an open stream may be quiet for as long as it likes
  if (ec) {
    closeConnection(c->server, c);
    return;
  }
  flushStream(c->server, c);
}

// Sends what the stream's writer queued; closes the connection once the writer has ended and
// everything is sent.
void flushStream(HttpServer& server, const ConnectionPtr& c) {
  if (c->phase != Phase::streaming) return;
  if (c->replyWriting) {
    // What the writer queues behind the part being sent counts too.
    c->streamQueued = c->replyStream->queuedBytes();
    recount(server, *c);
    return;
  }
  bool ended = false;
  std::string bytes = c->replyStream->take(ended);
  c->streamQueued = 0;
  if (bytes.empty()) {
    recount(server, *c);
    if (ended || server.stopping) closeConnection(server, c);
    return;
  }
  c->outputBody = std::move(bytes);
  recount(server, *c);
  c->replyWriting = true;
  c->deadline = Clock::now() + (server.stopping ? kStopWriteGrace : server.settings.writeTimeout);
  c->stream->asyncWrite(c, {asio::buffer(c->outputBody), asio::const_buffer()}, partSent);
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
  c->replyStream = std::make_shared<StreamState>(server, c);
  c->replyStream->write(std::move(head) + std::move(body));
  if (reply.stream) reply.stream(c->replyStream);
  wantRead(server, c);  // to see the client go away
}

}  // namespace service::http
