// Tests of the router: which handler answers which method and path, and that every answer is
// JSON; then the routes served over a real socket on 127.0.0.1.
#include "service/rest/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/http/loopback_server.h"
#include "tests/support/raw_client.h"

namespace service {
namespace {

using nlohmann::json;

constexpr const char* kKey = "k3y-route-test";

std::string rememberBody(const std::string& project) {
  return json{{"server", "dunmere-agent"},
              {"tool", "tolv_remember"},
              {"arguments",
               {{"content", "Deploy steps\n\nRun it."},
                {"type", "observation"},
                {"tags", {"source:memory", "project:" + project}},
                {"confidence", 0.8},
                {"project", project}}}}
      .dump();
}

HttpRequest makeRequest(const std::string& method, const std::string& target, const std::string& key = "",
                        const std::string& body = "") {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) request.query.emplace("project", "shop");
  request.headers.emplace_back("Host", "x");
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
  request.body = body;
  return request;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }

  Reply route(const HttpRequest& request, const std::string& basePath = "/api/v1/mcp") {
    const RouteContext routes{&context, basePath, {}, {}};
    return routeRequest(routes, request);
  }

  Store store;
  ServiceContext context{kKey, &store};
};

TEST_F(RouterTest, EveryAnswerIsJson) {
  static const struct {
    const char* method;
    const char* target;
    const char* key;
    const char* body;
    int status;
    const char* error;
    const char* allow;
  } kCases[] = {
      {"GET", "/api/v1/mcp/nothing", "", "", 404, "no such endpoint: GET /api/v1/mcp/nothing", ""},
      {"GET", "/", "", "", 404, "no such endpoint: GET /", ""},
      {"GET", "/api/v1/mcp", "", "", 404, "no such endpoint: GET /api/v1/mcp", ""},
      {"GET", "/api/v1/mcp/tools/call/", "", "", 404, "no such endpoint: GET /api/v1/mcp/tools/call/", ""},
      {"POST", "/mcp", "", "", 404, "no such endpoint: POST /mcp", ""},
      {"GET", "/api/v1/mcp/tools/call", "", "", 405, "method GET is not allowed here; use POST", "POST"},
      {"PUT", "/api/v1/mcp/tools/call", "", "", 405, "method PUT is not allowed here; use POST", "POST"},
      {"DELETE", "/api/v1/mcp/memories", "", "", 405, "method DELETE is not allowed here; use GET", "GET"},
      {"POST", "/api/v1/mcp/memories", "", "{}", 405, "method POST is not allowed here; use GET", "GET"},
      {"POST", "/api/v1/mcp/tools/call", "", "{}", 401,
       "missing API key: send the header \"Authorization: Bearer KEY\"", ""},
      {"POST", "/api/v1/mcp/tools/call", kKey, "{}", 400, "\"tool\" is missing", ""},
      {"GET", "/api/v1/mcp/memories", "nope", "", 401, "invalid API key", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply reply = route(makeRequest(c.method, c.target, c.key, c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, nlohmann::ordered_json({{"success", false}, {"error", c.error}}).dump());
    std::string allow;
    for (const auto& [name, value] : reply.headers) {
      if (name == "Allow") allow = value;
    }
    EXPECT_EQ(allow, c.allow);
  }
  EXPECT_EQ(listMemories(store, {}).memories.size(), 0u);
}

TEST_F(RouterTest, StoresAndListsWithTheDecodedQuery) {
  EXPECT_EQ(route(makeRequest("POST", "/api/v1/mcp/tools/call", kKey, rememberBody("shop"))).status, 200);
  EXPECT_EQ(route(makeRequest("POST", "/api/v1/mcp/tools/call", kKey, rememberBody("ledger"))).status, 200);
  const Reply listed = route(makeRequest("GET", "/api/v1/mcp/memories?project=shop", kKey));
  EXPECT_EQ(listed.status, 200);
  const json answer = json::parse(listed.body);
  EXPECT_EQ(answer["count"], 1);
  EXPECT_EQ(answer["memories"][0]["project"], "shop");
  EXPECT_EQ(route(makeRequest("HEAD", "/api/v1/mcp/memories", kKey)).status, 200) << "HEAD is answered as GET";
}

TEST_F(RouterTest, ServesUnderTheGivenBase) {
  EXPECT_EQ(route(makeRequest("POST", "/tools/call", kKey, rememberBody("shop")), "").status, 200);
  EXPECT_EQ(route(makeRequest("POST", "/api/v1/mcp/tools/call", kKey, rememberBody("shop")), "").status, 404);
  EXPECT_EQ(route(makeRequest("GET", "/memories", kKey), "").status, 200);
  EXPECT_EQ(route(makeRequest("GET", "/x/memories", kKey), "/x").status, 200);
  EXPECT_EQ(route(makeRequest("GET", "/y/memories", kKey), "/x").status, 404);
}

TEST_F(RouterTest, McpGoesToItsHandlerForEveryMethod) {
  RouteContext routes{&context, "/api/v1/mcp", {}, {}};
  std::vector<std::string> seen;
  routes.mcp = [&seen](const HttpRequest& request) {
    seen.push_back(request.method);
    return Reply{202, "", {}, ""};
  };
  for (const char* method : {"POST", "GET", "DELETE"}) {
    EXPECT_EQ(routeRequest(routes, makeRequest(method, "/mcp")).status, 202);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST", "GET", "DELETE"}));
  EXPECT_EQ(routeRequest(routes, makeRequest("POST", "/mcp/x")).status, 404);
}

TEST_F(RouterTest, NoKeyNeededWhenTheServiceAsksForNone) {
  context.requireKey = false;
  EXPECT_EQ(route(makeRequest("POST", "/api/v1/mcp/tools/call", "", rememberBody("shop"))).status, 200);
  EXPECT_EQ(route(makeRequest("GET", "/api/v1/mcp/memories")).status, 200);
}

TEST_F(RouterTest, TheHeadAloneAnswersCallersWithoutTheKey) {
  const RouteContext routes{&context, "/api/v1/mcp", {}, {}};
  static const struct {
    const char* method;
    const char* path;
    const char* key;
    int status;  // 0: the body is to be read
  } kCases[] = {
      {"POST", "/api/v1/mcp/tools/call", kKey, 0},
      {"POST", "/api/v1/mcp/tools/call", "", 401},
      {"POST", "/api/v1/mcp/tools/call", "wrong", 401},
      {"GET", "/api/v1/mcp/memories", "", 401},
      {"PUT", "/api/v1/mcp/memories", "", 405},
      {"POST", "/anything/else", "", 401},
      {"POST", "/anything/else", kKey, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.key);
    const std::optional<Reply> early = checkRouteHead(routes, makeRequest(c.method, c.path, c.key));
    EXPECT_EQ(early ? early->status : 0, c.status);
  }
  context.requireKey = false;
  EXPECT_FALSE(checkRouteHead(routes, makeRequest("POST", "/api/v1/mcp/tools/call")));
}

TEST_F(RouterTest, WritesAreToldFromReads) {
  const RouteContext routes{&context, "/api/v1/mcp", {}, {}};
  static const struct {
    const char* method;
    const char* path;
    const char* body;
    bool write;
  } kCases[] = {
      {"POST", "/api/v1/mcp/tools/call", "{}", true},
      {"GET", "/api/v1/mcp/memories", "", false},
      {"POST", "/mcp", R"({"method":"tools/call","params":{"name":"tolv_recall","arguments":{"query":"x"}}})", false},
      {"POST", "/mcp", R"({"method":"tools/call","params":{"name":"tolv_remember"}})", true},
      {"POST", "/mcp", R"({"method":"tools/call","params":{"name":"tolv_forget"}})", true},
      {"POST", "/mcp", R"({"method":"tools/call","params":{"name":"tolv\u005fremember"}})", true},
      {"POST", "/mcp", R"({"method":"resources/list"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(isStoringRequest(routes, makeRequest(c.method, c.path, kKey, c.body)), c.write);
  }
}

TEST_F(RouterTest, QuickRequestsAreSmallRemembersWithTheOwnersKey) {
  RouteContext routes{&context, "/api/v1/mcp", {}, {}};
  routes.writesAnswerLater = true;
  static const struct {
    const char* name;
    const char* method;
    const char* path;
    std::string key;
    std::size_t bodyBytes;
    bool quick;
  } kCases[] = {
      {"a remember", "POST", "/api/v1/mcp/tools/call", kKey, 300, true},
      {"a large one", "POST", "/api/v1/mcp/tools/call", kKey, 200 * 1024, false},
      {"a member's key (looked up in the store)", "POST", "/api/v1/mcp/tools/call", "tmk_someone", 300, false},
      {"no key", "POST", "/api/v1/mcp/tools/call", "", 300, false},
      {"another method", "GET", "/api/v1/mcp/tools/call", kKey, 0, false},
      {"another path", "POST", "/api/v1/mcp/import", kKey, 300, false},
      {"outside the base", "POST", "/tools/call", kKey, 300, false},
      {"MCP", "POST", "/mcp", kKey, 300, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HttpRequest request = makeRequest(c.method, c.path, c.key, std::string(c.bodyBytes, ' '));
    EXPECT_EQ(isQuickRequest(routes, request), c.quick);
    routes.writesAnswerLater = false;
    EXPECT_FALSE(isQuickRequest(routes, request)) << "only while remembers answer later";
    routes.writesAnswerLater = true;
  }
  context.requireKey = false;
  EXPECT_TRUE(isQuickRequest(routes, makeRequest("POST", "/api/v1/mcp/tools/call", "", "{}")));
}

// With remembers answered later (by the store's writer thread) and run on the I/O thread, as
// the service serves them: the same answers as answered at once.
TEST_F(RouterTest, StoresOverHttpWithAnswersGivenLater) {
  RouteContext routes{&context, "/api/v1/mcp", {}, {}};
  routes.writesAnswerLater = true;
  HttpServerSettings settings;
  settings.runsOnIoThread = [&routes](const HttpRequest& request) { return isQuickRequest(routes, request); };
  LoopbackServer server;
  const int port = serveOnLoopback(
      server, [&routes](const HttpRequest& request) { return routeRequest(routes, request); }, nullptr, settings);
  ASSERT_GT(port, 0);
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  const std::string path = "/api/v1/mcp/tools/call";
  const testsupport::RawAnswer stored = testsupport::exchange(port, "POST", path, {auth}, rememberBody("shop"));
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"success":true,"id":1})");
  EXPECT_EQ(stored.header("Content-Type"), "application/json");
  EXPECT_EQ(testsupport::exchange(port, "POST", path, {auth}, rememberBody("shop")).body,
            R"({"success":true,"id":1,"duplicate":true})");
  EXPECT_EQ(testsupport::exchange(port, "POST", path, {auth}, "{").status, 400);
  EXPECT_EQ(testsupport::exchange(port, "POST", path, {"Authorization: Bearer wrong"}, rememberBody("x")).status, 401);
  closeStore(store);
  const testsupport::RawAnswer closed = testsupport::exchange(port, "POST", path, {auth}, rememberBody("ledger"));
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.body, R"({"success":false,"error":"store is not open"})");
}

TEST_F(RouterTest, StoresAndListsOverHttp) {
  LoopbackServer server;
  const int port = serveOnLoopback(server, routesHandler(context, "/api/v1/mcp"), nullptr);
  ASSERT_GT(port, 0);
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  const testsupport::RawAnswer stored = testsupport::exchange(port, "POST", "/api/v1/mcp/tools/call",
                                                              {auth, "Content-Type: application/json"},
                                                              rememberBody("shop"));
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"success":true,"id":1})");
  EXPECT_EQ(stored.header("Content-Type"), "application/json");
  EXPECT_EQ(testsupport::exchange(port, "POST", "/api/v1/mcp/tools/call", {auth}, rememberBody("ledger")).status, 200);

  const testsupport::RawAnswer listed =
      testsupport::exchange(port, "GET", "/api/v1/mcp/memories?project=sh%6Fp&limit=5", {auth});
  EXPECT_EQ(listed.status, 200);
  const json answer = json::parse(listed.body);
  EXPECT_EQ(answer["count"], 1);
  EXPECT_EQ(answer["memories"][0]["project"], "shop");
  EXPECT_EQ(answer["memories"][0]["content"], "Deploy steps\n\nRun it.");
}

}  // namespace
}  // namespace service
