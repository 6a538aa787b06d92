// Answers made in parts as their client takes them (Reply::producer): how each part goes on the wire, and sending one part after another.
//
// The first part is made with the answer, on the worker that ran its handler; an answer that
// ends within kAnswerWholeBytes goes out whole, with its length, as any other. A longer one goes
// out in chunks (to an HTTP/1.0 client, up to the close), gzipped as one stream when the client
// offers gzip. Each next part is made on a worker once the part before has gone to the socket,
// so that a client that does not read holds one part and its gzip state, however long the
// answer; what a connection holds of it is counted in the buffer budget as an answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "service/http/connection.h"

namespace service::http {

/// An answer made in parts: its producer, and how its parts go on the wire. Used by one thread
/// at a time (a worker while it makes a part, else the I/O thread).
class AnswerParts {
 public:
  /// `gzip`: the parts are one gzip stream; `chunked`: each is a chunk, the last ends the body
  /// (else they follow one another up to the close).
  AnswerParts(std::shared_ptr<BodyProducer> producer, bool gzip, bool chunked);

  /// The next part as it goes on the wire: `made` (what the producer already gave), then what
  /// it gives until about kAnswerPartBytes are there (after gzip), compressed and framed; the
  /// last one ends the body. Throws what the producer throws, or when zlib fails.
  std::string next(std::string made);

  /// The part made last was the last one.
  bool ended() const { return ended_; }
  bool gzipped() const { return gzip_ != nullptr; }
  /// What the answer holds between parts: the producer's own and zlib's state.
  std::size_t heldBytes() const;

 private:
  std::shared_ptr<BodyProducer> producer_;
  std::unique_ptr<GzipStream> gzip_;
  bool chunked_;
  bool ended_ = false;
};

/// On the I/O thread, once a part of `c`'s answer is written and more is to come: the next
/// part is made on a worker, then written (writeAnswer), unless `c` is closed meanwhile.
void nextPart(HttpServer& server, const ConnectionPtr& c);

}  // namespace service::http
