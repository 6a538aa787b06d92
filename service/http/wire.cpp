// The incremental HTTP/1.1 request parser and the answer writer.
#include "service/http/wire.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace service {

namespace {

using Stage = RequestParser::Stage;

// The count takes in the line end. A longer size line fails with 400 even before its end has come,
// so a chunk line cannot grow without bound while the parser waits for a newline.
constexpr std::size_t kMaxChunkLineBytes = 4096;  // chunk size and its extensions

// Setting bit 0x20 folds upper case onto lower, so one range test covers both. The test against 0
// is needed because strchr also finds the terminating NUL of its string, which would let a NUL
// byte through.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Empty text is no token, so a field line such as ": x" is refused for its missing name.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The sizes are compared first: the views need not end in a NUL, and strncasecmp must not read
// past the shorter one.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a view into the same storage, so it lives only as long as the text behind it. Only
// spaces and tabs go; a stray '\r' stays and is left for validFieldValue to refuse.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated list, trimmed; empty elements are dropped.
std::vector<std::string_view> listElements(std::string_view value) {
  // The elements are views into `value`, which must outlive them. For "gzip, , br" the result is
  // "gzip" and "br".
  std::vector<std::string_view> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder, so the last element needs no
    // case of its own.
    const std::string_view element = trimBlanks(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Records the error in the parser and ends it: with the stage at done, later input is not
// consumed. The failed status is returned by this call only; a further parseRequest call reports
// what it finds at done, so the caller has to act on the first result.
ParseStep fail(RequestParser& parser, std::size_t consumed, int status, std::string message) {
  parser.errorStatus = status;
  parser.errorMessage = std::move(message);
  parser.stage = Stage::done;
  return {ParseStatus::failed, consumed};
}

// The comparison is by exact case, as HTTP methods are case-sensitive: "get" is a well-formed
// token but not a known method, and is answered with 501 rather than 400.
bool knownMethod(std::string_view method) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (const auto known : kMethods) {
    if (method == known) return true;
  }
  return false;
}

// Field values may hold visible bytes, blanks, tabs and bytes of 0x80 and up.
bool validFieldValue(std::string_view value) {
  for (const char c : value) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed, and so would
    // be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Splits one field line; false when it is not `name ":" OWS value OWS`.
bool splitField(std::string_view line, std::string_view& name, std::string_view& value) {
  // The first colon splits the line, so a value may hold more of them: "Host: a:80" gives "Host"
  // and "a:80".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = trimBlanks(line.substr(colon + 1));
  // The name is deliberately checked untrimmed: in "Host : a" it is "Host " with a blank, which is
  // no token, so the line is refused.
  return isToken(name) && validFieldValue(value);
}

// Takes off one '\r' at most, so that "\r\n" and a bare "\n" both end a line. The '\n' is already
// gone when this is called.
std::string_view lineText(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Cuts the line at its first and last space and takes everything between as the target. A further
// space therefore lands in the target, where the byte check refuses it: "GET /a b HTTP/1.1" yields
// the target "/a b" and a 400. On success the stage moves on to the fields.
ParseStep parseRequestLine(RequestParser& parser, std::string_view line, std::size_t consumed) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // Equal positions mean a single space, so a line without a version, such as "GET /", ends here.
  if (first == std::string_view::npos || first == last) return fail(parser, consumed, 400, "malformed request line");
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!isToken(method) || target.empty()) return fail(parser, consumed, 400, "malformed request line");
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return fail(parser, consumed, 400, "malformed request line");
  }
  if (version == "HTTP/1.1") {
    parser.http10 = false;
  } else if (version == "HTTP/1.0") {
    parser.http10 = true;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    // A well-formed version other than 1.0 and 1.1 gets 505, for example "HTTP/2.0"; something
    // like "HTTP/1.12" has the wrong size and falls through to 400.
    return fail(parser, consumed, 505, "HTTP version not supported; use HTTP/1.1");
  } else {
    return fail(parser, consumed, 400, "malformed request line");
  }
  // Stored before the method is looked up, so a parser that fails with 501 still holds the method,
  // target, path and query.
  parser.request.method = std::string(method);
  parser.request.target = std::string(target);
  splitTarget(target, parser.request.path, parser.request.query);
  if (!knownMethod(method)) {
    return fail(parser, consumed, 501, "method " + std::string(method) + " is not implemented");
  }
  parser.stage = Stage::fields;
  return {ParseStatus::needMore, consumed};
}

// Decides the framing once all fields are read.
ParseStep finishHead(RequestParser& parser, std::size_t consumed, const ParseLimits& limits) {
  // The loop below only collects what the fields say, and the decisions follow it, so the order in
  // which a client sends its fields does not change the outcome.
  const HttpRequest& request = parser.request;
  int hosts = 0;
  bool hasLength = false;   // a Content-Length field is there
  bool seenLength = false;  // a value of one has been read
  bool lengthValid = true;
  std::uint64_t length = 0;
  bool lengthTooLarge = false;
  bool hasCoding = false;
  std::vector<std::string_view> codings;
  bool closeAsked = false;
  bool keepAliveAsked = false;
  const std::string* expect = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (equalsNoCase(name, "Host")) {
      ++hosts;
    } else if (equalsNoCase(name, "Content-Length")) {
      // A repeated field and a comma-separated list are treated alike: "5, 5" counts as 5, while
      // "5, 6" is a conflict. A field with no value at all is malformed.
      const auto elements = listElements(value);
      if (elements.empty()) lengthValid = false;
      hasLength = true;
      for (const auto element : elements) {
        std::uint64_t parsed = 0;
        bool huge = false;
        for (const char c : element) {
          if (c < '0' || c > '9') {
            lengthValid = false;
            break;
          }
          // The bound ensures that parsed * 10 + 9 still fits in 64 bits. Past it the number stops
          // growing, but the loop goes on checking digits, so an overlong number with a letter in
          // it is malformed (400) rather than too large (413).
          if (parsed > (UINT64_MAX - 9) / 10) huge = true;
          if (!huge) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (huge) parsed = UINT64_MAX;
        // seenLength is separate from hasLength because `length` starts at 0: without it, the
        // first value read would be compared with that 0 and taken for a conflict.
        if (seenLength && parsed != length) lengthValid = false;
        seenLength = true;
        length = parsed;
        lengthTooLarge = huge || parsed > limits.maxBodyBytes;
      }
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      hasCoding = true;
      // Codings from several fields are joined in the order sent, so the last entry is the
      // outermost coding. They are views into request.headers, which must not change while they
      // are in use.
      for (const auto element : listElements(value)) codings.push_back(element);
    } else if (equalsNoCase(name, "Connection")) {
      for (const auto element : listElements(value)) {
        if (equalsNoCase(element, "close")) closeAsked = true;
        if (equalsNoCase(element, "keep-alive")) keepAliveAsked = true;
      }
    } else if (equalsNoCase(name, "Expect")) {
      expect = &value;
    }
  }

  // HTTP/1.1 connections stay open unless "close" is asked for, HTTP/1.0 ones close unless
  // "keep-alive" is. If both are named, "close" wins.
  parser.keepAlive = parser.http10 ? keepAliveAsked && !closeAsked : !closeAsked;
  if (!parser.http10 && hosts != 1) {
    return fail(parser, consumed, 400, hosts == 0 ? "missing Host header" : "more than one Host header");
  }
  if (hasCoding) {
    // Two framings could disagree about where the body ends, and then the next request on the
    // connection would be read from the wrong byte. Refusing the pair leaves a single reading.
    if (hasLength) return fail(parser, consumed, 400, "Content-Length together with Transfer-Encoding");
    if (parser.http10) return fail(parser, consumed, 400, "Transfer-Encoding in an HTTP/1.0 request");
    // Only a final chunked coding marks the end of a request body; with another one last, its
    // length could not be known.
    if (codings.empty() || !equalsNoCase(codings.back(), "chunked")) {
      return fail(parser, consumed, 400, "Transfer-Encoding must end in chunked");
    }
    // Reached with an entry only when something comes before the final chunked: "chunked, chunked"
    // gives 400, "gzip, chunked" gives 501.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (equalsNoCase(codings[i], "chunked")) return fail(parser, consumed, 400, "chunked applied twice");
      return fail(parser, consumed, 501, "transfer coding " + std::string(codings[i]) + " is not supported");
    }
    parser.framing = BodyFraming::chunked;
  } else if (hasLength) {
    // Validity comes before size, so a value that is both malformed and huge is answered with 400.
    if (!lengthValid) return fail(parser, consumed, 400, "malformed or conflicting Content-Length");
    if (lengthTooLarge)
      return fail(parser, consumed, 413, "request body is larger than " + formatSize(limits.maxBodyBytes));
    parser.contentLength = length;
    // "Content-Length: 0" is treated as having no body, so the request is complete with its head
    // and never enters lengthBody.
    parser.framing = length > 0 ? BodyFraming::length : BodyFraming::none;
  }
  if (expect != nullptr && !parser.http10) {
    if (!equalsNoCase(*expect, "100-continue")) return fail(parser, consumed, 417, "unsupported expectation");
    // Set only when a body is still to come; a request without one has nothing to wait for. For
    // HTTP/1.0 the field is ignored.
    parser.expectContinue = parser.framing != BodyFraming::none;
  }

