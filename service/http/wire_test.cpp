// Tests of the request parser and the answer writer, without a socket.
#include "service/http/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/raw_client.h"

namespace service {
namespace {

struct Outcome {
  ParseStatus status = ParseStatus::needMore;
  int errorStatus = 0;
  RequestParser parser;
  std::size_t left = 0;  // bytes of the input not consumed
};

// Feeds `input` in pieces of `piece` bytes, as reads would deliver it.
Outcome feed(const std::string& input, std::size_t piece, const ParseLimits& limits = {}) {
  Outcome out;
  std::string buffer;
  std::size_t at = 0;
  while (at < input.size()) {
    buffer.append(input, at, piece);
    at += piece;
    const ParseStep step = parseRequest(out.parser, buffer, limits);
    buffer.erase(0, step.consumed);
    out.status = step.status;
    if (step.status != ParseStatus::needMore) break;
  }
  out.errorStatus = out.parser.errorStatus;
  out.left = buffer.size() + (at < input.size() ? input.size() - at : 0);
  return out;
}

const std::string kHost = "Host: x\r\n";

TEST(ParseRequest, LimitsAndFramingAsEachPieceArrives) {
  const std::string manyHeaders = [] {
    std::string h;
    for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  static const struct {
    const char* name;
    std::string request;
    ParseStatus status;
    int errorStatus;
  } kCases[] = {
      {"plain GET", "GET /a HTTP/1.1\r\n" + kHost + "\r\n", ParseStatus::complete, 0},
      {"bare LF line ends", "GET /a HTTP/1.1\n" + std::string("Host: x\n\n"), ParseStatus::complete, 0},
      {"blank lines before", "\r\n\r\nGET /a HTTP/1.1\r\n" + kHost + "\r\n", ParseStatus::complete, 0},
      {"body by length", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nhello", ParseStatus::complete, 0},
      {"equal lengths", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello",
       ParseStatus::complete, 0},
      {"chunked",
       "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n",
       ParseStatus::complete, 0},
      {"100 header lines", "GET /a HTTP/1.1\r\n" + kHost + manyHeaders.substr(manyHeaders.find("X-2:")) + "\r\n",
       ParseStatus::complete, 0},
      {"101 header lines", "GET /a HTTP/1.1\r\n" + manyHeaders + "\r\n", ParseStatus::failed, 431},
      {"headers over 64 KiB", "GET /a HTTP/1.1\r\n" + kHost + "X: " + std::string(65536, 'a') + "\r\n\r\n",
       ParseStatus::failed, 431},
      {"request line over 8 KiB", "GET /" + std::string(8192, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n",
       ParseStatus::failed, 414},
      // "GET /" and " HTTP/1.1" around 8178 bytes make a line of exactly 8 KiB, whatever its end.
      {"request line of 8 KiB", "GET /" + std::string(8178, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n",
       ParseStatus::complete, 0},
      {"request line of 8 KiB, bare LF", "GET /" + std::string(8178, 'a') + " HTTP/1.1\nHost: x\n\n",
       ParseStatus::complete, 0},
      {"request line of 8 KiB and a byte", "GET /" + std::string(8179, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n",
       ParseStatus::failed, 414},
      {"request line of 8 KiB and a byte, bare LF", "GET /" + std::string(8179, 'a') + " HTTP/1.1\nHost: x\n\n",
       ParseStatus::failed, 414},
      {"declared body over 1 MiB", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 1000000000000\r\n\r\n",
       ParseStatus::failed, 413},
      {"declared body past 2^64", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999999\r\n\r\n",
       ParseStatus::failed, 413},
      {"chunk over 1 MiB", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n100001\r\n",
       ParseStatus::failed, 413},
      {"chunks adding up past 1 MiB",
       "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, 'a') +
           "\r\n80001\r\n",
       ParseStatus::failed, 413},
      {"huge chunk size", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
       ParseStatus::failed, 413},
      {"two lengths", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       ParseStatus::failed, 400},
      {"two lengths in one field", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 5, 6\r\n\r\nhello!",
       ParseStatus::failed, 400},
      {"length and chunked", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::failed, 400},
      {"chunked and length", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       ParseStatus::failed, 400},
      {"gzip coding", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n", ParseStatus::failed, 400},
      {"chunked then gzip", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked, gzip\r\n\r\n",
       ParseStatus::failed, 400},
      {"gzip then chunked", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       ParseStatus::failed, 501},
      {"chunked twice",
       "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseStatus::failed, 400},
      {"coding in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", ParseStatus::failed, 400},
      {"negative length", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n", ParseStatus::failed, 400},
      {"length with a sign", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: +5\r\n\r\nhello", ParseStatus::failed,
       400},
      {"hex length", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: 0x5\r\n\r\nhello", ParseStatus::failed, 400},
      {"empty length", "POST /a HTTP/1.1\r\n" + kHost + "Content-Length: \r\n\r\n", ParseStatus::failed, 400},
      {"chunk size not hex", "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       ParseStatus::failed, 400},
      {"chunk data too long",
       "POST /a HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", ParseStatus::failed,
       400},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", ParseStatus::failed, 400},
      {"two Hosts", "GET /a HTTP/1.1\r\n" + kHost + kHost + "\r\n", ParseStatus::failed, 400},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", ParseStatus::complete, 0},
      {"blank before colon", "GET /a HTTP/1.1\r\n" + kHost + "X-A : 1\r\n\r\n", ParseStatus::failed, 400},
      {"folded line", "GET /a HTTP/1.1\r\n" + kHost + "X-A: 1\r\n  2\r\n\r\n", ParseStatus::failed, 400},
      {"NUL in a value", "GET /a HTTP/1.1\r\n" + kHost + std::string("X-A: a\0b\r\n\r\n", 13), ParseStatus::failed,
       400},
      {"no version", "GET /a\r\n" + kHost + "\r\n", ParseStatus::failed, 400},
      {"two blanks", "GET  /a HTTP/1.1\r\n" + kHost + "\r\n", ParseStatus::failed, 400},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\n" + kHost + "\r\n", ParseStatus::failed, 505},
      {"unknown method", "BREW /pot HTTP/1.1\r\n" + kHost + "\r\n", ParseStatus::failed, 501},
      {"unknown expectation", "POST /a HTTP/1.1\r\n" + kHost + "Expect: tea\r\nContent-Length: 1\r\n\r\nx",
       ParseStatus::failed, 417},
  };
  for (const auto& c : kCases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome out = feed(c.request, piece);
      EXPECT_EQ(out.status, c.status) << out.parser.errorMessage;
      EXPECT_EQ(out.errorStatus, c.errorStatus) << out.parser.errorMessage;
      if (c.status == ParseStatus::complete) {
        EXPECT_EQ(out.left, 0u);
      }
    }
  }
}

TEST(ParseRequest, RefusesBeforeTheBodyArrives) {
  // The head alone decides: nothing of the body needs to be there.
  RequestParser parser;
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n";
  const ParseStep step = parseRequest(parser, head, {});
  EXPECT_EQ(step.status, ParseStatus::failed);
  EXPECT_EQ(parser.errorStatus, 413);
  EXPECT_EQ(parser.errorMessage, "request body is larger than 1 MiB");

  RequestParser exact;
  const std::string limit = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  EXPECT_EQ(parseRequest(exact, limit, {}).status, ParseStatus::needMore);
  EXPECT_TRUE(exact.headDone);
}

TEST(ParseRequest, LongLinesAreCutOffBeforeTheyEnd) {
  // 414 and 431 come as soon as the limit is passed, without the line's end.
  RequestParser line;
  EXPECT_EQ(parseRequest(line, "GET /" + std::string(9000, 'a'), {}).status, ParseStatus::failed);
  EXPECT_EQ(line.errorStatus, 414);
  RequestParser field;
  EXPECT_EQ(parseRequest(field, "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), {}).status, ParseStatus::failed);
  EXPECT_EQ(field.errorStatus, 431);
  // Smaller limits are honoured too.
  RequestParser small;
  ParseLimits limits;
  limits.maxHeaderLines = 2;
  EXPECT_EQ(parseRequest(small, "GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\n\r\n", limits).status,
            ParseStatus::failed);
  EXPECT_EQ(small.errorMessage, "more than 2 header lines");
}

TEST(ParseRequest, ReadsThePartsOfARequest) {
  RequestParser parser;
  const std::string input =
      "POST /api/x?project=a%20b&tag=c+d&tag=e&flag HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  ParseStep step = parseRequest(parser, input, {});
  EXPECT_EQ(step.status, ParseStatus::needMore);
  EXPECT_EQ(step.consumed, input.size());
  EXPECT_TRUE(parser.headDone);
  EXPECT_TRUE(parser.expectContinue);
  step = parseRequest(parser, "bodyGET / HTTP/1.1\r\n", {});
  EXPECT_EQ(step.status, ParseStatus::complete);
  EXPECT_EQ(step.consumed, 4u) << "the next request stays in the input";
  EXPECT_EQ(parser.request.method, "POST");
  EXPECT_EQ(parser.request.path, "/api/x");
  EXPECT_EQ(parser.request.body, "body");
  EXPECT_FALSE(parser.keepAlive);
  EXPECT_EQ(parser.request.query, (QueryParams{{"project", "a b"}, {"tag", "c d"}, {"tag", "e"}, {"flag", ""}}));
  ASSERT_NE(findHeader(parser.request, "content-length"), nullptr);
  EXPECT_EQ(*findHeader(parser.request, "content-length"), "4");
}

TEST(ParseRequest, KeepAliveByVersionAndConnection) {
  static const struct {
    const char* head;
    bool keepAlive;
  } kCases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    RequestParser parser;
    EXPECT_EQ(parseRequest(parser, c.head, {}).status, ParseStatus::complete);
    EXPECT_EQ(parser.keepAlive, c.keepAlive);
  }
}

TEST(SplitTarget, PathAndDecodedQuery) {
  static const struct {
    const char* target;
    const char* path;
    QueryParams query;
  } kCases[] = {
      {"/a/b", "/a/b", {}},
      {"/a?x=1&&y=%41%4a&z=%zz&w=%4", "/a", {{"x", "1"}, {"y", "AJ"}, {"z", "%zz"}, {"w", "%4"}}},
      {"/a%20b?q=a+b%2Bc", "/a%20b", {{"q", "a b+c"}}},
      {"http://host:8/p/q?x=1", "/p/q", {{"x", "1"}}},
      {"http://host", "/", {}},
      {"*", "*", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    std::string path;
    QueryParams query;
    splitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(AcceptsGzip, ListedWithoutQZero) {
  static const struct {
    const char* value;
    bool gzip;
  } kCases[] = {
      {"gzip", true},           {"deflate, gzip", true}, {"GZIP;q=0.5", true}, {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"br", false},           {"", false},          {"x-gzip", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(acceptsGzip(c.value), c.gzip);
  }
}

TEST(FormatAnswer, FramingHeadersAndBody) {
  Reply reply{405, R"({"success":false})", {{"Allow", "GET"}, {"Content-Length", "99"}, {"X-Bad", "a\r\nb"}}};
  const std::string plain = formatAnswer(reply, {});
  EXPECT_EQ(plain.rfind("HTTP/1.1 405 Method Not Allowed\r\nDate: ", 0), 0u) << plain;
  EXPECT_NE(plain.find("\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\r\nAllow: GET\r\n"), std::string::npos);
  EXPECT_EQ(plain.find("99"), std::string::npos) << "the transport frames the answer itself";
  EXPECT_EQ(plain.find("X-Bad"), std::string::npos) << "no header can split the answer";
  EXPECT_EQ(plain.find("Connection:"), std::string::npos);
  EXPECT_EQ(plain.substr(plain.size() - 21), "\r\n\r\n{\"success\":false}");

  AnswerFraming closing;
  closing.keepAlive = false;
  EXPECT_NE(formatAnswer(reply, closing).find("\r\nConnection: close\r\n"), std::string::npos);
  AnswerFraming open;  // a body that ends with the connection: no length
  open.keepAlive = false;
  open.open = true;
  const std::string openHead = formatAnswerHead(reply, open, EncodedBody{});
  EXPECT_EQ(openHead.find("Content-Length"), std::string::npos) << openHead;
  EXPECT_NE(openHead.find("\r\nConnection: close\r\n"), std::string::npos);
  AnswerFraming old;
  old.http10 = true;
  EXPECT_NE(formatAnswer(reply, old).find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  AnswerFraming head;
  head.headOnly = true;
  const std::string headOnly = formatAnswer(reply, head);
  EXPECT_NE(headOnly.find("Content-Length: 17\r\n"), std::string::npos);
  EXPECT_EQ(headOnly.substr(headOnly.size() - 4), "\r\n\r\n");

  AnswerFraming zipped;
  zipped.gzip = true;
  const std::string small = formatAnswer(reply, zipped);
  EXPECT_EQ(small.find("Content-Encoding"), std::string::npos) << "a short body goes as it is";
  EXPECT_NE(small.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
  Reply large = reply;
  large.body = R"({"success":false,"error":")" + std::string(kGzipMinBytes, 'e') + "\"}";
  const std::string gz = formatAnswer(large, zipped);
  EXPECT_NE(gz.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(testsupport::gunzip(gz.substr(gz.find("\r\n\r\n") + 4)), large.body);
  EXPECT_EQ(formatAnswer(Reply{204, "", {}, ""}, {}).find("Content-Length"), std::string::npos);
}

}  // namespace
}  // namespace service
