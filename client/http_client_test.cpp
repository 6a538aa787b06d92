// Tests of the HTTP client against real servers on 127.0.0.1 (and localhost as a second host).
#include "client/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace client {
namespace {

using testsupport::Answer;
using testsupport::Fault;
using testsupport::RecordedRequest;
using testsupport::TestServer;

constexpr char kKey[] = "sk-test-7f3a9c51";
const std::string kBody = R"({"arguments":{"content":"x"},"server":"s","tool":"tolv_remember"})";

// Every call in these tests ends within this limit unless a test sets a shorter one, so a
// fault that hangs the client cannot stall the suite for long.
HttpClientSettings testSettings(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  HttpClientSettings s;
  s.timeLimit = limit;
  return s;
}

struct Outcome {
  bool ok = false;
  bool requestError = false;
  long status = 0;
  std::string body;
  std::string err;
};

Outcome post(HttpClient& http, const std::string& url, const std::string& key = kKey, const std::string& body = kBody) {
  Outcome o;
  HttpResponse r;
  o.ok = http.post(url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}}, body, &r, &o.err,
                   &o.requestError);
  o.status = r.status;
  o.body = r.body;
  EXPECT_EQ(o.err.find(key), std::string::npos) << o.err;
  return o;
}

/// The header names of a request, lower-cased, with duplicates kept.
std::multiset<std::string> headerNames(const RecordedRequest& r) {
  std::multiset<std::string> names;
  for (const auto& [k, v] : r.headers) {
    std::string n = k;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.insert(n);
  }
  return names;
}

TEST(HttpClientRequest, SendsExactlyTheFixedHeadersAndTheBody) {
  TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http(testSettings());
  // The large body would make libcurl ask for 100-continue unless told not to.
  const std::string big = "{\"content\":\"" + std::string(2 << 20, 'a') + "\"}";
  for (const std::string& body : {kBody, big}) {
    SCOPED_TRACE(body.size());
    const Outcome o = post(http, server.baseURL() + "/api/v1/mcp/tools/call", kKey, body);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "{\"success\":true}");
    const RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/mcp/tools/call");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(headerNames(r), (std::multiset<std::string>{"accept-encoding", "authorization", "content-length",
                                                          "content-type", "host", "user-agent"}))
        << r.head;
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.header("User-Agent").rfind("tolv-seed/", 0), 0u) << r.header("User-Agent");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(r.body == body);
  }
}

TEST(HttpClientRequest, TargetIsTheAddressAsWritten) {
  static const struct {
    const char* suffix;
    const char* target;
  } kCases[] = {
      {"/api/v1/mcp/tools/call", "/api/v1/mcp/tools/call"},
      {"//tools/call", "//tools/call"},
      {"/a/../b/./tools/call", "/a/../b/./tools/call"},
      {"/p?x=1&y=%41/tools/call", "/p?x=1&y=%41/tools/call"},
      {"/p?x=%zz/tools/call", "/p?x=%zz/tools/call"},
      {"/p#frag/tools/call", "/p"},
      {"", "/"},
      {"/%7e/tools/call", "/%7e/tools/call"},
      {"/a b/\xc3\xa4", "/a%20b/%C3%A4"},
  };
  TestServer server;
  HttpClient http(testSettings());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suffix);
    const Outcome o = post(http, server.baseURL() + c.suffix);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(server.requests().back().target, c.target);
  }
}

TEST(HttpClientRequest, UserInformationInTheAddressIsNotSent) {
  TestServer server;
  HttpClient http(testSettings());
  const Outcome o = post(http, "http://ann:secret@127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_TRUE(o.ok) << o.err;
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.target, "/x");
  EXPECT_EQ(r.headerCount("Authorization"), 1);
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
}

