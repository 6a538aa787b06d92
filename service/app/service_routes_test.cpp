// Tests of the service's one route table: which route each method and path reaches, and that
// README's list of routes is the table's; access tokens at the front door.
#include "service/app/service_routes.h"

#include "service/app/options.h"
#include "service/mcp/tools.h"
#include "service/oauth/test_keys.h"
#include "service/store/callers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace service {
namespace {

class ServiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }
  Store store;
};

TEST_F(ServiceRoutesTest, EachMethodAndPathReachesItsRoute) {
  const ServiceRoutes routes({&store, "k3y", true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000});
  static const struct {
    const char* method;
    const char* path;
    const char* route;  // "404", "405" when none
  } kCases[] = {
      {"POST", "/api/v1/mcp/tools/call", "rest.remember"},
      {"GET", "/api/v1/mcp/tools/call", "405"},
      {"GET", "/api/v1/mcp/memories", "rest.list"},
      {"HEAD", "/api/v1/mcp/memories", "rest.list"},
      {"GET", "/api/v1/mcp/memories/12", "rest.memory"},
      {"PATCH", "/api/v1/mcp/memories/12", "rest.change"},
      {"DELETE", "/api/v1/mcp/memories/12", "rest.forget"},
      {"PUT", "/api/v1/mcp/memories/12", "405"},
      {"GET", "/api/v1/mcp/memories/12/more", "404"},
      {"GET", "/api/v1/mcp/stats", "rest.stats"},
      {"GET", "/api/v1/mcp/stats/headings", "rest.headings"},
      {"GET", "/api/v1/mcp/stats/similar", "rest.similar"},
      {"POST", "/api/v1/mcp/tidy/keep", "rest.keep"},
      {"GET", "/api/v1/mcp/tidy/keep", "405"},
      {"GET", "/api/v1/mcp/export", "rest.export"},
      {"POST", "/api/v1/mcp/import", "rest.import"},
      {"GET", "/api/v1/mcp", "404"},
      {"POST", "/mcp", "mcp.post"},
      {"GET", "/mcp", "mcp.stream"},
      {"DELETE", "/mcp", "mcp.end"},
      {"PUT", "/mcp", "405"},
      {"POST", "/mcp/x", "404"},
      {"GET", "/", "page.index"},
      {"POST", "/", "405"},
      {"GET", "/page/app.js", "page.file"},
      {"GET", "/page/index.html", "page.file"},
      {"GET", "/page/nothing.js", "404"},
      {"GET", "/page/session", "page.session"},
      {"POST", "/page/session", "page.sign-in"},
      {"DELETE", "/page/session", "page.sign-out"},
      {"GET", "/page/api/memories", "page.list"},
      {"POST", "/page/api/tools/call", "page.remember"},
      {"PATCH", "/page/api/memories/3", "page.change"},
      {"POST", "/page/api/import", "page.import"},
      {"GET", "/page/api/stats/headings", "page.headings"},
      {"GET", "/healthz", "ops.healthz"},
      {"HEAD", "/readyz", "ops.readyz"},
      {"GET", "/metrics", "ops.metrics"},
      {"POST", "/metrics", "405"},
      {"GET", "/pages", "404"},
      {"GET", "/index.html", "404"},
      {"GET", "/page", "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch match = routes.table().match(c.method, c.path);
    const std::string reached = match.route != nullptr ? match.route->name : match.family != nullptr ? "405" : "404";
    EXPECT_EQ(reached, c.route);
  }
}

HttpRequest get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.method = "GET";
  request.target = path;
  request.path = path;
  request.headers = std::move(headers);
  request.peer = "127.0.0.1:5000";
  return request;
}

// A balancer's questions need no credential and pass any Host; the metrics are the owner's, and
// count what the store committed, what failed and the credentials refused.
TEST_F(ServiceRoutesTest, HealthReadinessAndTheOwnersMetrics) {
  const std::string owner = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(addMember(store, "ada", memberKeyHash("tmk_ada-key-0123456789")).done);
  Memory memory;
  memory.server = "s";
  memory.type = "bug";
  memory.content = "one";
  ASSERT_EQ(rememberMemory(store, memory).error.message, "");
  ServiceRoutes routes({&store, owner, true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000});
  const FrontDoor& door = routes.door();
  const auto at = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Host", "10.1.2.3:8787");
    return door.handle(get(path, std::move(headers)));
  };
  for (const char* path : {"/healthz", "/readyz"}) {
    const Reply reply = at(path, {});
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, R"({"status":"ok"})") << path;
  }
  EXPECT_EQ(at("/metrics", {}).status, 401);
  EXPECT_EQ(at("/metrics", {{"Authorization", "Bearer tmk_ada-key-0123456789"}}).status, 403);
  EXPECT_EQ(at("/metrics", {{"Authorization", "Bearer tmk_wrong-key-0123456789"}}).status, 401);
  const Reply metrics = at("/metrics", {{"Authorization", "Bearer " + owner}});
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"tolv_store_writes_total{kind=\"remember\"} 1\n", "tolv_memories 1\n",
                           "tolv_store_errors_total{code=\"unavailable\"} 0\n", "tolv_failed_credentials_total 1\n",
                           "# TYPE tolv_http_request_duration_seconds histogram\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << " in\n" << metrics.body;
  }
  EXPECT_EQ(metrics.body.find(owner), std::string::npos);
  routes.stop();
  // A store that does not answer: not ready, and nothing more is said.
  Store closed;
  ServiceRoutes unready({&closed, owner, true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000});
  const Reply reply = unready.door().handle(get("/readyz", {{"Host", "127.0.0.1"}}));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"status":"unavailable"})");
}

