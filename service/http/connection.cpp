// One client connection and its state machine (see connection.h).
#include "service/http/connection.h"

#include <boost/asio/error.hpp>
#include <exception>
#include <optional>

#include "service/core/clock.h"
#include "service/http/answer_parts.h"
#include "service/http/connection_budget.h"
#include "service/http/handling.h"
#include "service/http/reply_stream.h"
#include "service/http/server_state.h"

namespace service::http {

namespace asio = boost::asio;

namespace {

// After the last answer the rest of what the client sends is read and dropped for a while, so
// that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);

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

// The end of a read of `c`'s stream.
void takeRead(const ConnectionPtr& c, const error_code& ec, const char* bytes, std::size_t got) {
  HttpServer& server = c->server;
  c->reading = false;
  if (c->phase == Phase::closed) return;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    wantRead(server, c);  // nothing there after all
    return;
  }
  if (ec || got == 0) {
    closeConnection(server, c);
    return;
  }
  if (!takeInput(server, *c, bytes, got)) {
    recount(server, *c);  // the stream's read buffer is given back
    wantRead(server, c);
    return;
  }
  process(server, c);
}

// Reads at most `allowed` bytes of `c` now.
void readNow(HttpServer& server, const ConnectionPtr& c, std::size_t allowed) {
  c->reading = true;
  if (c->stream->readSome(c, allowed, takeRead)) recount(server, *c);  // what the read under way holds
}

// The end of a step after which `c` reads on: its handshake, "100 Continue" (no read was under
// way meanwhile), the stream's part of a lingering close. It closes instead when the step failed
// or the stream is over.
void readOn(const ConnectionPtr& c, const error_code& ec) {
  c->reading = false;
  if (c->phase == Phase::closed) return;
  if (ec) {
    closeConnection(c->server, c);
    return;
  }
  wantRead(c->server, c);
}

// Once the socket has something to read, the budget is asked again: many connections may have
// started waiting while it still allowed them.
void readable(const ConnectionPtr& c, const error_code& ec) {
  c->reading = false;
  if (ec || c->phase == Phase::closed) return;
  const std::size_t allowed = readAllowance(c->server, *c);
  if (allowed == 0) {
    park(c->server, c);
    return;
  }
  readNow(c->server, c, allowed);
}

// Lingering close: no more answers; what the client still sends is read and dropped until it
// is done or the time is up, so that the answer is not lost to a reset.
void linger(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::lingering;
  c->deadline = Clock::now() + kLingerTime;
  std::string().swap(c->input);
  resetParser(c->parser);
  recount(server, *c);
  c->reading = true;  // the stream may read for its close (TLS): no other read may start
  c->stream->asyncLinger(c, readOn);
  resumeParked(server);
}

// The end of writing an answer: the next request, a lingering close, or the close.
void answerWritten(const ConnectionPtr& c, const error_code& ec) {
  HttpServer& server = c->server;
  if (c->phase == Phase::closed) return;
  std::string().swap(c->outputHead);
  std::string().swap(c->outputBody);
  if (c->parts.parts) {
    // Once a stop is asked no further part is made: the answer ends there, before its end.
    if (!ec && !c->parts.ended && !server.stopping) {
      nextPart(server, c);
      return;
    }
    c->parts = PartsInProgress{};
  }
  writeLog(server, *c);
  if (ec || server.stopping) {
    closeConnection(server, c);
    return;
  }
  if (c->closeAfterAnswer) {
    linger(server, c);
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
}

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

}  // namespace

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

void openConnection(HttpServer&, const ConnectionPtr& c) {
  c->reading = true;  // a handshake reads: no other read may start
  c->stream->asyncHandshake(c, readOn);
}

void wantRead(HttpServer& server, const ConnectionPtr& c) {
  if (c->reading || c->parked || c->phase == Phase::closed) return;
  if (c->phase != Phase::streaming && !budgetAllows(server, *c)) {
    park(server, c);
    return;
  }
  if (c->stream->holdsInput()) {
    readNow(server, c, readAllowance(server, *c));
    return;
  }
  c->reading = true;
  c->stream->asyncWaitReadable(c, readable);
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
  if (c->parser.headDone && !headBefore) {
    // Who sent it, and over what, belong to the request from its head on.
    c->parser.request.peer = c->peer;
    c->parser.request.secure = server.settings.tls != nullptr;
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
      c->stream->asyncWrite(c, {asio::buffer(kContinue), asio::const_buffer()}, readOn);
      return;
    }
  }
  if (step.status == ParseStatus::complete) {
    if (!server.budget.allowsHandling(c->peerAddress)) {
      queueRequest(server, c);  // answers hold the budget
      return;
    }
    dispatch(server, c);
    return;
  }
  wantRead(server, c);
}

void writeAnswer(HttpServer& server, const ConnectionPtr& c) {
  c->phase = Phase::writing;
  c->writeSince = Clock::now();
  c->deadline = Clock::now() + (server.stopping ? kStopWriteGrace : server.settings.writeTimeout);
  c->stream->packAnswer(c->outputHead, c->outputBody);
  recount(server, *c);
  c->stream->asyncWrite(c, {asio::buffer(c->outputHead), asio::buffer(c->outputBody)}, answerWritten);
}

void closeConnection(HttpServer& server, const ConnectionPtr& c) {
  if (c->phase == Phase::closed) return;
  // A write under way may still read the answer's buffers (TLS): they go with the connection,
  // once the write has ended.
  const bool keepOutput = c->stream->close(c, (c->phase == Phase::writing && !c->parts.coming) || c->replyWriting);
  c->phase = Phase::closed;
  std::string().swap(c->input);
  if (!keepOutput) {
    std::string().swap(c->outputHead);
    std::string().swap(c->outputBody);
  }
  resetParser(c->parser);
  c->parts = PartsInProgress{};  // a part being made is dropped once made
  if (c->replyStream) c->replyStream->markClosed();
  releaseHolding(server, *c);
  c->queued = false;
  server.connections.erase(c->id);
  server.connectionCount = static_cast<int>(server.connections.size());
  resumeParked(server);
  finishIfStopped(server);
}

void timeOut(HttpServer& server, const ConnectionPtr& c) {
  if (c->phase == Phase::head || c->phase == Phase::body) {
    c->status = 408;
    c->logMethod = c->parser.request.method;
    c->logPath = c->parser.request.path;
    AnswerFraming framing;
    framing.keepAlive = false;
    c->stream->sendAtOnce(c, formatAnswer(refusalReply(server, 408,
                                                       c->phase == Phase::head ? "request headers took too long"
                                                                               : "request body took too long",
                                                       c->parser.request.path),
                                          framing));
    writeLog(server, *c);
  }
  closeConnection(server, c);
}

}  // namespace service::http

namespace service {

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
