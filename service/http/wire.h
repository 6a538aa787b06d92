// HTTP/1.1 on the wire without a socket: an incremental request parser that enforces the
// service's size limits and the message framing rules, and the writer of answers.
//
//   RequestParser parser;
//   for (;;) {                                  // after each read:
//     input += bytes;
//     ParseStep step = parseRequest(parser, input, limits);
//     input.erase(0, step.consumed);
//     if (step.status == ParseStatus::failed) … answer parser.errorStatus, close
//     if (step.status == ParseStatus::complete) … handle parser.request, then resetParser
//   }
//
// The parser consumes every complete line as it arrives, so the caller keeps at most one
// unfinished line (or the unread part of a body) of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/core/limits.h"
#include "service/http/types.h"

namespace service {

/// The sizes a request may have; beyond them the parser fails with the status named.
struct ParseLimits {
  std::size_t maxRequestLineBytes = limits::kRequestLine.bytes();  // 414
  std::size_t maxHeaderBytes = limits::kHeaderBytes.bytes();       // request line, fields and line ends: 431
  std::size_t maxHeaderLines = limits::kHeaderLines.bytes();       // field lines (trailers count apart): 431
  std::size_t maxBodyBytes = limits::kBody.bytes();                // declared or decoded body: 413
};

enum class BodyFraming { none, length, chunked };

enum class ParseStatus { needMore, complete, failed };

struct ParseStep {
  ParseStatus status = ParseStatus::needMore;
  std::size_t consumed = 0;  // bytes at the front of the input the parser is done with
};

/// The state of one request being read. After `complete`, `request` holds the whole request;
/// after `failed`, `errorStatus` and `errorMessage` say why (the connection must then close).
struct RequestParser {
  HttpRequest request;
  bool headDone = false;        // request line and fields are read; the body may follow
  bool keepAlive = true;        // the connection may carry another request after this one
  bool http10 = false;          // the request is HTTP/1.0
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  BodyFraming framing = BodyFraming::none;
  std::uint64_t contentLength = 0;
  int errorStatus = 0;
  std::string errorMessage;

  // Where the parser is; not meant for the caller.
  enum class Stage { start, requestLine, fields, lengthBody, chunkSize, chunkData, chunkEnd, trailers, done };
  Stage stage = Stage::start;
  std::size_t scanned = 0;    // bytes of the unfinished line already searched for its end
  std::size_t headBytes = 0;  // bytes of the head so far
  std::size_t headLines = 0;  // field lines so far
  std::size_t trailerBytes = 0;
  std::size_t trailerLines = 0;
  std::uint64_t remaining = 0;  // bytes left of the body or of the current chunk
};

/// Reads as much of `input` as it can. `input` starts where the previous call's `consumed`
/// ended.
ParseStep parseRequest(RequestParser& parser, std::string_view input, const ParseLimits& limits);

/// Makes `parser` ready for the next request of the connection.
void resetParser(RequestParser& parser);

/// Splits a request target into its path and decoded query ("a=1&b=x%20y", "+" read as a
/// blank). An absolute-form target ("http://host/p?q") yields the path of its URL.
void splitTarget(std::string_view target, std::string& path, QueryParams& query);

/// Decodes %XX escapes (and "+" as a blank when `plusAsSpace`); malformed escapes stay as sent.
std::string percentDecode(std::string_view text, bool plusAsSpace);

/// True when an Accept-Encoding value accepts gzip (listed without q=0).
bool acceptsGzip(std::string_view acceptEncoding);

/// `data` compressed in the gzip format; empty when zlib fails.
std::string gzipCompress(std::string_view data);

/// How an answer is written.
struct AnswerFraming {
  bool keepAlive = true;  // false: "Connection: close"
  bool http10 = false;    // the request was HTTP/1.0: keep-alive must be said
  bool headOnly = false;  // answer to HEAD: headers only
  bool gzip = false;      // compress the body (from kGzipMinBytes on)
  bool open = false;      // a body without a length, that ends when the connection closes
  bool chunked = false;   // a body in chunks (Transfer-Encoding: chunked), its length not known ahead
};

/// An answer's body as it goes on the wire.
struct EncodedBody {
  std::string bytes;
  bool gzipped = false;  // `bytes` is the gzip form of the reply's body
};

/// Bodies shorter than this go out as they are even to a client that offers gzip: compressed
/// they would come out no shorter ({"success":true,"id":12} takes 47 bytes in gzip), and each
/// compression sets up and frees 260 KiB of zlib state.
inline constexpr std::size_t kGzipMinBytes = 256;

/// gzip made part by part, for a body whose parts come one after another: the format
/// gzipCompress gives for the whole body at once (the bytes may differ), with zlib's state kept
/// from one part to the next.
///
///   GzipStream zip;
///   zip.add(part1, false, out); zip.add(part2, true, out);   // out: one gzip member
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  /// False when zlib could not start (out of memory), or has failed since.
  bool ok() const { return ok_; }
  /// Compresses `data`, which follows what was added before, and appends what zlib gives for
  /// it now to `out` (it may keep some back until later parts, or the last); `last` ends the
  /// stream. False when zlib fails.
  bool add(std::string_view data, bool last, std::string& out);

  /// What zlib holds for one stream at the level and memory used (window, hash chains, pending
  /// output), for the buffer budget.
  static constexpr std::size_t kStateBytes = 272 * 1024;

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

/// Appends `data` to `out` as one chunk of a chunked body: its length in hex, CRLF, the data,
/// CRLF. Nothing for empty data (an empty chunk would end the body).
void appendChunk(std::string& out, std::string_view data);

/// The end of a chunked body: the last, empty, chunk and no trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

/// `body` compressed with gzip when `gzip` is set and it holds at least kGzipMinBytes (as sent
/// when zlib fails).
EncodedBody encodeBody(std::string body, bool gzip);

/// The status line and headers of an answer whose body is `body` (see formatAnswer), ending
/// in the blank line.
std::string formatAnswerHead(const Reply& reply, const AnswerFraming& framing, const EncodedBody& body);

/// The bytes of an answer: status line, Date, Content-Type, Content-Length, Connection, the
/// reply's own headers (without framing ones and without any holding CR or LF), the body.
std::string formatAnswer(const Reply& reply, const AnswerFraming& framing);

/// The reason phrase of `status` ("Not Found"); "Unknown" for one not listed.
std::string_view reasonPhrase(int status);

}  // namespace service