TEST(HttpClientRequest, AddressesThatAreNeverSentTo) {
  TestServer server;
  const std::string p = std::to_string(server.port());
  const struct {
    std::string url;
    bool requestError;  // not a URL at all; otherwise a URL the client cannot send to
  } kCases[] = {
      {"http://127.0.0.1:" + p +
           "/a\x01"
           "b",
       true},
      {"http://127.0.0.1:" + p + "/a\r\nb", true},
      {"http://127.0.0.1:" + p + "/a\x7f", true},
      {"http://127.0.0.1:" + p + "/%zz", true},
      {"http://127.0.0.1:" + p + "/x%", true},
      {"http://127.0.0.1:" + p + "/x%4", true},
      {"http://127.0.0.1:" + p + "/x#%zz", true},
      {"http://127.0.0.1:" + p + "a/x", true},
      {"http://127.0.0.1:" + p + ":1/x", true},
      {"http://127.0.0.1 /x", true},
      {"http://exa{mple/x", true},
      {"http://exa%41mple/x", true},
      {"http://[::1/x", true},
      {"http://us er@127.0.0.1:" + p + "/x", true},
      {"://127.0.0.1:" + p + "/x", true},
      {"127.0.0.1:" + p + "/x", true},
      {"", false},
      {"/tools/call", false},
      {"tools/call", false},
      {"ftp://127.0.0.1:" + p + "/x", false},
      {"file:///etc/passwd", false},
      {"https:///127.0.0.1:" + p + "/x", false},
      {"http://", false},
      {"http:127.0.0.1", false},
      {"localhost:" + p + "/x", false},
  };
  HttpClient http(testSettings());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const Outcome o = post(http, c.url + "/tools/call");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.requestError, c.requestError) << o.err;
    EXPECT_FALSE(o.err.empty());
  }
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HttpClientRequest, HeaderValueWithControlByteIsRefusedBeforeSending) {
  TestServer server;
  HttpClient http(testSettings());
  for (const std::string& key : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\x7f"),
                                 std::string("a\x01"), std::string("a\0b", 3)}) {
    const Outcome o = post(http, server.baseURL() + "/tools/call", key);
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.requestError);
    EXPECT_NE(o.err.find("Authorization"), std::string::npos) << o.err;
  }
  EXPECT_EQ(server.connectionCount(), 0);
  // A tab is allowed in a header value.
  const Outcome o = post(http, server.baseURL() + "/tools/call", "a\tb");
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer a\tb");
}

TEST(HttpClientConnection, ManyCallsShareOneConnection) {
  TestServer server;
  HttpClient http(testSettings());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post(http, server.baseURL() + "/tools/call").ok);
  EXPECT_EQ(server.connectionCount(), 1);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpClientConnection, ConnectionClosedWhileIdleIsReplaced) {
  TestServer server;
  HttpClient http(testSettings());
  Answer closing;
  closing.closeAfter = true;
  server.enqueue(closing);
  ASSERT_TRUE(post(http, server.baseURL() + "/tools/call").ok);
  // The server closes right after its answer; the connection is idle-closed once that close
  // has reached the client, which a slow (sanitized) server thread may delay.
  ASSERT_TRUE(server.waitForClosedConnections(1, std::chrono::seconds(10)));
  const Outcome o = post(http, server.baseURL() + "/tools/call");
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(server.requests().at(1).connection, 2);
}

TEST(HttpClientConnection, RequestOnADeadReusedConnectionIsNotResent) {
  for (const Fault fault : {Fault::closeBeforeAnswer, Fault::resetAfterRequest}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TestServer server;
    HttpClient http(testSettings());
    ASSERT_TRUE(post(http, server.baseURL() + "/tools/call").ok);
    Answer broken;
    broken.fault = fault;
    server.enqueue(broken);
    const Outcome o = post(http, server.baseURL() + "/tools/call");
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.requestError);
    EXPECT_EQ(server.requests().size(), 2u);
    // The next call opens a fresh connection.
    ASSERT_TRUE(post(http, server.baseURL() + "/tools/call").ok);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_GT(reqs[2].connection, 1);
  }
}

