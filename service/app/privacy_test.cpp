// Private and shared memories through the service's routes, on both stores: a member's private
// memory is seen by its author alone, through every way a memory can be read (REST, MCP, the
// page), counted in no total of another's, and changed by nobody else; a shared one is seen by
// everyone. What a remember names (or the caller's default, or the importer's scope) decides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/app/service_routes.h"
#include "service/mcp/change_watcher.h"
#include "service/mcp/subscriptions.h"
#include "service/rest/rest_test_door.h"
#include "service/store/both_stores_test_fixture.h"

namespace service {
namespace {

using json = nlohmann::json;

constexpr const char* kOwnerKey = "k3y";
constexpr const char* kAnnKey = "tmk_ann-key";
constexpr const char* kBobKey = "tmk_bob-key";

// Every private memory of the fixture holds "okapi" (in its text, its project or its tag); no
// shared one does, and every shared one holds "feeding".
constexpr const char* kPrivateMark = "okapi";
constexpr const char* kSharedMark = "feeding";

class PrivacyTest : public BothStoresTest {
 protected:
  void SetUp() override {
    BothStoresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(addMember(store, "ann", memberKeyHash(kAnnKey)).done);
    ASSERT_TRUE(addMember(store, "bob", memberKeyHash(kBobKey)).done);
    ServiceRoutesSettings settings{&store, kOwnerKey, true, "/api", {"127.0.0.1", {}}, 2000};
    routes = std::make_unique<ServiceRoutes>(std::move(settings));
    // Two of Ann's private memories under one heading (a repeated heading) and of nearly the same
    // text (a group of similar ones), one she shared.
    annPrivate = remember("ann", MemoryScope::private_, "Okapi plan\n\nAnn alone: the okapi rollout", "projokapi",
                          {"tagokapi"});
    annSecond = remember("ann", MemoryScope::private_, "Okapi plan\n\nAnn alone: the okapi rollout, moved to June",
                         "projokapi", {"tagokapi"});
    shared = remember("ann", MemoryScope::shared, "Zebra feeding\n\nThe team: zebra feeding times", "zoo", {"zoo"});
    // A revision of the private one, so that its history is there to leak.
    MemoryChange change;
    change.content = "Okapi plan\n\nAnn alone: the okapi rollout, moved to May";
    ASSERT_EQ(updateMemory(store, annPrivate, change, Viewer::of("ann")).error.message, "");
  }

  std::int64_t remember(const std::string& author, MemoryScope scope, const std::string& content,
                        const std::string& project, std::vector<std::string> tags) {
    Memory m{"test", "decision", content, std::move(tags), project, 0.8, author, scope};
    const InsertResult r = rememberMemory(store, m);
    EXPECT_EQ(r.error.message, "");
    return r.id;
  }

  // A request as a client sends it: Host 127.0.0.1, `key` as its bearer key (none when empty).
  static HttpRequest request(const std::string& method, const std::string& target, const std::string& key,
                             const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (const std::size_t q = target.find('?'); q != std::string::npos) {
      std::string rest = target.substr(q + 1);
      while (!rest.empty()) {
        const std::string pair = rest.substr(0, rest.find('&'));
        rest = rest.find('&') == std::string::npos ? "" : rest.substr(rest.find('&') + 1);
        std::string value = pair.find('=') == std::string::npos ? "" : pair.substr(pair.find('=') + 1);
        for (std::size_t blank = value.find('+'); blank != std::string::npos; blank = value.find('+')) value[blank] = ' ';
        r.query.emplace(pair.substr(0, pair.find('=')), value);
      }
    }
    r.body = body;
    r.peer = "127.0.0.1:4000";
    r.headers.emplace_back("Host", "127.0.0.1");
    if (!key.empty()) r.headers.emplace_back("Authorization", std::string("Bearer ") + key);
    if (!body.empty()) {
      r.headers.emplace_back("Content-Type", r.path.ends_with("/import") ? "application/x-ndjson" : "application/json");
      r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    return r;
  }

  // The answer through the front door, one given later waited for.
  Reply send(const HttpRequest& r) { return answerOf(routes->door().handle(r)); }

  Reply rest(const std::string& method, const std::string& target, const std::string& key,
             const std::string& body = "") {
    return send(request(method, "/api" + target, key, body));
  }

  // One message of MCP's stateless revision over HTTP, with the headers that name it.
  Reply mcp(const std::string& key, const std::string& method, json params, const std::string& name = "") {
    params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                       {"io.modelcontextprotocol/clientCapabilities", json::object()}};
    const json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    HttpRequest r = request("POST", "/mcp", key, message.dump());
    r.headers.emplace_back("Accept", "application/json, text/event-stream");
    r.headers.emplace_back("MCP-Protocol-Version", "2026-07-28");
    r.headers.emplace_back("Mcp-Method", method);
    if (!name.empty()) r.headers.emplace_back("Mcp-Name", name);
    return send(r);
  }
  Reply tool(const std::string& key, const std::string& name, json arguments) {
    return mcp(key, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}}, name);
  }

