// Tests of the remember call: the request it sends and the classification of every answer.
#include "client/remember.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "tests/support/test_server.h"

namespace client {
namespace {

using ServerAnswer = testsupport::Answer;
using testsupport::Fault;
using testsupport::RecordedRequest;
using testsupport::TestServer;

constexpr char kKey[] = "sk-live-SECRET-4711";

HttpClientSettings limit(std::chrono::milliseconds ms) {
  HttpClientSettings s;
  s.timeLimit = ms;
  return s;
}

RememberResult remember(HttpClient& http, const RememberConfig& config, double confidence = 0.8) {
  return callTolvRemember(http, config, "Deploy steps\n\nRun it.", "decision", {"source:memory", "project:shop"},
                          "shop", confidence);
}

TEST(CallTolvRemember, PostsTheRequestDocumentToToolsCall) {
  static const struct {
    const char* apiPath;
    const char* project;
    double confidence;
    const char* target;
    const char* body;
  } kCases[] = {
      {"/api/v1/mcp", "shop", 0.8, "/api/v1/mcp/tools/call",
       R"({"arguments":{"confidence":0.8,"content":"Deploy \u003cnow\u003e \u0026 go\n\tok","project":"shop",)"
       R"("tags":["source:memory","project:shop","release notes"],"type":"decision"},"server":"tolvane",)"
       R"("tool":"tolv_remember"})"},
      {"/api/", "unknown", 0.6, "/api//tools/call",
       R"({"arguments":{"confidence":0.6,"content":"Deploy \u003cnow\u003e \u0026 go\n\tok",)"
       R"("tags":["source:memory","project:shop","release notes"],"type":"decision"},"server":"tolvane",)"
       R"("tool":"tolv_remember"})"},
  };
  TestServer server;
  HttpClient http(limit(std::chrono::seconds(10)));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.apiPath);
    const RememberConfig config{server.baseURL() + c.apiPath, kKey, "tolvane"};
    const RememberResult r = callTolvRemember(http, config, "Deploy <now> & go\n\tok", "decision",
                                              {"source:memory", "project:shop", "release notes"}, c.project,
                                              c.confidence);
    EXPECT_EQ(r, std::nullopt) << *r;
    const RecordedRequest req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(req.body, c.body);
  }
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(CallTolvRemember, ClassifiesEveryAnswer) {
  static const struct {
    int status;
    const char* body;
    bool gzip;
    const char* want;  // nullptr: success
    bool prefixOnly;   // the reader's own description follows the prefix
  } kCases[] = {
      {200, R"({"success":true})", false, nullptr, false},
      {200, R"({"Success":true})", false, nullptr, false},
      {200, R"({"success":true,"error":"ignored"})", false, nullptr, false},
      {200, R"({"success":true,"error":null})", false, nullptr, false},
      {200, " {\"success\":true}\n", false, nullptr, false},
      {200, R"({"success":false,"error":"quota exceeded"})", false, "API: quota exceeded", false},
      {200, R"({"success":false})", false, "API: ", false},
      {200, "{}", false, "API: ", false},
      {200, "null", false, "API: ", false},
      {200, R"({"success":"true"})", false, "decode: ", true},
      {200, R"({"success":true,"error":1})", false, "decode: ", true},
      {200, "", false, "decode: ", true},
      {200, "<html><body>ok</body></html>", false, "decode: ", true},
      {200, R"({"success":true}{})", false, "decode: ", true},
      {201, R"({"success":true})", false, R"(HTTP 201: {"success":true})", false},
      {204, "", false, "HTTP 204: ", false},
      {500, "", false, "HTTP 500: ", false},
      {502, "<html>\r\n<head><title>502 Bad Gateway</title></head>\n\n<body> \u2014 </body>\n</html>\n", false,
       "HTTP 502: <html>\r\n<head><title>502 Bad Gateway</title></head>\n\n<body> \u2014 </body>\n</html>\n", false},
      {302, "moved", false, "HTTP 302: moved", false},
      {200, R"({"success":true})", true, nullptr, false},
      {200, R"({"success":false,"error":"zipped"})", true, "API: zipped", false},
      {503, "busy\n", true, "HTTP 503: busy\n", false},
  };
  TestServer server;
  HttpClient http(limit(std::chrono::seconds(10)));
  const RememberConfig config{server.baseURL(), kKey, "tolvane"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body << (c.gzip ? " gzip" : ""));
    ServerAnswer a;
    a.status = c.status;
    a.body = c.body;
    a.gzip = c.gzip;
    server.enqueue(a);
    const RememberResult r = remember(http, config);
    if (c.want == nullptr) {
      EXPECT_EQ(r, std::nullopt) << *r;
    } else if (c.prefixOnly) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->rfind(c.want, 0), 0u) << *r;
      EXPECT_GT(r->size(), std::string_view(c.want).size()) << *r;
    } else {
      EXPECT_EQ(r, std::optional<std::string>(c.want));
    }
  }
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(CallTolvRemember, AnswersInOtherEncodingsAreReadAsSent) {
  using testsupport::Coding;
  static const struct {
    int status;
    const char* encoding;
    const char* body;
    bool compressGzip;  // send the body as one gzip member
    const char* want;   // nullptr: success
  } kCases[] = {
      {500, "br", "upstream down", false, "HTTP 500: upstream down"},
      {200, "deflate", R"({"success":true})", false, nullptr},
      {200, "x-no-such-coding", R"({"success":false,"error":"as sent"})", false, "API: as sent"},
      {200, "x-gzip", R"({"success":false,"error":"zipped"})", true, "API: zipped"},
  };
  TestServer server;
  HttpClient http(limit(std::chrono::seconds(10)));
  const RememberConfig config{server.baseURL(), kKey, "tolvane"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoding);
    ServerAnswer a;
    a.status = c.status;
    a.headers = {{"Content-Encoding", c.encoding}};
    a.body = c.compressGzip ? testsupport::compress(c.body, Coding::gzip) : c.body;
    server.enqueue(a);
    const RememberResult r = remember(http, config);
    if (c.want == nullptr) {
      EXPECT_EQ(r, std::nullopt) << *r;
    } else {
      EXPECT_EQ(r, std::optional<std::string>(c.want));
    }
  }
}

