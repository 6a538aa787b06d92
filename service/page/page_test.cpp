// Tests of the page's endpoints without a socket: its files and their headers, sign-in and
// sign-out, the session's lifetime, the CSRF token and the Host and Origin checks.
#include "service/page/page.h"

#include "service/rest/rest_test_door.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace service {
namespace {

using nlohmann::json;

const std::string* header(const Reply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }

  HttpRequest request(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.target = path;
    r.body = body;
    r.headers = {{"Host", "127.0.0.1:8080"}};
    if (method != "GET" && method != "HEAD") r.headers.emplace_back("Origin", "http://127.0.0.1:8080");
    if (!cookie.empty()) r.headers.emplace_back("Cookie", "other=1; " + cookie);
    if (!csrf.empty()) r.headers.emplace_back("X-CSRF-Token", csrf);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    if (!body.empty()) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    return r;
  }
  Reply signIn(const std::string& key) {
    const Reply reply = send(request("POST", "/page/session", json{{"key", key}}.dump()));
    if (reply.status == 200) {
      csrf = json::parse(reply.body)["csrf"];
      const std::string& set = *header(reply, "Set-Cookie");
      cookie = set.substr(0, set.find(';'));
    }
    return reply;
  }

  // The answer through the front door, as the service serves the page.
  Reply send(const HttpRequest& r) {
    FrontDoorSettings settings;
    settings.hosts = {"127.0.0.1", {"memories.example"}};
    settings.fallback = &pageFamily();
    settings.callerFromHead = [this](const HttpRequest& head, Credential) { return checkPageSession(page, head); };
    settings.lookUpCaller = [this](const HttpRequest& request, Credential) {
      return lookUpPageSession(page, request);
    };
    const FrontDoor door(table, std::move(settings));
    return answerOf(door.handle(r));
  }

  std::chrono::steady_clock::time_point now{};
  Store store;
  PageContext page{&store, "k3y", true, 3, std::chrono::seconds(60), [this] { return now; }};
  RouteTable table = [this] {
    RouteTable routes;
    addPageRoutes(routes, page);
    return routes;
  }();
  std::string cookie;
  std::string csrf;
};