  // The page, signed in with `key`: GET `path` with the session's cookie.
  Reply page(const std::string& key, const std::string& path) {
    HttpRequest signIn = request("POST", "/page/session", "", json{{"key", key}}.dump());
    signIn.headers.emplace_back("Origin", "http://127.0.0.1");
    const Reply session = send(signIn);
    EXPECT_EQ(session.status, 200) << session.body;
    std::string cookie;
    for (const auto& [name, value] : session.headers) {
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    }
    HttpRequest get = request("GET", path, "");
    get.headers.emplace_back("Cookie", cookie);
    return send(get);
  }

  std::unique_ptr<ServiceRoutes> routes;
  std::int64_t annPrivate = 0;
  std::int64_t annSecond = 0;
  std::int64_t shared = 0;
};

bool holds(const std::string& body, const char* mark) { return body.find(mark) != std::string::npos; }

// Every way to read memories, as Ann (the author: her private memory is there), Bob (another
// member) and the owner (whose view is the shared memories and its own): neither of the others
// is shown anything of it, and a memory asked for by its id is one that does not exist.
TEST_P(PrivacyTest, AMembersPrivateMemoryIsSeenByItsAuthorAloneThroughEveryRoute) {
  const std::string id = std::to_string(annPrivate);
  const std::string uri = "memory://" + id;
  struct Route {
    const char* name;
    std::function<Reply(const std::string& key)> call;
    bool byId;        // asks for the private memory itself: 404 (REST) or an error (MCP) to others
    bool listsShared; // the shared memory is in it for everyone
    std::string mark = kPrivateMark;  // what of the private memory the author's answer shows
  };
  const std::vector<Route> routeTable = {
      {"REST list", [&](const std::string& k) { return rest("GET", "/memories", k); }, false, true},
      {"REST search", [&](const std::string& k) { return rest("GET", "/memories?q=rollout+zebra", k); }, false, true},
      {"REST search by project",
       [&](const std::string& k) { return rest("GET", "/memories?q=plan&project=projokapi", k); }, false, false},
      {"REST list of the author's", [&](const std::string& k) { return rest("GET", "/memories?author=ann", k); },
       false, true},
      {"REST list with retired", [&](const std::string& k) { return rest("GET", "/memories?include=retired", k); },
       false, true},
      {"REST memory", [&](const std::string& k) { return rest("GET", "/memories/" + id, k); }, true, false},
      {"REST revisions", [&](const std::string& k) { return rest("GET", "/memories/" + id + "/revisions", k); }, true,
       false},
      {"REST stats", [&](const std::string& k) { return rest("GET", "/stats", k); }, false, false},
      {"REST stats of the project", [&](const std::string& k) { return rest("GET", "/stats?project=projokapi", k); },
       false, false},
      {"REST headings", [&](const std::string& k) { return rest("GET", "/stats/headings", k); }, false, false},
      {"REST similar", [&](const std::string& k) { return rest("GET", "/stats/similar", k); }, false, false},
      {"REST similar of the project",
       [&](const std::string& k) { return rest("GET", "/stats/similar?project=projokapi", k); }, false, false},
      {"REST stats by updated week", [&](const std::string& k) { return rest("GET", "/stats?weeks=updated", k); },
       false, false},
      {"REST list by update", [&](const std::string& k) { return rest("GET", "/memories?sort=updated", k); }, false,
       true},
      {"REST search by time",
       [&](const std::string& k) { return rest("GET", "/memories?q=rollout+zebra&sort=newest", k); }, false, true},
      {"REST search by update",
       [&](const std::string& k) { return rest("GET", "/memories?q=rollout+zebra&sort=updated", k); }, false, true},

      {"REST export", [&](const std::string& k) { return rest("GET", "/export", k); }, false, true},
      {"REST export as Markdown", [&](const std::string& k) { return rest("GET", "/export?format=markdown", k); },
       false, true},
      {"MCP recall", [&](const std::string& k) { return tool(k, "tolv_recall", {{"query", "rollout zebra"}}); }, false,
       true},
      {"MCP list", [&](const std::string& k) { return tool(k, "tolv_list", json::object()); }, false, true},
      {"MCP revisions",
       [&](const std::string& k) { return tool(k, "tolv_list", {{"revisions_of", annPrivate}}); }, true, false},
      {"MCP resources", [&](const std::string& k) { return mcp(k, "resources/list", json::object()); }, false, false},
      {"MCP resource", [&](const std::string& k) { return mcp(k, "resources/read", {{"uri", uri}}, uri); }, true,
       false},
      {"MCP completion of a project",
       [&](const std::string& k) {
         return mcp(k, "completion/complete",
                    {{"ref", {{"type", "ref/prompt"}, {"name", "project_brief"}}},
                     {"argument", {{"name", "project"}, {"value", "proj"}}}});
       },
       false, false},
      {"MCP completion of an id",
       [&](const std::string& k) {
         return mcp(k, "completion/complete",
                    {{"ref", {{"type", "ref/resource"}, {"uri", "memory://{id}"}}},
                     {"argument", {{"name", "id"}, {"value", id}}}});
       },
       false, false, "\"values\":[\"" + id},
      {"MCP completion of a tag",
       [&](const std::string& k) {
         return mcp(k, "completion/complete",
                    {{"ref", {{"type", "ref/prompt"}, {"name", "what_do_we_know"}}},
                     {"argument", {{"name", "topic"}, {"value", "tag"}}}});
       },
       false, false},
      {"MCP prompt over a question",
       [&](const std::string& k) {
         return mcp(k, "prompts/get", {{"name", "what_do_we_know"}, {"arguments", {{"topic", "rollout zebra"}}}},
                    "what_do_we_know");
       },
       false, false},
      {"MCP prompt of recent memories",
       [&](const std::string& k) { return mcp(k, "prompts/get", {{"name", "recent_memories"}}, "recent_memories"); }, false, true},
      {"MCP brief of the project",
       [&](const std::string& k) {
         return mcp(k, "prompts/get", {{"name", "project_brief"}, {"arguments", {{"project", "projokapi"}}}},
                    "project_brief");
       },
       false, false, "Ann alone"},  // the answer names the project asked for
      {"page list", [&](const std::string& k) { return page(k, "/page/api/memories"); }, false, true},
      {"page memory", [&](const std::string& k) { return page(k, "/page/render/" + id); }, true, false},
      {"page similar", [&](const std::string& k) { return page(k, "/page/api/stats/similar"); }, false, false},
  };
  for (const Route& route : routeTable) {
    SCOPED_TRACE(route.name);
    const Reply ann = route.call(kAnnKey);
    EXPECT_TRUE(holds(ann.body, route.mark.c_str())) << "the author sees it: " << ann.body;
    EXPECT_EQ(ann.status, 200) << ann.body;
    for (const char* other : {kBobKey, kOwnerKey}) {
      SCOPED_TRACE(other == kBobKey ? "another member" : "the owner");
      const Reply answer = route.call(other);
      EXPECT_FALSE(holds(answer.body, route.mark.c_str())) << answer.body;
      // Over HTTP a memory by id is not found (MCP answers its own error, checked above).
      const bool http = !std::string(route.name).starts_with("MCP");
      if (route.byId && http) {
        EXPECT_EQ(answer.status, 404) << answer.body;
      }
      if (route.listsShared) {
        EXPECT_TRUE(holds(answer.body, kSharedMark)) << "the shared memory is everyone's";
      }
    }
    if (route.listsShared) {
      EXPECT_TRUE(holds(ann.body, kSharedMark));
    }
  }
}