TEST_F(ServiceRoutesTest, AnotherBasePathMovesTheRestRoutesOnly) {
  const ServiceRoutes routes({&store, "k3y", true, "", {"127.0.0.1", {}}, 2000});
  EXPECT_EQ(routes.table().match("POST", "/tools/call").route->name, "rest.remember");
  EXPECT_EQ(routes.table().match("POST", "/api/v1/mcp/tools/call").family, nullptr);
  EXPECT_EQ(routes.table().match("GET", "/").route->name, "page.index");
  // A base path of the page's own folder: REST takes what it names, the page keeps the rest.
  const ServiceRoutes claimed({&store, "k3y", true, "/page", {"127.0.0.1", {}}, 2000});
  EXPECT_EQ(claimed.table().match("GET", "/page/stats").route->name, "rest.stats");
  EXPECT_EQ(claimed.table().match("GET", "/page/session").route->name, "page.session");
  EXPECT_EQ(claimed.table().match("GET", "/page/api/stats").route->name, "page.stats");
}

// The methods and path of each row of README's route list, as the table names them: "{id}" is
// the folder of a memory's routes.
std::set<std::string> readmeRoutes(std::string& pageApiRow) {
  std::ifstream in(std::string(TOLV_SOURCE_DIR) + "/README.md");
  std::set<std::string> rows;
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- routes:begin -->") inList = true;
    if (line == "<!-- routes:end -->") break;
    if (!inList || !line.starts_with("| ")) continue;
    const std::size_t second = line.find(" | ", 2);
    if (second == std::string::npos) continue;
    const std::size_t third = line.find(" | ", second + 3);
    const std::string methods = line.substr(2, second - 2);
    const std::string paths = line.substr(second + 3, third - second - 3);
    if (paths.find("/page/api/") != std::string::npos) {
      pageApiRow = methods;
      continue;
    }
    for (std::size_t p = paths.find('`'); p != std::string::npos; p = paths.find('`', paths.find('`', p + 1) + 1)) {
      std::string path = paths.substr(p + 1, paths.find('`', p + 1) - p - 1);
      if (path.ends_with("{id}")) path.resize(path.size() - 4);
      for (std::size_t m = methods.find('`'); m != std::string::npos;
           m = methods.find('`', methods.find('`', m + 1) + 1)) {
        rows.insert(methods.substr(m + 1, methods.find('`', m + 1) - m - 1) + " " + path);
      }
    }
  }
  return rows;
}

TEST_F(ServiceRoutesTest, ReadmeListsEveryRouteOfTheTable) {
  // With an identity provider, and the page signing in with it: every route there is.
  oauth::TokenVerifier verifier({{"https://id.test"}, "https://memory.test/mcp", "sub"},
                                [](const std::string&) { return oauth::HttpsAnswer{}; });
  PageOidc oidc;
  oidc.verifier = &verifier;
  oidc.issuer = "https://id.test";
  const ServiceRoutes routes({&store, "k3y", true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000, true, nullptr, &verifier,
                              false, oidc});
  std::set<std::string> table;
  std::set<std::string> rest;
  std::set<std::string> behindThePage;
  for (const Route& route : routes.table().routes()) {
    for (const auto& method : route.methods) {
      std::string path = route.name == "page.file" ? "/page/{file}" : route.path;
      if (path.starts_with("/page/api/")) {
        behindThePage.insert(method + " " + path.substr(std::string("/page/api").size()));
        continue;
      }
      table.insert(method + " " + path);
      if (path.starts_with("/api/v1/mcp/")) rest.insert(method + " " + path.substr(std::string("/api/v1/mcp").size()));
    }
  }
  std::string pageApiRow;
  EXPECT_EQ(readmeRoutes(pageApiRow), table);
  EXPECT_EQ(pageApiRow, "each REST method") << "README says what is behind the page";
  EXPECT_EQ(behindThePage, rest) << "the page serves every REST route behind its session";
}

TEST(ServiceHelp, ListsEveryRouteAndToolOfTheTables) {
  const std::string help = serviceUsage();
  const ServiceRoutes routes({nullptr, "", false, "{base}", {}, 0});
  for (const Route& route : routes.table().routes()) {
    if (route.family->name == "page") continue;
    const std::string path = route.path.ends_with("/") ? route.path + "ID" : route.path;
    EXPECT_NE(help.find(" " + path + " "), std::string::npos) << path;
  }
  for (const McpToolEntry& tool : mcpTools()) EXPECT_NE(help.find(std::string(tool.name)), std::string::npos);
}

