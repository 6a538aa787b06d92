// Fuzzes the incremental HTTP/1.1 request parser: the same bytes read whole and in small pieces
// give the same requests and the same error, and what it accepts stays within its limits.
//
// Input: four bytes that choose the sizes of the pieces (1 to 64 bytes, cycled), then the bytes
// a client sends on one connection, possibly several pipelined requests.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/wire.h"

namespace {

using service::ParseLimits;
using service::ParseStatus;
using service::RequestParser;

// Small enough that short inputs reach every limit.
constexpr ParseLimits kLimits{256, 1024, 10, 2048};
constexpr std::size_t kPrefixBytes = 4;

// One outcome of the parser on a connection: a whole request, or the error that ends it.
struct Outcome {
  RequestParser parser;  // as left by the parser when it completed or failed
  bool failed = false;

  bool operator==(const Outcome& other) const {
    const auto& a = parser;
    const auto& b = other.parser;
    if (failed != other.failed) return false;
    if (failed) return a.errorStatus == b.errorStatus && a.errorMessage == b.errorMessage;
    return a.request.method == b.request.method && a.request.target == b.request.target &&
           a.request.path == b.request.path && a.request.query == b.request.query &&
           a.request.headers == b.request.headers && a.request.body == b.request.body && a.keepAlive == b.keepAlive &&
           a.http10 == b.http10 && a.expectContinue == b.expectContinue && a.framing == b.framing &&
           a.contentLength == b.contentLength;
  }
};

struct Reading {
  std::vector<Outcome> outcomes;
  std::string pending;  // bytes the parser has not taken when the input ended
};

bool documentedStatus(int status) {
  static constexpr int kStatuses[] = {400, 413, 414, 417, 431, 501, 505};
  for (const int known : kStatuses) {
    if (status == known) return true;
  }
  return false;
}

// What may be accepted: a request line, fields and a body within the limits.
void checkRequest(const RequestParser& parser) {
  const auto& request = parser.request;
  if (!parser.headDone || parser.errorStatus != 0) std::abort();
  if (request.body.size() > kLimits.maxBodyBytes) std::abort();
  if (request.method.empty() || request.target.empty()) std::abort();
  const std::size_t requestLine = request.method.size() + 1 + request.target.size() + 1 + 8;  // "HTTP/1.1"
  if (requestLine > kLimits.maxRequestLineBytes) std::abort();
  if (request.headers.size() > kLimits.maxHeaderLines) std::abort();
  std::size_t headBytes = requestLine + 1;
  for (const auto& [name, value] : request.headers) headBytes += name.size() + 1 + value.size() + 1;
  if (headBytes + 1 > kLimits.maxHeaderBytes) std::abort();
  if (parser.framing == service::BodyFraming::length && request.body.size() != parser.contentLength) std::abort();
  if (parser.framing == service::BodyFraming::none && !request.body.empty()) std::abort();
}

// Reads `stream` arriving in pieces of the sizes `pieces` gives (cycled; empty: all at once),
// the way the server's connection loop does.
Reading read(std::string_view stream, const std::vector<std::size_t>& pieces) {
  Reading reading;
  RequestParser parser;
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < stream.size()) {
    const std::size_t take = pieces.empty() ? stream.size()
                                            : std::min(pieces[next++ % pieces.size()], stream.size() - at);
    reading.pending.append(stream.substr(at, take));
    at += take;
    for (;;) {
      const service::ParseStep step = service::parseRequest(parser, reading.pending, kLimits);
      if (step.consumed > reading.pending.size()) std::abort();
      reading.pending.erase(0, step.consumed);
      if (step.status == ParseStatus::needMore) {
        if (parser.errorStatus != 0) std::abort();
        break;
      }
      if (step.status == ParseStatus::failed) {
        if (!documentedStatus(parser.errorStatus) || parser.errorMessage.empty()) std::abort();
        reading.outcomes.push_back({parser, true});
        return reading;
      }
      checkRequest(parser);
      reading.outcomes.push_back({parser, false});
      service::resetParser(parser);
    }
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPrefixBytes) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < kPrefixBytes; ++i) pieces.push_back((data[i] & 0x3fu) + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + kPrefixBytes, size - kPrefixBytes);

  const Reading whole = read(stream, {});
  const Reading split = read(stream, pieces);
  if (whole.outcomes != split.outcomes) std::abort();
  // Between requests and within one, the parser keeps at most an unfinished line or the part of
  // a line end still on its way: how the bytes arrived does not change what is left.
  const bool stopped = !whole.outcomes.empty() && whole.outcomes.back().failed;
  if (!stopped && whole.pending != split.pending) std::abort();
  return 0;
}