TEST(CallTolvRemember, StalledBodyIsDecodedWhenTheTimeLimitEnds) {
  const std::string complete = R"({"success":true})";
  static const struct {
    int partialBytes;
    const char* want;  // nullptr: success
  } kCases[] = {{16, nullptr}, {5, "decode: "}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.partialBytes);
    TestServer server;
    HttpClient http(limit(std::chrono::milliseconds(500)));
    ServerAnswer a;
    a.body = complete + "    ";
    a.fault = Fault::stallInBody;
    a.partialBytes = c.partialBytes;
    a.stallMs = 5000;
    server.enqueue(a);
    const RememberResult r = remember(http, {server.baseURL(), kKey, "tolvane"});
    if (c.want == nullptr) {
      EXPECT_EQ(r, std::nullopt) << *r;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->rfind(c.want, 0), 0u) << *r;
    }
  }
}

TEST(CallTolvRemember, EveryFailureFormLeavesTheKeyOut) {
  const testsupport::ClosedPort dead;
  const std::string deadURL = dead.baseURL();

  ServerAnswer none;
  ServerAnswer closes;
  closes.fault = Fault::closeBeforeAnswer;
  ServerAnswer stalls;
  stalls.fault = Fault::stallBeforeHeaders;
  stalls.stallMs = 5000;
  ServerAnswer error500;
  error500.status = 500;
  error500.body = "no";
  ServerAnswer garbled;
  garbled.body = "{";
  ServerAnswer refused;
  refused.body = R"({"success":false,"error":"nope"})";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  const struct {
    const char* name;
    std::string api;  // "BASE" stands for the server's address
    std::string keySuffix;
    double confidence;
    const ServerAnswer* answer;  // nullptr: a redirect loop
    const char* prefix;
    bool sent;  // whether a request reaches the server
  } kCases[] = {
      {"not finite", "BASE", "", nan, &none, "marshal: ", false},
      {"infinite", "BASE", "", inf, &none, "marshal: ", false},
      {"bad escape", "BASE/%zz", "", 0.8, &none, "request: ", false},
      {"control character", "BASE/a\tb", "", 0.8, &none, "request: ", false},
      {"empty address", "", "", 0.8, &none, "http: ", false},
      {"other scheme", "ftp://127.0.0.1:1", "", 0.8, &none, "http: ", false},
      {"line break in the key", "BASE", "\r\nX-Injected: 1", 0.8, &none, "http: ", false},
      {"connection refused", deadURL, "", 0.8, &none, "http: ", false},
      {"closed before answer", "BASE", "", 0.8, &closes, "http: ", true},
      {"time limit", "BASE", "", 0.8, &stalls, "http: ", true},
      {"redirect loop", "BASE", "", 0.8, nullptr, "http: ", true},
      {"status", "BASE", "", 0.8, &error500, "HTTP 500: no", true},
      {"body", "BASE", "", 0.8, &garbled, "decode: ", true},
      {"service", "BASE", "", 0.8, &refused, "API: nope", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    if (c.answer != nullptr) {
      server.enqueue(*c.answer);
    } else {
      server.setHandler([](const RecordedRequest&) {
        ServerAnswer a;
        a.status = 307;
        a.headers = {{"Location", "/again"}};
        return a;
      });
    }
    std::string api = c.api;
    if (api.rfind("BASE", 0) == 0) api = server.baseURL() + api.substr(4);
    HttpClient http(limit(std::chrono::milliseconds(1000)));
    const RememberResult r = remember(http, {api, kKey + c.keySuffix, "tolvane"}, c.confidence);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rfind(c.prefix, 0), 0u) << *r;
    EXPECT_EQ(r->find(kKey), std::string::npos) << *r;
    EXPECT_EQ(server.requests().empty(), !c.sent);
  }
}

}  // namespace
}  // namespace client