TEST_F(PageTest, ServesItsFilesWithAStrictPolicy) {
  for (const char* path : {"/", "/page/app.js", "/page/views.js", "/page/style.css", "/page/icon.svg"}) {
    SCOPED_TRACE(path);
    const Reply reply = send(request("GET", path));
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.body.empty());
    ASSERT_NE(header(reply, "Content-Security-Policy"), nullptr);
    EXPECT_EQ(*header(reply, "Content-Security-Policy"), kPageContentSecurityPolicy);
    EXPECT_EQ(*header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(*header(reply, "X-Frame-Options"), "DENY");
  }
  const Reply index = send(request("GET", "/"));
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(index.body.find("<script>"), std::string::npos) << "no inline script";
  EXPECT_EQ(index.body.find("k3y"), std::string::npos);
  EXPECT_EQ(send(request("GET", "/page/app.js")).contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(send(request("GET", "/page/nothing.js")).status, 404);
  EXPECT_EQ(send(request("POST", "/")).status, 405);
}

TEST_F(PageTest, AMemberSignsInWithTheirKeyAndStoresAsThemselves) {
  ASSERT_EQ(addMember(store, "ana", memberKeyHash("tmk_ana-key")).error.message, "");
  EXPECT_EQ(signIn("tmk_not-a-member").status, 401);
  ASSERT_EQ(signIn("tmk_ana-key").status, 200);
  const json state = json::parse(send(request("GET", "/page/session")).body);
  EXPECT_EQ(state["name"], "ana");
  EXPECT_EQ(state["owner"], false);
  const std::string line =
      R"({"server":"page","type":"plan","content":"Deploy steps","tags":[],"confidence":0.5,"project":"shop",)"
      R"("stored_at":"2025-03-01T09:30:00.000Z"})";
  HttpRequest import = request("POST", "/page/api/import", line + "\n");
  import.headers.emplace_back("Content-Type", "application/x-ndjson");
  ASSERT_EQ(send(import).status, 200);
  const ListResult listed = listMemories(store, {});
  ASSERT_EQ(listed.memories.size(), 1u);
  EXPECT_EQ(listed.memories[0].memory.author, "ana");
  // Once removed, the member's key signs in no more.
  ASSERT_TRUE(removeMember(store, "ana").done);
  cookie.clear();
  csrf.clear();
  EXPECT_EQ(signIn("tmk_ana-key").status, 401);
}

TEST_F(PageTest, SignsInWithTheKeyOnly) {
  EXPECT_EQ(json::parse(send(request("GET", "/page/session")).body)["signed_in"], false);
  EXPECT_EQ(signIn("wrong").status, 401);
  EXPECT_EQ(send(request("GET", "/page/api/stats")).status, 401);

  const Reply signedIn = signIn("k3y");
  ASSERT_EQ(signedIn.status, 200);
  EXPECT_EQ(json::parse(signedIn.body)["name"], "owner");
  EXPECT_EQ(signedIn.body.find("k3y"), std::string::npos);
  const std::string& set = *header(signedIn, "Set-Cookie");
  EXPECT_EQ(set.rfind("tolv_session=", 0), 0u);
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(set.find("; Max-Age=60"), std::string::npos);
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "plain HTTP";
  EXPECT_EQ(set.find("k3y"), std::string::npos);

  const json state = json::parse(send(request("GET", "/page/session")).body);
  EXPECT_EQ(state["signed_in"], true);
  EXPECT_EQ(state["csrf"], csrf);
  EXPECT_EQ(state["name"], "owner") << "who signed in, as memories name their author";
  EXPECT_EQ(state["owner"], true);
  EXPECT_EQ(send(request("GET", "/page/api/stats")).status, 200);

  HttpRequest behindProxy = request("POST", "/page/session", R"({"key":"k3y"})");
  behindProxy.headers.emplace_back("X-Forwarded-Proto", "https");
  EXPECT_NE(header(send(behindProxy), "Set-Cookie")->find("; Secure"), std::string::npos);
  HttpRequest overOwnTls = request("POST", "/page/session", R"({"key":"k3y"})");
  overOwnTls.secure = true;
  EXPECT_NE(header(send(overOwnTls), "Set-Cookie")->find("; Secure"), std::string::npos)
      << "a cookie is not tied to a port: over the service's own TLS it must not go out on plain HTTP";

  HttpRequest form = request("POST", "/page/session", "key=k3y");
  for (auto& [name, value] : form.headers) {
    if (name == "Content-Type") value = "application/x-www-form-urlencoded";
  }
  EXPECT_EQ(send(form).status, 415) << "a form cannot sign in";
}

TEST_F(PageTest, ChangesNeedTheCsrfTokenAndTheOwnOrigin) {
  ASSERT_EQ(signIn("k3y").status, 200);
  const auto id = rememberMemory(store, Memory{"s", "plan", "keep me", {}, "shop", 0.5}).id;
  const std::string path = "/page/api/memories/" + std::to_string(id);
  const std::string goodCsrf = csrf;

  csrf.clear();
  EXPECT_EQ(send(request("DELETE", path)).status, 403);
  csrf = (goodCsrf[0] == '0' ? "1" : "0") + goodCsrf.substr(1);  // one character off
  EXPECT_EQ(send(request("DELETE", path)).status, 403);
  csrf = goodCsrf;
  for (const char* origin : {"http://evil.example", "http://127.0.0.1:9999", "null"}) {
    SCOPED_TRACE(origin);
    HttpRequest crossSite = request("DELETE", path);
    for (auto& [name, value] : crossSite.headers) {
      if (name == "Origin") value = origin;
    }
    EXPECT_EQ(send(crossSite).status, 403);
  }
  HttpRequest noOrigin = request("DELETE", path);
  std::erase_if(noOrigin.headers, [](const auto& h) { return h.first == "Origin"; });
  EXPECT_EQ(send(noOrigin).status, 403);
  ASSERT_TRUE(getMemory(store, id).memory) << "nothing refused forgot it";

  EXPECT_EQ(send(request("GET", path)).status, 200) << "reading needs no token";
  EXPECT_EQ(send(request("DELETE", path)).status, 200);
  EXPECT_FALSE(getMemory(store, id).memory);
}

TEST_F(PageTest, RendersAMemorysMarkdownForTheSessionOnly) {
  const auto id = rememberMemory(store, Memory{"s", "plan", "Sizes\n\n| a | b |\n|---|---|\n| 1 | <script>x</script> |\n",
                                               {"t"}, "shop", 0.5})
                      .id;
  const std::string path = "/page/render/" + std::to_string(id);
  EXPECT_EQ(send(request("GET", path)).status, 401) << "not signed in";
  ASSERT_EQ(signIn("k3y").status, 200);
  const Reply reply = send(request("GET", path));
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_NE(header(reply, "Content-Security-Policy"), nullptr);
  const json answer = json::parse(reply.body);
  EXPECT_EQ(answer["memory"]["id"], id);
  EXPECT_EQ(answer["memory"]["content"], "Sizes\n\n| a | b |\n|---|---|\n| 1 | <script>x</script> |\n");
  const std::string html = answer["html"];
  EXPECT_EQ(html.find("Sizes"), std::string::npos) << "the heading line is the page's title";
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(send(request("GET", "/page/render/999999")).status, 404);
  EXPECT_EQ(send(request("GET", "/page/render/abc")).status, 400);
  EXPECT_EQ(send(request("GET", "/page/render/0")).status, 400);
  EXPECT_EQ(send(request("DELETE", path)).status, 405);
}

TEST_F(PageTest, RefusesForeignHostsAndOrigins) {
  static const struct {
    const char* host;
    const char* origin;
    int status;
  } kCases[] = {
      {"127.0.0.1:8080", nullptr, 200},
      {"localhost:8080", nullptr, 200},
      {"memories.example", nullptr, 200},
      {"rebound.example:8080", nullptr, 403},
      {"127.0.0.1:8080", "http://evil.example", 403},
      {"127.0.0.1:8080", "http://localhost:8080", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.origin ? c.origin : "-"));
    HttpRequest r = request("GET", "/");
    r.headers = {{"Host", c.host}};
    if (c.origin != nullptr) r.headers.emplace_back("Origin", c.origin);
    const Reply reply = send(r);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(header(reply, "Content-Security-Policy"), nullptr);
  }
}