// A request as the server hands it to the front door.
HttpRequest request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
  HttpRequest r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.body = body;
  r.peer = "127.0.0.1:4000";
  r.headers.emplace_back("Host", "127.0.0.1");
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
  }
  return r;
}

std::string header(const Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return {};
}

// An access token: verified on a worker (never from the head, on the I/O thread), its scope
// deciding reads and writes, its member asked of the store on every request; the challenges
// that point clients to the resource's metadata.
TEST_F(ServiceRoutesTest, AccessTokensAreVerifiedOnAWorkerAndNameTheirMember) {
  using oauth::testing::TestKey;
  const TestKey key = TestKey::make("ES256", "k1");
  int fetches = 0;
  const oauth::Fetch provider = [&](const std::string& url) {
    ++fetches;
    if (url == "https://id.test/.well-known/openid-configuration") {
      return oauth::HttpsAnswer{200, R"({"issuer":"https://id.test","jwks_uri":"https://id.test/jwks"})", {}, ""};
    }
    if (url == "https://id.test/jwks") return oauth::HttpsAnswer{200, nlohmann::json{{"keys", {key.jwk()}}}.dump(), {}, ""};
    return oauth::HttpsAnswer{404, "", {}, ""};
  };
  oauth::TokenVerifier verifier({{"https://id.test"}, "https://memory.test/mcp", "sub"}, provider);
  const ServiceRoutes routes({&store, "k3y", true, "/api/v1/mcp", {"127.0.0.1", {}}, 2000, true, nullptr, &verifier});
  ASSERT_TRUE(addMember(store, "ada", memberKeyHash("tmk_ada")).done);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto token = [&](const std::string& sub, const std::string& scope) {
    return oauth::testing::signedToken(
        key, {{"iss", "https://id.test"}, {"sub", sub}, {"aud", "https://memory.test/mcp"}, {"exp", now + 600}, {"scope", scope}});
  };
  const std::string both = token("ada", "memories:read memories:write");
  const std::string readOnly = token("ada", "memories:read");
  const std::string remember =
      R"({"server":"t","tool":"tolv_remember","arguments":{"content":"Noted.","type":"plan","tags":[],"confidence":0.5}})";

  // From the head alone nothing is decided and nothing fetched: that is the I/O thread's part.
  EXPECT_EQ(routes.door().checkHead(request("GET", "/api/v1/mcp/stats", both)), std::nullopt);
  EXPECT_FALSE(routes.door().runsOnIoThread(request("POST", "/api/v1/mcp/tools/call", both, remember)));
  EXPECT_EQ(fetches, 0);

  EXPECT_EQ(routes.door().handle(request("GET", "/api/v1/mcp/stats", readOnly)).status, 200);
  EXPECT_EQ(fetches, 2) << "the metadata, then the keys";
  const Reply write = routes.door().handle(request("POST", "/api/v1/mcp/tools/call", readOnly, remember));
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(header(write, "WWW-Authenticate"),
            "Bearer realm=\"tolv-memory-service\", error=\"insufficient_scope\", scope=\"memories:write\", "
            "resource_metadata=\"https://memory.test/.well-known/oauth-protected-resource/mcp\"");
  EXPECT_NE(routes.door().handle(request("POST", "/api/v1/mcp/tools/call", both, remember)).status, 403);
  EXPECT_EQ(fetches, 2) << "the keys are kept";

  const Reply none = routes.door().handle(request("GET", "/api/v1/mcp/stats", ""));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(header(none, "WWW-Authenticate"),
            "Bearer realm=\"tolv-memory-service\", scope=\"memories:read memories:write\", "
            "resource_metadata=\"https://memory.test/.well-known/oauth-protected-resource/mcp\"");
  const Reply forged = routes.door().handle(request("GET", "/api/v1/mcp/stats", both.substr(0, both.size() - 4) + "AAAA"));
  EXPECT_EQ(forged.status, 401);
  EXPECT_NE(header(forged, "WWW-Authenticate").find("error=\"invalid_token\""), std::string::npos);
  EXPECT_EQ(routes.door().handle(request("GET", "/api/v1/mcp/stats", token("grace", "memories:read"))).status, 403)
      << "no member";
  EXPECT_EQ(routes.door().handle(request("GET", "/api/v1/mcp/stats", "k3y")).status, 200) << "the owner's key as before";
  ASSERT_TRUE(removeMember(store, "ada").done);
  EXPECT_EQ(routes.door().handle(request("GET", "/api/v1/mcp/stats", both)).status, 403) << "removed: refused at once";

  // The metadata, at the root and after it the resource's path.
  for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    SCOPED_TRACE(path);
    const Reply metadata = routes.door().handle(request("GET", path, ""));
    ASSERT_EQ(metadata.status, 200);
    EXPECT_EQ(nlohmann::json::parse(metadata.body),
              nlohmann::json::parse(R"({"resource":"https://memory.test/mcp","authorization_servers":["https://id.test"],
                "scopes_supported":["memories:read","memories:write"],"bearer_methods_supported":["header"],
                "resource_name":"tolv-memory-service"})"));
  }
}

}  // namespace
}  // namespace service
