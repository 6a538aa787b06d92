// One client connection and its state machine: read a request, hand it on, write the answer, linger, close.
//
// A connection waits for readability without a buffer of its own; what arrives is read into the
// I/O thread's one read buffer (TLS: one record into the stream's own) and handed to the
// connection's parser, which keeps only an unfinished line or body. A connection is not read
// while its answer is being written, so a client that does not read its answers holds one answer
// at most. Everything here runs on the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/http/budget.h"
#include "service/http/byte_stream.h"
#include "service/http/server.h"
#include "service/http/wire.h"

namespace service::http {

using Clock = std::chrono::steady_clock;

/// Once a stop is asked, an answer still being written gets this long.
inline constexpr auto kStopWriteGrace = std::chrono::milliseconds(1500);

/// Where a connection is in its life.
enum class Phase {
  head,       // reading a request's line and headers
  body,       // reading its body
  handling,   // a handler runs (or the complete request waits for the budget first)
  writing,    // the answer is being sent
  idle,       // between requests
  lingering,  // answered and closing; reading and dropping until the client closes
  streaming,  // a streamed answer: sending what its writer gives, dropping what the client sends
  closed,
};

class StreamState;  // reply_stream.h
class AnswerParts;  // answer_parts.h

/// A connection's answer made in parts (Reply::producer).
struct PartsInProgress {
  std::shared_ptr<AnswerParts> parts;  // null: the answer is not made in parts
  bool ended = false;                  // the part being written is the last one
  bool coming = false;                 // a worker is making the next part
  std::size_t held = 0;                // what `parts` held when its last part was made
};

/// One client connection. Every member is touched on the I/O thread only; a worker gets a copy
/// of the request and hands its answer back through the I/O context.
struct Connection {
  Connection(HttpServer& s, std::unique_ptr<ByteStream> bytes) : server(s), stream(std::move(bytes)) {}

  HttpServer& server;
  std::unique_ptr<ByteStream> stream;  // the socket's bytes, plain or TLS
  std::uint64_t id = 0;
  std::string peer;  // "HOST:PORT", for the handlers' logs
  Phase phase = Phase::head;
  Clock::time_point deadline;
  Clock::time_point writeSince;  // when the answer being written was handed to the stream
  RequestParser parser;
  std::string input;        // read and not yet taken by the parser
  std::string outputHead;   // the status line and headers of the answer being written
  std::string outputBody;   // and its body
  Holding held;             // bytes of this connection counted in the server's budget
  std::size_t reserved = 0;  // what the budget reserved for the answer its handler is making
  std::string peerAddress;  // the peer's address without the port: what fairness counts by
  bool reading = false;     // a read, or a wait for readability, is under way
  bool parked = false;      // waits for the budget before it is read again
  bool queued = false;      // a complete request waits for the budget before its handler runs
  bool closeAfterAnswer = false;
  // What the answer in progress needs once written.
  std::string logMethod;
  std::string logPath;
  int status = 0;
  // An answer made in parts.
  PartsInProgress parts;
  // A streamed answer: its writer, whether a part of it is being sent, and what its writer had
  // queued when last asked.
  std::shared_ptr<StreamState> replyStream;
  bool replyWriting = false;
  std::size_t streamQueued = 0;
};

/// Starts a connection just accepted (its deadline set): the stream's handshake, then reading.
void openConnection(HttpServer& server, const ConnectionPtr& c);

/// Reads more of `c` when it may: at once, or once the budget allows (it is parked until then).
void wantRead(HttpServer& server, const ConnectionPtr& c);

/// Parses what `c` has read, and goes on from what the parser found.
void process(HttpServer& server, const ConnectionPtr& c);

/// Sends `c->outputHead` and `c->outputBody`; then the next part of an answer made in parts, or
/// logs, and either closes or turns to the next request.
void writeAnswer(HttpServer& server, const ConnectionPtr& c);

/// Closes `c` at once and gives back all it holds; a second call does nothing.
void closeConnection(HttpServer& server, const ConnectionPtr& c);

/// Closes `c`, past its deadline; a request being read gets a best-effort 408 that never
/// waits (the client may not be reading).
void timeOut(HttpServer& server, const ConnectionPtr& c);

/// The answer to a request the transport refuses itself (or a handler that threw).
Reply refusalReply(const HttpServer& server, int status, std::string_view message, std::string_view path);

/// Writes the log line of the answer `c` has sent or begun.
void writeLog(HttpServer& server, const Connection& c);

}  // namespace service::http