TEST(HttpClientAnswer, BodyIsKeptUpToWhereItBroke) {
  const std::string complete = "{\"success\":true}";
  const std::string padded = complete + std::string(40, ' ');
  static const struct {
    const char* name;
    Fault fault;
    bool gzip;
    int partialBytes;
  } kCases[] = {
      {"plain", Fault::none, false, -1},
      {"gzip", Fault::none, true, -1},
      {"close mid-body", Fault::closeMidBody, false, 16},
      {"close before body", Fault::closeMidBody, false, 0},
      {"corrupt gzip", Fault::corruptGzip, true, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    HttpClient http(testSettings());
    Answer a;
    a.body = c.fault == Fault::none ? complete : padded;
    a.gzip = c.gzip;
    a.fault = c.fault;
    a.partialBytes = c.partialBytes;
    server.enqueue(a);
    const Outcome o = post(http, server.baseURL() + "/tools/call");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, c.partialBytes == 0 ? "" : complete);
  }
}

TEST(HttpClientAnswer, OnlyAGzipBodyIsDecoded) {
  using testsupport::Coding;
  using testsupport::compress;
  const std::string json = "{\"success\":true}";
  const std::string gzipped = compress(json, Coding::gzip);
  const std::string zlibbed = compress(json, Coding::zlib);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Headers headers;
    std::string sent;
    std::string want;
  } kCases[] = {
      {"gzip", {{"Content-Encoding", "gzip"}}, gzipped, json},
      {"gzip in capitals", {{"Content-Encoding", "GZIP"}}, gzipped, json},
      {"x-gzip", {{"Content-Encoding", "X-Gzip"}}, gzipped, json},
      {"gzip between blanks", {{"Content-Encoding", "\tgzip "}}, gzipped, json},
      {"no encoding, gzip bytes", {}, gzipped, gzipped},
      {"br", {{"Content-Encoding", "br"}}, "upstream down", "upstream down"},
      {"br with bytes that are not brotli", {{"Content-Encoding", "br"}}, gzipped, gzipped},
      {"deflate with a zlib stream", {{"Content-Encoding", "deflate"}}, zlibbed, zlibbed},
      {"deflate with a plain body", {{"Content-Encoding", "deflate"}}, json, json},
      {"deflate with raw deflate data",
       {{"Content-Encoding", "deflate"}},
       compress(json, Coding::rawDeflate),
       compress(json, Coding::rawDeflate)},
      {"zstd", {{"Content-Encoding", "zstd"}}, json, json},
      {"an encoding nobody knows", {{"Content-Encoding", "x-tolv-unknown"}}, json, json},
      {"identity", {{"Content-Encoding", "identity"}}, json, json},
      {"empty", {{"Content-Encoding", ""}}, json, json},
      {"gzip then br", {{"Content-Encoding", "gzip, br"}}, gzipped, gzipped},
      {"br then gzip", {{"Content-Encoding", "br, gzip"}}, gzipped, gzipped},
      {"gzip twice in one line", {{"Content-Encoding", "gzip, gzip"}}, gzipped, gzipped},
      {"gzip in two lines", {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}}, gzipped, gzipped},
      {"gzip and identity in two lines",
       {{"Content-Encoding", "gzip"}, {"Content-Encoding", "identity"}},
       gzipped,
       gzipped},
      {"gzip six times", {{"Content-Encoding", "gzip, gzip, gzip, gzip, gzip, gzip"}}, gzipped, gzipped},
      {"gzip with a parameter", {{"Content-Encoding", "gzip;q=1"}}, gzipped, gzipped},
      {"gzip as a transfer coding name", {{"Content-Encoding", "gzip2"}}, gzipped, gzipped},
  };
  TestServer server;
  HttpClient http(testSettings());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const int status : {200, 500}) {
      Answer a;
      a.status = status;
      a.headers = c.headers;
      a.body = c.sent;
      server.enqueue(a);
      const Outcome o = post(http, server.baseURL() + "/tools/call");
      ASSERT_TRUE(o.ok) << o.err;
      EXPECT_EQ(o.status, status);
      EXPECT_TRUE(o.body == c.want) << testing::PrintToString(o.body);
      EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
    }
  }
  // Every answer was read to its end, so one connection carried them all.
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(HttpClientAnswer, GzipBodyOfSeveralMembersIsDecodedWhole) {
  using testsupport::Coding;
  using testsupport::compress;
  const std::string big(3 << 20, 'x');  // each member inflates to far more than one buffer
  const struct {
    const char* name;
    std::string sent;
    std::string want;
    bool trickle;  // one byte per write, so every member boundary falls between two reads
  } kCases[] = {
      {"one member", compress("{\"success\":true}", Coding::gzip), "{\"success\":true}", false},
      {"two members", compress("{\"success\":", Coding::gzip) + compress("true}", Coding::gzip), "{\"success\":true}",
       false},
      {"three members, one of them empty",
       compress("{\"success\"", Coding::gzip) + compress("", Coding::gzip) + compress(":true}", Coding::gzip),
       "{\"success\":true}", false},
      {"two members, a byte at a time", compress("{\"success\":", Coding::gzip) + compress("true}", Coding::gzip),
       "{\"success\":true}", true},
      {"three large members", compress(big, Coding::gzip) + compress("-", Coding::gzip) + compress(big, Coding::gzip),
       big + "-" + big, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    HttpClient http(testSettings());
    Answer a;
    a.headers = {{"Content-Encoding", "gzip"}};
    a.body = c.sent;
    if (c.trickle) a.fault = Fault::trickle;
    server.enqueue(a);
    const Outcome o = post(http, server.baseURL() + "/tools/call");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body.size(), c.want.size());
    EXPECT_TRUE(o.body == c.want);
    // A whole body leaves the connection open for the next call.
    ASSERT_TRUE(post(http, server.baseURL() + "/tools/call").ok);
    EXPECT_EQ(server.connectionCount(), 1);
  }
}