  parser.headDone = true;
  // headDone is already set here, before any body byte is read. Without a body the request
  // completes at once; otherwise the stage names what parseRequest reads next.
  switch (parser.framing) {
    case BodyFraming::none: parser.stage = Stage::done; return {ParseStatus::complete, consumed};
    case BodyFraming::length:
      parser.remaining = parser.contentLength;
      parser.stage = Stage::lengthBody;
      break;
    case BodyFraming::chunked: parser.stage = Stage::chunkSize; break;
  }
  return {ParseStatus::needMore, consumed};
}

// Reads the leading hex digits and lets blanks and an extension starting with ';' follow: "1a;x=1"
// announces 26 bytes, "5 x" is malformed. The extension is checked for bad bytes and then ignored.
ParseStep parseChunkSize(RequestParser& parser, std::string_view line, std::size_t consumed,
                         const ParseLimits& limits) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  while (digits < line.size()) {
    const char c = line[digits];
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') value = (c | 0x20) - 'a' + 10;
    if (value < 0) break;
    // Tested before the next digit is added, so the number is cut off soon after it passes the
    // limit. With a limit of 1000, "fffff" runs through 15, 255 and 4095 and fails at the fourth
    // digit. Leading zeros do no harm.
    if (size > limits.maxBodyBytes) {
      return fail(parser, consumed, 413, "request body is larger than " + formatSize(limits.maxBodyBytes));
    }
    size = size * 16 + static_cast<std::uint64_t>(value);
    ++digits;
  }
  if (digits == 0) return fail(parser, consumed, 400, "malformed chunk size");
  const std::string_view rest = trimBlanks(line.substr(digits));
  if (!rest.empty() && (rest.front() != ';' || !validFieldValue(rest))) {
    return fail(parser, consumed, 400, "malformed chunk size");
  }
  // A chunk of size zero ends the body and is followed by the trailer lines, not by data.
  if (size == 0) {
    parser.stage = Stage::trailers;
    return {ParseStatus::needMore, consumed};
  }
  // Limits the body as a whole, not just this chunk: with 900 bytes read and a limit of 1000, "64"
  // (100) passes and "65" (101) fails. The subtraction cannot wrap as long as the limits stay the
  // same between calls, since every earlier chunk passed this test.
  if (size > limits.maxBodyBytes - parser.request.body.size()) {
    return fail(parser, consumed, 413, "request body is larger than " + formatSize(limits.maxBodyBytes));
  }
  parser.remaining = size;
  parser.stage = Stage::chunkData;
  return {ParseStatus::needMore, consumed};
}

}  // namespace