TEST_F(PageTest, SessionsEndAfterTheirLifetimeOnSignOutAndPastTheBound) {
  ASSERT_EQ(signIn("k3y").status, 200);
  now += std::chrono::seconds(59);
  EXPECT_EQ(send(request("GET", "/page/api/stats")).status, 200);
  now += std::chrono::seconds(1);
  EXPECT_EQ(send(request("GET", "/page/api/stats")).status, 401) << "lifetime over";

  ASSERT_EQ(signIn("k3y").status, 200);
  const Reply out = send(request("DELETE", "/page/session"));
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(header(out, "Set-Cookie")->find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(send(request("GET", "/page/api/stats")).status, 401) << "signed out";

  ASSERT_EQ(signIn("k3y").status, 200);
  const std::string first = cookie;
  for (int i = 0; i < 3; ++i) {
    now += std::chrono::seconds(1);
    cookie.clear();
    csrf.clear();
    ASSERT_EQ(signIn("k3y").status, 200);
  }
  EXPECT_EQ(page.sessions.size(), 3u);
  cookie = first;
  EXPECT_EQ(send(request("GET", "/page/api/stats")).status, 401) << "the oldest went first";
}

// One member signing in a thousand times over cannot sign anyone else out: past the bound per
// caller, that caller's own oldest session goes.
TEST(PageSessions, AMembersSignInsPushOutOnlyTheirOwnSessions) {
  std::chrono::steady_clock::time_point now{};
  PageSessionTable table(10, std::chrono::seconds(3600), [&now] { return now; }, 2);
  const std::string owner = table.open(Caller::owner(), "h-owner").token;
  std::vector<std::string> ana;
  for (int i = 0; i < 1000; ++i) {
    now += std::chrono::milliseconds(1);
    ana.push_back(table.open(Caller::member("ana"), "h-ana").token);
  }
  EXPECT_TRUE(table.find(owner).has_value()) << "the owner is still signed in";
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.find(ana.back()).has_value());
  EXPECT_TRUE(table.find(ana[ana.size() - 2]).has_value());
  EXPECT_FALSE(table.find(ana[ana.size() - 3]).has_value()) << "ana's oldest went";
}