TEST(HttpClientAnswer, GzipBodyThatStopsBeingGzip) {
  using testsupport::Coding;
  using testsupport::compress;
  // What follows the last complete member is not a member: the body is corrupt from there on,
  // as with any corrupt gzip data, and the bytes decoded until then are the body.
  const std::string first = compress("{\"success\":", Coding::gzip);
  const std::string second = compress("true}", Coding::gzip);
  const struct {
    const char* name;
    std::string sent;
    std::string want;
  } kCases[] = {
      {"text after a member", first + "garbage", "{\"success\":"},
      {"zero bytes after a member", first + std::string(16, '\0'), "{\"success\":"},
      {"a gzip magic number and nothing more", first + "\x1f\x8b", "{\"success\":"},
      {"only the header of a second member", first + second.substr(0, 10), "{\"success\":"},
      {"a second member without its trailer", first + second.substr(0, second.size() - 8), "{\"success\":true}"},
      {"a second member with a wrong checksum", first + second.substr(0, second.size() - 8) + std::string(8, '\x55'),
       "{\"success\":true}"},
      {"a member, then text, then a member", first + "garbage" + second, "{\"success\":"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    HttpClient http(testSettings());
    Answer a;
    a.headers = {{"Content-Encoding", "gzip"}};
    a.body = c.sent;
    server.enqueue(a);
    const Outcome o = post(http, server.baseURL() + "/tools/call");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, c.want);
    ASSERT_TRUE(post(http, server.baseURL() + "/tools/call").ok);
  }
}