// A state machine that takes as much of `input` as it can and returns how many bytes it consumed.
// An unfinished line is not consumed: the next input has to begin with those same bytes, with the
// new ones after them. Body bytes are copied into the request and consumed as they come. Once a
// request is complete, whatever follows it is left untouched for the next one.
ParseStep parseRequest(RequestParser& parser, std::string_view input, const ParseLimits& limits) {
  std::size_t at = 0;
  for (;;) {
    switch (parser.stage) {
      // Nothing is consumed in this stage, so resetParser has to run before the next request on
      // the connection can be read.
      case Stage::done: return {ParseStatus::complete, at};

      case Stage::lengthBody:
      case Stage::chunkData: {
        // The minimum is taken in 64 bits and cast afterwards: the result is never more than the
        // input that is left, so it fits size_t even where `remaining` would not.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(parser.remaining, input.size() - at));
        parser.request.body.append(input.data() + at, take);
        at += take;
        parser.remaining -= take;
        if (parser.remaining > 0) return {ParseStatus::needMore, at};
        if (parser.stage == Stage::lengthBody) {
          parser.stage = Stage::done;
          return {ParseStatus::complete, at};
        }
        parser.stage = Stage::chunkEnd;
        continue;
      }

      case Stage::chunkEnd: {
        const std::string_view rest = input.substr(at);
        // A lone '\r' may be the first half of "\r\n". It is left unconsumed, so the next call
        // sees it again together with the byte after it.
        if (rest.empty() || (rest.size() == 1 && rest[0] == '\r')) return {ParseStatus::needMore, at};
        // Reading rest[1] further down is in bounds: a rest that is just "\r" has returned above,
        // so one that starts with '\r' has at least two bytes.
        if (rest[0] == '\n') {
          at += 1;
        } else if (rest[0] == '\r' && rest[1] == '\n') {
          at += 2;
        } else {
          return fail(parser, at, 400, "malformed chunk: no line end after its data");
        }
        parser.stage = Stage::chunkSize;
        continue;
      }

      default: break;
    }

    // The line-oriented stages: find the end of the next line.
    const char* begin = input.data() + at;
    const std::size_t available = input.size() - at;
    // Skips what earlier calls searched for a newline: if 3000 bytes had none and 3100 are there
    // now, only the last 100 are looked at. Without this, a line trickling in would be searched
    // from its start each time.
    const std::size_t from = std::min(parser.scanned, available);
    const void* newline = std::memchr(begin + from, '\n', available - from);
    const std::size_t lineBytes =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1 : available;

    // Limits apply to the unfinished line too, so that an endless line is cut off early.
    switch (parser.stage) {
      case Stage::start:
      case Stage::requestLine: {
        // The line end ("\r\n" or "\n", or the "\r" of one still on its way) is not counted.
        std::size_t textBytes = newline != nullptr ? lineBytes - 1 : lineBytes;
        if (textBytes > 0 && begin[textBytes - 1] == '\r') --textBytes;
        if (textBytes > limits.maxRequestLineBytes) {
          return fail(parser, at, 414, "request line is longer than " + formatSize(limits.maxRequestLineBytes));
        }
        break;
      }
      case Stage::fields:
        // headBytes already holds the request line, so this limit covers the whole head and not
        // the fields alone.
        if (parser.headBytes + lineBytes > limits.maxHeaderBytes) {
          return fail(parser, at, 431, "request headers are larger than " + formatSize(limits.maxHeaderBytes));
        }
        break;
      case Stage::trailers:
        // Trailers have counts of their own but share the limits of the header fields.
        if (parser.trailerBytes + lineBytes > limits.maxHeaderBytes) {
          return fail(parser, at, 431, "request trailers are larger than " + formatSize(limits.maxHeaderBytes));
        }
        break;
      case Stage::chunkSize:
        if (lineBytes > kMaxChunkLineBytes) return fail(parser, at, 400, "malformed chunk: size line too long");
        break;
      default: break;
    }
    if (newline == nullptr) {
      // Counted from `at`, the start of the unfinished line, which is where the next input begins
      // once the caller has dropped the consumed bytes.
      parser.scanned = available;
      return {ParseStatus::needMore, at};
    }
    // The next line begins after this newline, so its search has to start from its own first byte.
    parser.scanned = 0;
    const std::string_view line = lineText(std::string_view(begin, lineBytes - 1));
    at += lineBytes;

    switch (parser.stage) {
      case Stage::start:
        // Empty lines before a request are skipped, a few of them.
        if (line.empty()) {
          parser.headBytes += lineBytes;
          // While no request line has been seen, headBytes counts the empty lines, and the request
          // line limit bounds them in total.
          if (parser.headBytes > limits.maxRequestLineBytes) return fail(parser, at, 400, "malformed request line");
          continue;
        }
        // An assignment, not an addition: the empty lines skipped before are not charged to the
        // head.
        parser.headBytes = lineBytes;
        parser.stage = Stage::requestLine;
        if (const ParseStep step = parseRequestLine(parser, line, at); step.status == ParseStatus::failed) return step;
        continue;
      case Stage::fields: {
        parser.headBytes += lineBytes;
        if (line.empty()) {
          const ParseStep step = finishHead(parser, at, limits);
          // needMore here means that a body follows. The loop goes on rather than returning, as
          // the input may already hold the start of it.
          if (step.status != ParseStatus::needMore) return step;
          continue;
        }
        // Counted before the test, so exactly maxHeaderLines fields are allowed. The empty line
        // that ends the head has been handled above and does not count.
        if (++parser.headLines > limits.maxHeaderLines) {
          return fail(parser, at, 431, "more than " + std::to_string(limits.maxHeaderLines) + " header lines");
        }
        // splitField would refuse such a line as well, since its name would begin with a blank;
        // testing it first gives the client the more exact message.
        if (line.front() == ' ' || line.front() == '\t') return fail(parser, at, 400, "folded header line");
        std::string_view name;
        std::string_view value;
        if (!splitField(line, name, value)) return fail(parser, at, 400, "malformed header field");
        parser.request.headers.emplace_back(std::string(name), std::string(value));
        continue;
      }
      case Stage::chunkSize: {
        const ParseStep step = parseChunkSize(parser, line, at, limits);
        if (step.status == ParseStatus::failed) return step;
        continue;
      }
      case Stage::trailers: {
        parser.trailerBytes += lineBytes;
        if (line.empty()) {
          parser.stage = Stage::done;
          return {ParseStatus::complete, at};
        }
        if (++parser.trailerLines > limits.maxHeaderLines) {
          return fail(parser, at, 431, "more than " + std::to_string(limits.maxHeaderLines) + " trailer lines");
        }
        std::string_view name;
        std::string_view value;
        // Trailer lines have to be as well formed as header fields, even though nothing of them is
        // kept.
        if (line.front() == ' ' || line.front() == '\t' || !splitField(line, name, value)) {
          return fail(parser, at, 400, "malformed trailer field");
        }
        continue;  // trailers are read and dropped
      }
      default: return fail(parser, at, 500, "parser out of step");
    }
  }
}