// The memories without a project, as a filter of a listing, a search and the clean-up's groups,
// are those the caller sees; a group is kept only of memories the caller sees, so another's
// private group is neither shown to nor kept by anyone but its author.
TEST_P(PrivacyTest, NoProjectAndTidyKeepToWhatTheCallerSees) {
  const auto loose = [&](const std::string& author, MemoryScope scope, const std::string& content) {
    Memory m{"test", "observation", content, {}, std::nullopt, 0.8, author, scope};
    const InsertResult r = rememberMemory(store, m);
    EXPECT_EQ(r.error.message, "");
    return r.id;
  };
  loose("ann", MemoryScope::private_, "Okapi chores\n\nFeed the okapi at noon and again at dusk");
  loose("ann", MemoryScope::private_, "Okapi chores\n\nFeed the okapi at noon and again at dusk, daily");
  loose("bob", MemoryScope::shared, "Zebra feeding\n\nThe zebras get hay at dawn, feeding without a project");
  const std::vector<std::string> targets = {"/memories?no_project=true", "/memories?q=feed+feeding&no_project=true",
                                            "/memories?no_project=true&sort=updated", "/export?no_project=true"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(holds(rest("GET", target, kAnnKey).body, kPrivateMark));
    for (const char* other : {kBobKey, kOwnerKey}) {
      const Reply answer = rest("GET", target, other);
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_FALSE(holds(answer.body, kPrivateMark)) << answer.body;
    }
  }
  EXPECT_TRUE(holds(rest("GET", "/memories?no_project=true", kBobKey).body, kSharedMark));
  // A group shows no text: its count tells.
  EXPECT_EQ(json::parse(rest("GET", "/stats/similar?no_project=true", kAnnKey).body)["count"], 1);
  EXPECT_EQ(json::parse(rest("GET", "/stats/similar?no_project=true", kBobKey).body)["count"], 0);
  EXPECT_EQ(json::parse(rest("GET", "/stats/similar?no_project=true", kOwnerKey).body)["count"], 0);

  // Ann's group of similar private memories, as she is shown it.
  const json found = json::parse(rest("GET", "/stats/similar?project=projokapi", kAnnKey).body);
  ASSERT_EQ(found["groups"].size(), 1u) << found.dump();
  json group = json::array();
  for (const auto& m : found["groups"][0]["memories"]) group.push_back({{"id", m["id"]}, {"updated_at", m["updated_at"]}});
  const std::string body = json{{"memories", group}}.dump();
  for (const char* other : {kBobKey, kOwnerKey}) {
    SCOPED_TRACE(other);
    const Reply kept = rest("POST", "/tidy/keep", other, body);
    EXPECT_EQ(kept.status, 409) << kept.body;
    EXPECT_FALSE(holds(kept.body, kPrivateMark)) << kept.body;
    // A group of a shared memory and another's private one is no group of theirs either.
    const std::string sharedRow = rest("GET", "/memories/" + std::to_string(shared), other).body;
    const json mixed{{"memories",
                      {{{"id", shared}, {"updated_at", json::parse(sharedRow)["memory"]["updated_at"]}},
                       group[0]}}};
    EXPECT_EQ(rest("POST", "/tidy/keep", other, mixed.dump()).status, 409);
  }
  const json still = json::parse(rest("GET", "/stats/similar?project=projokapi", kAnnKey).body);
  EXPECT_EQ(still["groups"].size(), 1u) << "nothing was kept: " << still.dump();
  EXPECT_EQ(still["kept"], 0);
  const Reply annKeeps = rest("POST", "/tidy/keep", kAnnKey, body);
  EXPECT_EQ(annKeeps.status, 200) << annKeeps.body;
  const json after = json::parse(rest("GET", "/stats/similar?project=projokapi", kAnnKey).body);
  EXPECT_EQ(after["groups"].size(), 0u) << after.dump();
  EXPECT_EQ(after["kept"], 1);
  EXPECT_EQ(json::parse(rest("GET", "/stats/similar?project=projokapi", kBobKey).body)["kept"], 0)
      << "Bob sees no group, kept or not";
}