TEST(HttpClientAnswer, NoAnswerBeforeTheHeadersEndedIsAFailure) {
  TestServer server;
  HttpClient http(testSettings());
  Answer a;
  a.fault = Fault::closeBeforeAnswer;
  server.enqueue(a);
  const Outcome o = post(http, server.baseURL() + "/tools/call");
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.requestError);

  const testsupport::ClosedPort closed;
  const Outcome refused = post(http, closed.baseURL() + "/tools/call");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.requestError);
}

TEST(HttpClientTimeLimit, CoversEveryPhaseOfTheExchange) {
  using namespace std::chrono_literals;
  const std::string complete = "{\"success\":true}";
  Answer stallHeaders;
  stallHeaders.fault = Fault::stallBeforeHeaders;
  stallHeaders.stallMs = 5000;
  Answer trickle;
  trickle.fault = Fault::trickle;
  trickle.stallMs = 100;  // the status line and headers alone take seconds
  Answer stallBody;
  stallBody.body = complete + "   ";
  stallBody.fault = Fault::stallInBody;
  stallBody.partialBytes = static_cast<int>(complete.size());
  stallBody.stallMs = 5000;
  Answer stallBodyEarly = stallBody;
  stallBodyEarly.partialBytes = 5;
  static const struct {
    const char* name;
    const Answer* answer;
    bool ok;
    const char* body;
  } kCases[] = {
      {"stall before headers", &stallHeaders, false, ""},
      {"trickled headers", &trickle, false, ""},
      {"stall in body", &stallBody, true, "{\"success\":true}"},
      {"stall early in body", &stallBodyEarly, true, "{\"suc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    HttpClient http(testSettings(800ms));
    server.enqueue(*c.answer);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = post(http, server.baseURL() + "/tools/call");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(o.ok, c.ok) << o.err;
    EXPECT_FALSE(o.requestError);
    EXPECT_EQ(o.body, c.body);
  }
}

TEST(HttpClientTimeLimit, OneBudgetForAllRedirectHops) {
  using namespace std::chrono_literals;
  TestServer server;
  // Each hop takes 500 ms: the first fits the 800 ms budget, the second does not.
  server.setHandler([](const RecordedRequest& r) {
    Answer a;
    a.fault = Fault::stallBeforeHeaders;
    a.stallMs = 500;
    if (r.target == "/start") {
      a.status = 307;
      a.headers = {{"Location", "/next"}};
    }
    return a;
  });
  HttpClient http(testSettings(800ms));
  const Outcome o = post(http, server.baseURL() + "/start");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClientRedirect, MethodBodyAndHeadersOfTheNextHop) {
  static const struct {
    int status;
    const char* method;
  } kCases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    TestServer server;
    const int status = c.status;
    server.setHandler([status](const RecordedRequest& r) {
      Answer a;
      if (r.target == "/start") {
        a.status = status;
        a.headers = {{"Location", "/next?q=1#part"}};
        a.body = "moved";
      }
      return a;
    });
    HttpClient http(testSettings());
    const std::string p = std::to_string(server.port());
    const Outcome o = post(http, "http://ann:pw@127.0.0.1:" + p + "/start#frag");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "{\"success\":true}");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const RecordedRequest& hop = reqs[1];
    EXPECT_EQ(hop.method, c.method);
    EXPECT_EQ(hop.target, "/next?q=1");
    EXPECT_EQ(hop.header("Referer"), "http://127.0.0.1:" + p + "/start");
    EXPECT_EQ(hop.header("Content-Type"), "application/json");
    EXPECT_EQ(hop.header("Authorization"), std::string("Bearer ") + kKey);
    std::multiset<std::string> want = {"accept-encoding", "authorization", "content-type", "host",
                                       "referer",         "user-agent"};
    if (std::string(c.method) == "POST") {
      want.insert("content-length");
      EXPECT_TRUE(hop.body == kBody);
    } else {
      EXPECT_EQ(hop.body, "");
    }
    EXPECT_EQ(headerNames(hop), want) << hop.head;
  }
}