// Assigning a fresh parser clears every count, flag and error along with the old request, so a
// field added to RequestParser needs no line here.
void resetParser(RequestParser& parser) { parser = RequestParser{}; }

// Decodes in one pass, so decoded output is never decoded again: "%2541" becomes "%41", not "A".
// An escape that is cut short or has a non-hex digit is kept as it stands, so no input fails.
std::string percentDecode(std::string_view text, bool plusAsSpace) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The bound needs two characters after the '%': in "%41" the index 0 + 2 is below 3 and the
    // escape is decoded, while "%4" stays literal.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Leaves the path encoded, so that an escaped "%2F" can still be told from a real slash; only the
// query is decoded.
void splitTarget(std::string_view target, std::string& path, QueryParams& query) {
  query.clear();
  // absolute-form: drop "scheme://authority"
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    const auto mark = target.find('?', scheme + 3);
    target = slash == std::string_view::npos || (mark != std::string_view::npos && mark < slash) ? std::string_view("/")
                                                                                                 : target.substr(slash);
  }
  const auto mark = target.find('?');
  path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return;
  std::string_view rest = target.substr(mark + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // The pairs are cut apart before anything is decoded, so an escaped "%26" or "%3D" stays part
    // of its name or value.
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Only the first '=' separates: "x=a=b" gives "a=b". In "a=1&&b&a=2" the empty pair is
      // skipped, `b` gets an empty value and both values of `a` are kept.
      query.emplace(percentDecode(pair.substr(0, eq), true),
                    eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

// The first element naming gzip or x-gzip decides, and later ones are not looked at. A "*" is not
// taken as an offer of gzip, so such a client gets the plain body.
bool acceptsGzip(std::string_view acceptEncoding) {
  for (std::string_view element : listElements(acceptEncoding)) {
    const auto semicolon = element.find(';');
    const std::string_view coding = trimBlanks(element.substr(0, semicolon));
    if (!equalsNoCase(coding, "gzip") && !equalsNoCase(coding, "x-gzip")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view param = trimBlanks(element.substr(semicolon + 1));
    // Only the first parameter is read, and one that is not a q value does not count as a refusal.
    if (param.size() < 2 || (param[0] | 0x20) != 'q' || param[1] != '=') return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.00, q=0.000 refuse; anything else accepts.
    bool zero = !param.empty() && param[0] == '0';
    // Index 1 has to be the dot and the rest zeros: "0.0" refuses, while "0.001" stops being zero
    // at its last digit and accepts.
    for (std::size_t i = 1; zero && i < param.size(); ++i)
      zero = (i == 1 && param[i] == '.') || (i > 1 && param[i] == '0');
    return !zero;
  }
  return false;
}

// Returns an empty string on failure. That is unambiguous, since even an empty input makes a gzip
// header and trailer.
std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the largest size the output can take, so a single deflate call with
  // Z_FINISH is enough and no loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = out.size() - zs.avail_out;
  // Runs before the result is tested, so zlib's memory is released on both paths.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  out.resize(written);
  return out;
}

// Held through a pointer so that the z_stream keeps its address: zlib's internal state points back
// to it.
struct GzipStream::State {
  z_stream zs{};
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  ok_ = deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream() {
  if (ok_) deflateEnd(&state_->zs);
}

// Compresses one part and appends the output to `out`, keeping what is already there. Before the
// last part zlib may hold bytes back, so `out` can stay unchanged although the call succeeded. The
// last call may pass empty data just to finish the stream.
bool GzipStream::add(std::string_view data, bool last, std::string& out) {
  if (!ok_) return false;
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  const int flush = last ? Z_FINISH : Z_NO_FLUSH;
  for (;;) {
    const std::size_t at = out.size();
    // An estimate, not a bound: half of the worst case for the input left, but at least 16 KiB. If
    // it turns out too small, the loop goes round again with new room.
    const std::size_t room = std::max<std::size_t>(deflateBound(&zs, zs.avail_in) / 2, 16 * 1024);
    out.resize(at + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, flush);
    // Cuts off the room zlib did not use; otherwise the zero bytes from the resize would end up in
    // the body.
    out.resize(at + room - zs.avail_out);
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR only says that no progress was possible, as when the round before took all the
    // input and exactly filled its room. It is no failure of the stream.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      ok_ = false;
      return false;
    }
    // Done with this part once zlib has taken all of it and, at the last, given all it holds.
    if (zs.avail_in == 0 && zs.avail_out > 0 && !last) return true;
  }
}

void appendChunk(std::string& out, std::string_view data) {
  // An empty chunk would read "0\r\n", which marks the end of a chunked body, so empty data must
  // write nothing. The closing chunk is not written here.
  if (data.empty()) return;
  char size[24];
  // The size goes out in hex, so 26 bytes are announced as "1a". A 64-bit size needs at most 16
  // digits, which with the line end and the NUL fits the 24 bytes.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out.append(size, static_cast<std::size_t>(n));
  out += data;
  out += "\r\n";
}

// A status without a case here still goes out with its number, but with the phrase "Unknown"; a
// newly used status needs its own line.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

EncodedBody encodeBody(std::string body, bool gzip) {
  EncodedBody encoded;
  if (gzip && body.size() >= kGzipMinBytes) {
    std::string zipped = gzipCompress(body);
    // If compression fails, the body goes out plain: gzipCompress only reads it, so it is still
    // whole for the move below.
    if (!zipped.empty()) {
      encoded.bytes = std::move(zipped);
      encoded.gzipped = true;
      return encoded;
    }
  }
  encoded.bytes = std::move(body);
  return encoded;
}

std::string formatAnswerHead(const Reply& reply, const AnswerFraming& framing, const EncodedBody& body) {
  // The Date header changes once a second: made then, per thread, not for every answer.
  thread_local std::time_t dateFor = -1;
  thread_local char date[64];
  const std::time_t now = std::time(nullptr);
  // dateFor starts at -1, so the first answer on each thread formats the date before `date` is
  // used.
  if (now != dateFor) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    dateFor = now;
  }

  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += reasonPhrase(reply.status);
  out += "\r\nDate: ";
  out += date;
  out += "\r\n";
  if (!reply.contentType.empty()) {
    out += "Content-Type: ";
    out += reply.contentType;
    out += "\r\n";
  }
  // Exactly one framing may be announced, so chunked rules out a length. Statuses below 200, 204
  // and 304 carry no length, nor does an answer with framing.open set. The length written is that
  // of the encoded bytes, after gzip.
  if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (reply.status != 204 && reply.status != 304 && reply.status >= 200 && !framing.open) {
    out += "Content-Length: ";
    out += std::to_string(body.bytes.size());
    out += "\r\n";
  }
  if (body.gzipped) out += "Content-Encoding: gzip\r\n";
  // Also sent when gzip was allowed but the body stayed plain, for instance for being too small,
  // so that a cache knows the answer depends on what the client accepts.
  if (framing.gzip || body.gzipped) out += "Vary: Accept-Encoding\r\n";
  // Staying open is the default in HTTP/1.1 and needs no header; an HTTP/1.0 client has to be
  // told.
  if (!framing.keepAlive) {
    out += "Connection: close\r\n";
  } else if (framing.http10) {
    out += "Connection: keep-alive\r\n";
  }
  if (!framing.requestId.empty()) {
    out += "X-Request-Id: ";
    out += framing.requestId;
    out += "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    // A header with a bad name or value is dropped whole and without an error. A line break inside
    // a value would otherwise start a new header line or end the head early.
    if (!isToken(name) || !validFieldValue(value)) continue;
    // These are the transport's to set, from `framing`, `body` and reply.contentType. A second
    // copy from a handler could contradict the framing, so it is skipped even where none was
    // written above.
    if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
        equalsNoCase(name, "Connection") || equalsNoCase(name, "Content-Encoding") || equalsNoCase(name, "Date") ||
        equalsNoCase(name, "Content-Type") || equalsNoCase(name, "X-Request-Id")) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Encodes the body even when only the head is wanted, so that the head carries the same
// Content-Length and Content-Encoding as the full answer would.
std::string formatAnswer(const Reply& reply, const AnswerFraming& framing) {
  const EncodedBody body = encodeBody(reply.body, framing.gzip);
  std::string out = formatAnswerHead(reply, framing, body);
  if (!framing.headOnly) out += body.bytes;
  return out;
}

}  // namespace service