// The sign-ins with the provider under way: each found once, none past its time, the oldest
// pushed out past the bound.
TEST(PendingSignIns, EachIsTakenOnceWithinItsTimeAndTheOldestGoFirst) {
  std::chrono::steady_clock::time_point now{};
  PendingSignIns pending(3, std::chrono::seconds(600), [&now] { return now; });
  pending.add("a", {"state-a", "nonce-a", "verifier-a"});
  const std::optional<PendingSignIns::Pending> taken = pending.take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, "state-a");
  EXPECT_EQ(taken->nonce, "nonce-a");
  EXPECT_EQ(taken->codeVerifier, "verifier-a");
  EXPECT_FALSE(pending.take("a")) << "a second callback finds nothing";
  EXPECT_FALSE(pending.take("")) << "no cookie";

  pending.add("late", {"s", "n", "v"});
  now += std::chrono::seconds(600);
  EXPECT_FALSE(pending.take("late")) << "past its time";

  for (const char* id : {"1", "2", "3", "4"}) {
    now += std::chrono::seconds(1);
    pending.add(id, {id, id, id});
  }
  EXPECT_FALSE(pending.take("1")) << "the oldest went";
  for (const char* id : {"2", "3", "4"}) EXPECT_TRUE(pending.take(id)) << id;
}

// Without a provider the page's answers are as they were; with one, the page is told of it and
// its two routes are there.
TEST_F(PageTest, OffersTheProvidersSignInOnlyWhenThereIsOne) {
  EXPECT_EQ(send(request("GET", "/page/session")).body, R"({"success":true,"signed_in":false})");
  EXPECT_EQ(table.match("GET", "/page/oidc/start").route, nullptr);
  oauth::TokenVerifier verifier({{"https://id.test"}, "https://memory.test", "sub"},
                                [](const std::string&) { return oauth::HttpsAnswer{}; });
  PageContext withProvider{&store, "k3y", true};
  withProvider.oidc.verifier = &verifier;
  withProvider.oidc.issuer = "https://id.test";
  withProvider.oidc.name = "id.test";
  RouteTable routes;
  addPageRoutes(routes, withProvider);
  ASSERT_NE(routes.match("GET", "/page/oidc/start").route, nullptr);
  ASSERT_NE(routes.match("GET", "/page/oidc/callback").route, nullptr);
  FrontDoorSettings settings;
  settings.hosts = {"127.0.0.1", {}};
  settings.fallback = &pageFamily();
  settings.callerFromHead = [&](const HttpRequest& head, Credential) { return checkPageSession(withProvider, head); };
  settings.lookUpCaller = [&](const HttpRequest& r, Credential) { return lookUpPageSession(withProvider, r); };
  const FrontDoor door(routes, std::move(settings));
  EXPECT_EQ(json::parse(answerOf(door.handle(request("GET", "/page/session"))).body),
            json::parse(R"({"success":true,"signed_in":false,"sign_in_with":{"name":"id.test","url":"/page/oidc/start"}})"));
  // A provider that cannot be reached: the start says so, and nothing is under way.
  const Reply start = answerOf(door.handle(request("GET", "/page/oidc/start")));
  EXPECT_EQ(start.status, 503);
  EXPECT_EQ(header(start, "Set-Cookie"), nullptr);
  // A callback of no sign-in goes back to the page, which says it did not complete.
  const Reply callback = answerOf(door.handle(request("GET", "/page/oidc/callback")));
  EXPECT_EQ(callback.status, 303);
  EXPECT_EQ(*header(callback, "Location"), "/?signin=failed");
}

TEST(Cookies, ValueOfOneName) {
  HttpRequest r;
  r.headers = {{"cookie", "a=1; tolv_session=abc; b=2"}, {"Cookie", "c=3"}};
  EXPECT_EQ(cookieValue(r, "tolv_session"), "abc");
  EXPECT_EQ(cookieValue(r, "c"), "3");
  EXPECT_EQ(cookieValue(r, "session"), "");
}

}  // namespace
}  // namespace service