TEST(HttpClientRedirect, RelativeLocationsResolveAgainstTheRequest) {
  static const struct {
    const char* path;  // of the first request
    const char* location;
    const char* target;  // of the next hop
  } kCases[] = {
      // Only a fragment: the address of the request itself, its query included.
      {"/a/b/tools/call", "#x", "/a/b/tools/call"},
      {"/a/b/tools/call", "#", "/a/b/tools/call"},
      {"/a/b/tools/call?q=1", "#x", "/a/b/tools/call?q=1"},
      {"/a/b/tools/call?q=1", "#", "/a/b/tools/call?q=1"},
      {"/a/b/tools/call?", "#x", "/a/b/tools/call?"},
      {"/", "#top", "/"},
      // Every other relative form.
      {"/a/b/tools/call", "next", "/a/b/tools/next"},
      {"/a/b/tools/call", "next#x", "/a/b/tools/next"},
      {"/a/b/tools/call", "./", "/a/b/tools/"},
      {"/a/b/tools/call", "../c", "/a/b/c"},
      {"/a/b/tools/call", "../../../../c", "/c"},
      {"/a/b/tools/call", "/abs?z=9", "/abs?z=9"},
      {"/a/b/tools/call?q=1", "?r=2", "/a/b/tools/call?r=2"},
      {"/a/b/tools/call?q=1", "?r=2#x", "/a/b/tools/call?r=2"},
      {"/a/b/tools/call?q=1", "next?r=2", "/a/b/tools/next?r=2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.location);
    TestServer server;
    Answer moved;
    moved.status = 307;
    moved.headers = {{"Location", c.location}};
    server.enqueue(moved);
    HttpClient http(testSettings());
    const Outcome o = post(http, server.baseURL() + c.path);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, 200);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.target);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].header("Referer"), server.baseURL() + c.path);
    EXPECT_EQ(reqs[1].header("Authorization"), std::string("Bearer ") + kKey);
  }
  // A network-path reference keeps the scheme and takes the host and path it names.
  TestServer other;
  TestServer first;
  Answer moved;
  moved.status = 302;
  moved.headers = {{"Location", "//localhost:" + std::to_string(other.port()) + "/x?y#z"}};
  first.enqueue(moved);
  HttpClient http(testSettings());
  ASSERT_TRUE(post(http, first.baseURL() + "/a/b").ok);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/x?y");
  EXPECT_EQ(other.requests()[0].method, "GET");
}