// The page's member is read with their session: their default scope, as set, decides what a
// remember through the page stores when it names none.
TEST_P(PrivacyTest, ThePageKnowsTheMembersDefaultScope) {
  EXPECT_EQ(json::parse(page(kBobKey, "/page/api/me").body)["default_scope"], "private");
  ASSERT_TRUE(setMemberScope(store, "bob", MemoryScope::shared).done);
  EXPECT_EQ(json::parse(page(kBobKey, "/page/api/me").body)["default_scope"], "shared");
}

// No count tells another how many private memories there are: the totals of a listing, a
// search and the counts are those of what the caller sees.
TEST_P(PrivacyTest, TotalsCountWhatTheCallerSees) {
  for (const auto& [key, visible] : {std::pair{kAnnKey, 3}, std::pair{kBobKey, 1}, std::pair{kOwnerKey, 1}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(json::parse(rest("GET", "/stats", key).body)["total"], visible);
    EXPECT_EQ(json::parse(rest("GET", "/memories", key).body)["count"], visible);
    EXPECT_EQ(json::parse(rest("GET", "/memories?q=rollout+zebra+plan", key).body)["total"], visible);
    const json recalled = json::parse(tool(key, "tolv_recall", {{"query", "rollout zebra plan"}}).body);
    EXPECT_EQ(recalled["result"]["structuredContent"]["total"], visible) << recalled.dump();
  }
}

// Changing, forgetting or restoring another member's private memory finds no memory; its
// author may do all of it, and may make it shared, which nobody else may.
TEST_P(PrivacyTest, ChangesOfAnothersPrivateMemoryFindNone) {
  const std::string id = std::to_string(annPrivate);
  for (const char* other : {kBobKey, kOwnerKey}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(rest("PATCH", "/memories/" + id, other, R"({"content":"taken over"})").status, 404);
    EXPECT_EQ(rest("PATCH", "/memories/" + id, other, R"({"scope":"shared"})").status, 404);
    EXPECT_EQ(rest("POST", "/memories/" + id + "/restore", other).status, 404);
    EXPECT_EQ(rest("DELETE", "/memories/" + id, other).status, 404);
    const json changed = json::parse(tool(other, "tolv_update", {{"id", annPrivate}, {"content", "taken"}}).body);
    EXPECT_TRUE(changed["result"]["isError"].get<bool>()) << changed.dump();
    const json forgotten = json::parse(tool(other, "tolv_forget", {{"id", annPrivate}}).body);
    EXPECT_TRUE(forgotten["result"]["isError"].get<bool>()) << forgotten.dump();
    // The shared one's scope is its author's to change too.
    EXPECT_EQ(rest("PATCH", "/memories/" + std::to_string(shared), other, R"({"scope":"private"})").status, 400);
  }
  const GetResult kept = getMemory(store, annPrivate, Viewer::of("ann"));
  ASSERT_TRUE(kept.memory.has_value());
  EXPECT_NE(kept.memory->memory.content, "taken over");

  // Ann shares it: now everyone sees it; and takes it back.
  const Reply sharedNow = rest("PATCH", "/memories/" + id, kAnnKey, R"({"scope":"shared"})");
  ASSERT_EQ(sharedNow.status, 200) << sharedNow.body;
  EXPECT_EQ(json::parse(sharedNow.body)["memory"]["scope"], "shared");
  EXPECT_EQ(rest("GET", "/memories/" + id, kBobKey).status, 200);
  EXPECT_EQ(rest("PATCH", "/memories/" + id, kAnnKey, R"({"scope":"private"})").status, 200);
  EXPECT_EQ(rest("GET", "/memories/" + id, kBobKey).status, 404);
  EXPECT_EQ(rest("DELETE", "/memories/" + id, kAnnKey).status, 200);
}

// What a remember stores, by where it comes from: a scope it names, else the caller's default
// (private for a member until set; the owner's is shared), but the importer's exchange and an
// import, which name none, are shared (the service's import scope).
TEST_P(PrivacyTest, ARememberTakesTheScopeItNamesOrItsRoutesDefault) {
  const auto scopeOf = [&](const Reply& stored, const std::string& key) -> std::string {
    const json answer = json::parse(stored.body);
    std::int64_t id = answer.contains("id") ? answer["id"].get<std::int64_t>() : 0;
    if (answer.contains("result")) id = answer["result"]["structuredContent"]["id"];
    const Reply read = rest("GET", "/memories/" + std::to_string(id), key);
    if (read.status != 200) return "unreadable: " + read.body;
    return json::parse(read.body)["memory"]["scope"];
  };
  const auto document = [](const std::string& content, const char* scope) {
    json arguments{{"content", content}, {"type", "plan"}, {"tags", json::array()}, {"confidence", 0.5}};
    if (scope != nullptr) arguments["scope"] = scope;
    return json{{"server", "s"}, {"tool", "tolv_remember"}, {"arguments", arguments}}.dump();
  };
  EXPECT_EQ(scopeOf(rest("POST", "/tools/call", kBobKey, document("what the importer sends", nullptr)), kBobKey),
            "shared");
  EXPECT_EQ(scopeOf(rest("POST", "/tools/call", kBobKey, document("named private", "private")), kBobKey), "private");
  EXPECT_EQ(scopeOf(rest("POST", "/tools/call", kBobKey, document("his own default", "default")), kBobKey),
            "private");
  EXPECT_EQ(rest("POST", "/tools/call", kBobKey, document("no such scope", "team")).status, 400);
  EXPECT_EQ(scopeOf(tool(kBobKey, "tolv_remember", {{"content", "through MCP"}, {"type", "plan"}}), kBobKey),
            "private");
  EXPECT_EQ(scopeOf(tool(kOwnerKey, "tolv_remember", {{"content", "the owner's"}, {"type", "plan"}}), kOwnerKey),
            "shared");
  // Bob makes shared his default, over REST; the owner's cannot be set.
  EXPECT_EQ(json::parse(rest("GET", "/me", kBobKey).body)["default_scope"], "private");
  const Reply set = rest("PATCH", "/me", kBobKey, R"({"default_scope":"shared"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(rest("GET", "/me", kBobKey).body)["default_scope"], "shared");
  EXPECT_EQ(rest("PATCH", "/me", kOwnerKey, R"({"default_scope":"private"})").status, 400);
  EXPECT_EQ(scopeOf(tool(kBobKey, "tolv_remember", {{"content", "shared by default"}, {"type", "plan"}}), kBobKey),
            "shared");
  // An import: a line keeps the scope it names; one without is shared.
  const Reply imported =
      rest("POST", "/import", kBobKey,
           R"({"content":"walrus plain","type":"plan"})"
           "\n"
           R"({"content":"walrus private","type":"plan","scope":"private"})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json listed = json::parse(rest("GET", "/memories?q=walrus", kAnnKey).body);
  ASSERT_EQ(listed["memories"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["memories"][0]["content"], "walrus plain");
}

// The owner may export everything, saying so; a member may not.
TEST_P(PrivacyTest, OnlyTheOwnerExportsEveryMembersMemories) {
  EXPECT_TRUE(holds(rest("GET", "/export?all=1", kOwnerKey).body, kPrivateMark));
  EXPECT_EQ(rest("GET", "/export?all=1", kBobKey).status, 403);
  EXPECT_EQ(rest("GET", "/export?all=1", kAnnKey).status, 403);
}

// The dedupe identity holds the scope, and for a private memory its author: a second member's
// private copy of a text is a memory of its own, shared copies are one memory as before.
TEST_P(PrivacyTest, PrivateCopiesAreEachTheirAuthorsAndSharedOnesAreStoredOnce) {
  const auto post = [&](const std::string& key, const char* scope) {
    const json body{{"server", "s"},
                    {"tool", "tolv_remember"},
                    {"arguments", {{"content", "Deploy steps"}, {"type", "plan"}, {"tags", {"a"}}, {"confidence", 0.5},
                                   {"project", "shop"}, {"scope", scope}}}};
    return json::parse(rest("POST", "/tools/call", key, body.dump()).body);
  };
  const json annShared = post(kAnnKey, "shared");
  const json bobShared = post(kBobKey, "shared");
  EXPECT_EQ(bobShared["id"], annShared["id"]);
  EXPECT_TRUE(bobShared.value("duplicate", false)) << "a second import of the same tree stores nothing";
  const json annOwn = post(kAnnKey, "private");
  const json bobOwn = post(kBobKey, "private");
  EXPECT_FALSE(annOwn.value("duplicate", false)) << "a private copy is not the shared memory";
  EXPECT_FALSE(bobOwn.value("duplicate", false)) << "nor another member's private one";
  EXPECT_NE(annOwn["id"], bobOwn["id"]);
  const json bobAgain = post(kBobKey, "private");
  EXPECT_TRUE(bobAgain.value("duplicate", false));
  EXPECT_EQ(bobAgain["id"], bobOwn["id"]);
  // Making a private copy shared meets the shared one: a conflict, as for any equal memory.
  EXPECT_EQ(rest("PATCH", "/memories/" + std::to_string(bobOwn["id"].get<std::int64_t>()), kBobKey,
                 R"({"scope":"shared"})")
                .status,
            409);
}

// A mirror stores a file's new sections in the scope it names (else the caller's default), and
// reaches the shared memories and its caller's own only: another member's mirror of the same
// file neither changes nor retires nor adopts a private memory of it.
TEST_P(PrivacyTest, AMirrorReachesTheSharedMemoriesAndItsCallersOwn) {
  const auto mirror = [&](const std::string& key, const std::string& text, const char* scope) {
    json body{{"files",
               {{{"server", "s"},
                 {"kind", "memory"},
                 {"project", "den"},
                 {"path", "notes.md"},
                 {"tags", {"source:memory", "project:den", "notes"}},
                 {"sections", {{{"heading", "Lynx"}, {"content", "Lynx\n\n" + text}, {"type", "plan"}}}}}}}};
    if (scope != nullptr) body["scope"] = scope;
    const Reply reply = rest("POST", "/mirror", key, body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["files"][0];
  };
  const json ann = mirror(kAnnKey, "okapi and lynx", nullptr);
  ASSERT_EQ(ann["added"].size(), 1u);
  const std::string annId = std::to_string(ann["added"][0].get<std::int64_t>());
  EXPECT_EQ(json::parse(rest("GET", "/memories/" + annId, kAnnKey).body)["memory"]["scope"], "private")
      << "Ann's default";
  // Bob mirrors the same file with another text: his own memory, Ann's left as it is.
  const json bob = mirror(kBobKey, "lynx only", "shared");
  EXPECT_EQ(bob["retired"].size(), 0u) << bob.dump();
  EXPECT_EQ(bob["updated"].size(), 0u) << bob.dump();
  ASSERT_EQ(bob["added"].size(), 1u) << bob.dump();
  const json annNow = json::parse(rest("GET", "/memories/" + annId, kAnnKey).body)["memory"];
  EXPECT_EQ(annNow["content"], "Lynx\n\nokapi and lynx");
  EXPECT_FALSE(annNow.contains("retired_at"));
  EXPECT_EQ(json::parse(rest("GET", "/memories/" + std::to_string(bob["added"][0].get<std::int64_t>()), kAnnKey)
                            .body)["memory"]["scope"],
            "shared");
  EXPECT_EQ(rest("POST", "/mirror", kBobKey, R"({"files":[],"scope":"team"})").status, 400);
}

// A subscriber is told of changes to what it sees only, the list's and a watched memory's:
// another's private memory reads as none, however it changes, and becomes a change once it is
// shared.
TEST_P(PrivacyTest, SubscribersAreToldOfWhatTheySeeOnly) {
  const std::string uri = "memory://" + std::to_string(annPrivate);
  EXPECT_EQ(watchedDigest(store, uri, Viewer::of("bob")), std::optional<std::size_t>(0));
  EXPECT_NE(watchedDigest(store, uri, Viewer::of("ann")), std::optional<std::size_t>(0));
  McpChangeWatcher watcher(store);
  if (!watcher.watching()) GTEST_SKIP() << "the store's commits cannot be watched";
  const std::int64_t mark = watcher.mark();
  const auto bob = watcher.add(json(), true, mark, watchFromNow(store, {uri}, Viewer::of("bob")), Viewer::of("bob"));
  const auto ann = watcher.add(json(), true, mark, watchFromNow(store, {uri}, Viewer::of("ann")), Viewer::of("ann"));
  EXPECT_TRUE(watcher.look().empty()) << "nothing changed yet";
  MemoryChange change;
  change.content = "Okapi plan\n\nchanged again";
  ASSERT_EQ(updateMemory(store, annPrivate, change, Viewer::of("ann")).error.message, "");
  // The notices of `id`: list changes and updates of the watched memory, in one text each.
  const auto toldTo = [](const std::vector<McpChangeWatcher::Notice>& notices, McpChangeWatcher::ListenerId id) {
    std::string told;
    for (const auto& n : notices) {
      if (n.listener == id) told += n.message["method"].get<std::string>() + ";";
    }
    return told;
  };
  const std::string both = "notifications/resources/list_changed;notifications/resources/updated;";
  std::vector<McpChangeWatcher::Notice> notices = watcher.look();
  EXPECT_EQ(toldTo(notices, bob), "");
  EXPECT_EQ(toldTo(notices, ann), both);
  // Another's private memory stored or forgotten is no change to Bob's list either.
  const std::int64_t more = remember("ann", MemoryScope::private_, "Okapi plan\n\nyet another", "projokapi", {});
  for (int step = 0; step < 2; ++step) {
    if (step == 1) {
      ASSERT_EQ(forgetMemory(store, more, Viewer::of("ann")).error.message, "");
    }
    notices = watcher.look();
    EXPECT_EQ(toldTo(notices, bob), "");
    EXPECT_EQ(toldTo(notices, ann), "notifications/resources/list_changed;");
  }
  MemoryChange share;
  share.scope = MemoryScope::shared;
  ASSERT_EQ(updateMemory(store, annPrivate, share, Viewer::of("ann")).error.message, "");
  notices = watcher.look();
  EXPECT_EQ(toldTo(notices, bob), both) << "shared now: it is there for Bob";
}

INSTANTIATE_TEST_SUITE_P(Stores, PrivacyTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace service
