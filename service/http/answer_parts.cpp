// Answers made in parts (see answer_parts.h).
#include "service/http/answer_parts.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <stdexcept>

#include "service/http/connection_budget.h"
#include "service/http/server_state.h"

namespace service::http {

namespace asio = boost::asio;

AnswerParts::AnswerParts(std::shared_ptr<BodyProducer> producer, bool gzip, bool chunked)
    : producer_(std::move(producer)), chunked_(chunked) {
  if (gzip) gzip_ = std::make_unique<GzipStream>();
}

std::string AnswerParts::next(std::string made) {
  std::string data;
  if (!gzip_) {
    data = std::move(made);
    while (!ended_ && data.size() < kAnswerPartBytes) ended_ = !producer_->next(data);
  } else {
    if (!gzip_->add(made, false, data)) throw std::runtime_error("gzip failed");
    std::string().swap(made);
    std::string piece;
    while (!ended_ && data.size() < kAnswerPartBytes) {
      piece.clear();
      ended_ = !producer_->next(piece);
      if (!gzip_->add(piece, ended_, data)) throw std::runtime_error("gzip failed");
    }
  }
  if (ended_) producer_.reset();  // what it held goes now, not with the answer's last write
  if (!chunked_) return data;
  std::string wire;
  wire.reserve(data.size() + 32);
  appendChunk(wire, data);
  if (ended_) wire += kLastChunk;
  return wire;
}

std::size_t AnswerParts::heldBytes() const {
  return (producer_ ? producer_->heldBytes() : 0) + (gzip_ ? GzipStream::kStateBytes : 0);
}

void nextPart(HttpServer& server, const ConnectionPtr& c) {
  c->parts.coming = true;
  recount(server, *c);
  asio::post(*server.workers, [&server, c, parts = c->parts.parts] {
    std::string wire;
    bool failed = false;
    try {
      wire = parts->next({});
    } catch (const std::exception&) {
      failed = true;
    }
    const bool ended = parts->ended();
    const std::size_t held = parts->heldBytes();
    asio::post(server.io, [&server, c, wire = std::move(wire), failed, ended, held]() mutable {
      c->parts.coming = false;
      if (c->phase == Phase::closed) return;
      if (failed) {
        // Broken off: the client sees the body end before its end.
        writeLog(server, *c);
        closeConnection(server, c);
        return;
      }
      c->parts.ended = ended;
      c->parts.held = held;
      server.answerBytesMade += wire.size();
      c->outputBody = std::move(wire);
      writeAnswer(server, c);
    });
  });
}

}  // namespace service::http