TEST(HttpClientRedirect, AnswersThatAreNotFollowed) {
  static const struct {
    int status;
    const char* location;  // nullptr: no Location header
  } kCases[] = {{300, "/next"}, {304, "/next"}, {305, "/next"}, {302, nullptr}, {307, nullptr}, {302, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    TestServer server;
    Answer a;
    a.status = c.status;
    a.body = "redirect body";
    if (c.location != nullptr) a.headers = {{"Location", c.location}};
    server.enqueue(a);
    HttpClient http(testSettings());
    const Outcome o = post(http, server.baseURL() + "/start");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.status == 304 ? "" : "redirect body");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpClientRedirect, AuthorizationStaysDroppedAfterAnotherHost) {
  TestServer a;
  TestServer b;
  const std::string pa = std::to_string(a.port());
  const std::string pb = std::to_string(b.port());
  // 127.0.0.1:A -> 127.0.0.1:B (same host) -> localhost:A (another host, with user
  // information that must not turn into Basic credentials) -> 127.0.0.1:A -> answer.
  a.setHandler([&](const RecordedRequest& r) {
    Answer x;
    if (r.target == "/1") {
      x.status = 302;
      x.headers = {{"Location", "http://127.0.0.1:" + pb + "/2"}};
    } else if (r.target == "/3") {
      x.status = 308;
      x.headers = {{"Location", "http://127.0.0.1:" + pa + "/4"}};
    }
    return x;
  });
  b.setHandler([&](const RecordedRequest&) {
    Answer x;
    x.status = 307;
    x.headers = {{"Location", "http://ann:pw@localhost:" + pa + "/3"}};
    return x;
  });
  HttpClient http(testSettings());
  const Outcome o = post(http, a.baseURL() + "/1");
  ASSERT_TRUE(o.ok) << o.err;
  const auto ra = a.requests();
  const auto rb = b.requests();
  ASSERT_EQ(ra.size(), 3u);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(ra[0].headerCount("Authorization"), 1);
  EXPECT_EQ(rb[0].headerCount("Authorization"), 1);
  EXPECT_EQ(ra[1].target, "/3");
  EXPECT_EQ(ra[1].headerCount("Authorization"), 0) << ra[1].head;
  EXPECT_EQ(ra[2].target, "/4");
  EXPECT_EQ(ra[2].headerCount("Authorization"), 0) << ra[2].head;
  EXPECT_EQ(ra[1].header("Referer"), "http://127.0.0.1:" + pb + "/2");
  EXPECT_EQ(ra[2].header("Referer"), "http://localhost:" + pa + "/3");
  EXPECT_EQ(ra[2].method, "POST");
}

TEST(HttpClientRedirect, TheTenthRedirectInARowFails) {
  for (const int redirects : {9, 10}) {
    SCOPED_TRACE(redirects);
    TestServer server;
    std::atomic<int> seen{0};
    server.setHandler([&](const RecordedRequest&) {
      Answer a;
      if (++seen <= redirects) {
        a.status = 302;
        a.headers = {{"Location", "/again"}};
      }
      return a;
    });
    HttpClient http(testSettings());
    const Outcome o = post(http, server.baseURL() + "/start");
    EXPECT_EQ(o.ok, redirects == 9) << o.err;
    EXPECT_FALSE(o.requestError);
    EXPECT_EQ(server.requests().size(), 10u);
  }
}

TEST(HttpClientRedirect, LocationsThatCannotBeFollowed) {
  TestServer server;
  const std::string p = std::to_string(server.port());
  for (const std::string& location : {"ftp://127.0.0.1:" + p + "/x", std::string("file:///etc/passwd"),
                                      std::string("mailto:ann"), "http://exa{mple:" + p + "/x"}) {
    SCOPED_TRACE(location);
    TestServer first;
    Answer a;
    a.status = 302;
    a.headers = {{"Location", location}};
    first.enqueue(a);
    HttpClient http(testSettings());
    const Outcome o = post(http, first.baseURL() + "/start");
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.requestError);
    EXPECT_EQ(first.requests().size(), 1u);
  }
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HttpClientProxy, ProxyVariablesOfTheEnvironmentAreIgnored) {
  TestServer proxy;
  TestServer server;
  static const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* v : kVars) setenv(v, proxy.baseURL().c_str(), 1);
  HttpClient http(testSettings());
  const Outcome o = post(http, server.baseURL() + "/tools/call");
  for (const char* v : kVars) unsetenv(v);
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.connectionCount(), 0);
}

class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    certs_ = new testsupport::TestCertificates();
    std::string err;
    if (!testsupport::makeTestCertificates(dir_->path(), certs_, &err)) certError_ = new std::string(err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete certs_;
    delete certError_;
    dir_ = nullptr;
    certs_ = nullptr;
    certError_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(certError_, nullptr) << *certError_; }

  static HttpClientSettings trusting() {
    HttpClientSettings s = testSettings();
    s.caFile = certs_->caFile;
    return s;
  }

  static testsupport::TempDir* dir_;
  static testsupport::TestCertificates* certs_;
  static std::string* certError_;
};

testsupport::TempDir* HttpClientTls::dir_ = nullptr;
testsupport::TestCertificates* HttpClientTls::certs_ = nullptr;
std::string* HttpClientTls::certError_ = nullptr;

