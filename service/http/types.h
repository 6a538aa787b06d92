// The values that cross between the HTTP transport and the protocol handlers: one parsed request
// in, one answer out. Handlers see only these, so they are tested without a socket.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/core/limits.h"

namespace service {

/// Query parameters of a request, name to value (a name may repeat), percent-decoded.
using QueryParams = std::multimap<std::string, std::string>;

/// One HTTP request as the transport read it: framing already checked, body complete.
struct HttpRequest {
  std::string method;                                        // e.g. "POST"
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target without the query, not decoded
  QueryParams query;                                         // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  std::string peer;     // the client's address, "HOST:PORT"
  bool secure = false;  // it came over the service's own TLS listener
};

/// The value of the first header called `name` (any letter case), or null when there is none.
const std::string* findHeader(const HttpRequest& request, std::string_view name);

/// The open body of a streamed answer (server-sent events): what is written goes out as it
/// comes, until either side ends it. Safe from any thread.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  /// Queues `bytes`; false once the stream is closed (the client went away, it fell more than
  /// kStreamBacklogBytes behind, or the server stops): then nothing more is sent.
  virtual bool write(std::string bytes) = 0;
  /// Ends the answer: the connection closes once what is queued is sent.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

/// Bytes a stream may have queued and not yet sent; past them it is closed.
inline constexpr std::size_t kStreamBacklogBytes = limits::kStreamBacklog.bytes();

/// The body of a large answer, made part by part as the client takes it (Reply::producer), so
/// that a client that does not read holds one part of it rather than all of it.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  /// Appends the next part of the body to `out`, about kAnswerPartBytes (more when one item of
  /// it is larger); returns false once the body is complete, with what it appended then as its
  /// last part. Called on a worker thread, one call at a time, each once the part before has
  /// gone to the client's socket; it may block (it reads the store). An exception breaks the
  /// answer off: the client sees the body end before its end (before anything was sent, a 500).
  virtual bool next(std::string& out) = 0;
  /// Bytes the producer holds between two calls (its cursor, what it has to send), counted in
  /// the server's buffer budget.
  virtual std::size_t heldBytes() const { return 0; }
};

/// An answer whose body ends within this many bytes is made whole and sent with its length;
/// a longer one goes out in chunks as its client takes them.
inline constexpr std::size_t kAnswerWholeBytes = limits::kAnswerWhole.bytes();
/// About what one part of a longer answer holds.
inline constexpr std::size_t kAnswerPartBytes = limits::kAnswerPart.bytes();

struct Reply;

/// Takes the answer a handler gives later (see Reply::later), from any thread, once: a second
/// answer is dropped. When the last copy goes without an answer given, the client gets a 500.
class LaterReply {
 public:
  virtual ~LaterReply() = default;
  virtual void send(Reply reply) = 0;

  /// How much building an answer costs.
  enum class Build {
    light,  // a few microseconds, never waits: built on the I/O thread as it writes the answer
    heavy,  // may read the store or take long: built on a worker
  };
  /// Gives the answer `make` builds, built on a thread of the server's (see Build) rather than on
  /// the calling one: a store's writer hands its result over and goes on committing. Safe from
  /// any thread, once (a second answer is dropped). The default builds it here.
  virtual void sendBuilt(std::function<Reply()> make, Build cost);
};

/// One HTTP answer: status, body, content type and any further headers. The transport adds
/// Content-Length (or, for a long answer made in parts, Transfer-Encoding: chunked),
/// Connection and, when the client offers gzip, compresses the body.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
  // Set: the answer is a stream. Its head goes out without a length and with "Connection:
  // close", then `body`; then `stream` is called once, on the I/O thread (it must not block),
  // with the open body to write to.
  std::function<void(std::shared_ptr<ReplyStream>)> stream = nullptr;
  // Set: the body is `body` followed by what `producer` makes. One that ends within
  // kAnswerWholeBytes goes out as any other; a longer one is made part by part as the client
  // takes it, in chunks (to an HTTP/1.0 client, up to the close), so that it holds about one
  // part at a time. Ignored with `stream`.
  std::shared_ptr<BodyProducer> producer = nullptr;
  // Set: the answer comes later, and every other member is ignored. `later` is called once, on
  // the thread that ran the handler, right after it returned, with what takes the answer; it
  // must not block when that thread is the I/O thread (HttpServerSettings::runsOnIoThread).
  // Whoever gives the answer (another thread, when a commit is done) hands it over without
  // any thread of the server waiting for it meanwhile.
  std::function<void(std::shared_ptr<LaterReply>)> later = nullptr;
};

/// Makes `reply`'s body whole: what its producer makes is appended to `body`, and the producer
/// let go (for callers that answer without the server: tests, other transports). An exception
/// of the producer passes on.
void collectBody(Reply& reply);

}  // namespace service