TEST_F(HttpClientTls, CertificateTheSystemDoesNotTrustFails) {
  TestServer server(certs_->server);
  ASSERT_TRUE(server.ok()) << server.error();
  HttpClient http(testSettings());
  const Outcome o = post(http, server.baseURL("localhost") + "/tools/call");
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.requestError);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTls, TrustedCertificateCarriesHttp11OverOneConnection) {
  TestServer server(certs_->server);
  HttpClient http(trusting());
  for (int i = 0; i < 3; ++i) {
    const Outcome o = post(http, server.baseURL("localhost") + "/tools/call");
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.body, "{\"success\":true}");
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  EXPECT_EQ(reqs[0].alpn, "");  // no application protocol offered, so no HTTP/2
  EXPECT_EQ(reqs[0].header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(HttpClientTls, HostNameNotInTheCertificateFails) {
  TestServer server(certs_->server);
  HttpClient http(trusting());
  const Outcome o = post(http, server.baseURL("127.0.0.1") + "/tools/call");
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.requestError);
  EXPECT_TRUE(server.requests().empty());
}

// SSL_CERT_FILE and SSL_CERT_DIR name the system's trust store, as they do for OpenSSL: a team
// on a private CA points them at it; empty ones are as unset, and another CA's file trusts
// nothing of this server's.
TEST_F(HttpClientTls, SslCertFileAndDirNameTheSystemsTrustStore) {
  TestServer server(certs_->server);
  ASSERT_TRUE(server.ok()) << server.error();
  // The CA in a folder of hashed names, as OpenSSL looks a CA up there.
  const std::string openssl = testsupport::opensslCommand();
  if (openssl.empty()) GTEST_SKIP() << "no openssl command";
  const testsupport::RunResult hash =
      testsupport::runBinary(openssl, {"x509", "-hash", "-noout", "-in", certs_->caFile});
  ASSERT_EQ(hash.exitStatus, 0) << hash.err;
  testsupport::TempDir folder;
  std::error_code copied;
  std::filesystem::copy_file(certs_->caFile, folder.path() + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0",
                             copied);
  ASSERT_FALSE(copied) << copied.message();
  testsupport::TempDir otherDir;
  testsupport::TestCertificates other;
  std::string err;
  ASSERT_TRUE(testsupport::makeTestCertificates(otherDir.path(), &other, &err)) << err;

  const std::string ca = certs_->caFile;
  const std::string hashed = folder.path();
  const std::string otherCa = other.caFile;
  static const std::string kUnset = "(unset)";
  const struct {
    const char* name;
    std::string file;
    std::string dir;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE names the CA", ca, kUnset, true},
      {"SSL_CERT_DIR holds the CA", kUnset, hashed, true},
      {"both empty: the system's own store", "", "", false},
      {"SSL_CERT_FILE names another CA", otherCa, kUnset, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != kUnset) setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    if (c.dir != kUnset) setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    HttpClient http(testSettings());
    const Outcome o = post(http, server.baseURL("localhost") + "/tools/call");
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(o.ok, c.trusted) << o.err;
    EXPECT_FALSE(o.requestError);
  }
  EXPECT_EQ(server.requests().size(), 2u) << "only the trusted calls reached it";
}

TEST_F(HttpClientTls, RedirectFromHttpsToHttpCarriesNoReferer) {
  TestServer secure(certs_->server);
  TestServer plain;
  Answer a;
  a.status = 307;
  a.headers = {{"Location", plain.baseURL() + "/next"}};
  secure.enqueue(a);
  HttpClient http(trusting());
  const Outcome o = post(http, secure.baseURL("localhost") + "/start");
  ASSERT_TRUE(o.ok) << o.err;
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].headerCount("Referer"), 0);
  EXPECT_EQ(plain.requests()[0].headerCount("Authorization"), 0);  // localhost -> 127.0.0.1
}

}  // namespace
}  // namespace client
