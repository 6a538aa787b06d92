// The REST queries the page's overview, browse and tidy views stand on, on both stores: memories
// without a project as a filter, listings and searches in stored or updated order, each
// project's latest times and the weeks by either time, near-duplicate groups and kept groups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/rest/rest_test_door.h"
#include "service/store/both_stores_test_fixture.h"

namespace service {
namespace {

using nlohmann::json;

class RestQueries : public BothStoresTest {
 protected:
  json get(const std::string& path, QueryParams query = {}, int status = 200) {
    const Reply reply = door.send(RestTestDoor::request("GET", "/api" + path, "", std::move(query)));
    EXPECT_EQ(reply.status, status) << path << " " << reply.body;
    return reply.body.empty() || reply.body.front() != '{' ? json() : json::parse(reply.body);
  }
  Reply send(const std::string& method, const std::string& path, const std::string& body) {
    return door.send(RestTestDoor::request(method, "/api" + path, body));
  }
  // Stores `content` as of `at`; its id.
  std::int64_t addAt(const std::string& content, const char* project, const std::string& at) {
    Memory m{"s", "plan", content, {"t"}, project ? std::optional<std::string>(project) : std::nullopt, 0.5};
    const InsertResult r = insertMemory(store, m, at);
    EXPECT_EQ(r.error.message, "");
    return r.id;
  }
  static std::vector<std::int64_t> idsOf(const json& answer) {
    std::vector<std::int64_t> ids;
    for (const auto& m : answer["memories"]) ids.push_back(m["id"].get<std::int64_t>());
    return ids;
  }

  RestTestDoor door{store};
};

TEST_P(RestQueries, MemoriesWithoutAProjectAreAFilterOfListingsSearchesAndExports) {
  const auto loose = addAt("Loose note about caching", nullptr, "2025-03-01T09:00:00.000Z");
  addAt("Shop note about caching", "shop", "2025-03-01T09:01:00.000Z");
  const auto looseToo = addAt("Another loose one", nullptr, "2025-03-01T09:02:00.000Z");
  EXPECT_EQ(idsOf(get("/memories", {{"no_project", "true"}})), (std::vector<std::int64_t>{looseToo, loose}));
  EXPECT_EQ(idsOf(get("/memories", {{"no_project", "true"}, {"q", "caching"}})), (std::vector<std::int64_t>{loose}));
  EXPECT_EQ(get("/memories", {{"no_project", "false"}})["count"], 3);
  EXPECT_EQ(get("/memories", {{"no_project", "true"}, {"project", "shop"}}, 400)["success"], false);
  const Reply exported =
      door.send(RestTestDoor::request("GET", "/api/export", "", {{"no_project", "true"}, {"format", "jsonl"}}));
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), 2);
  EXPECT_EQ(exported.body.find("Shop note"), std::string::npos);
}

TEST_P(RestQueries, ListingsAndSearchesAreSortedByStoredOrUpdatedTime) {
  const auto first = addAt("Deploy one", "shop", "2025-03-01T09:00:00.000Z");
  const auto second = addAt("Deploy two", "shop", "2025-03-02T09:00:00.000Z");
  const auto third = addAt("Deploy three", "shop", "2025-03-03T09:00:00.000Z");
  // The oldest changes now: last updated, still stored first.
  ASSERT_EQ(send("PATCH", "/memories/" + std::to_string(first), R"({"content":"Deploy one, changed"})").status, 200);
  EXPECT_EQ(idsOf(get("/memories")), (std::vector<std::int64_t>{third, second, first}));
  EXPECT_EQ(idsOf(get("/memories", {{"sort", "newest"}})), (std::vector<std::int64_t>{third, second, first}));
  const json updated = get("/memories", {{"sort", "updated"}, {"limit", "2"}});
  EXPECT_EQ(idsOf(updated), (std::vector<std::int64_t>{first, third}));
  // The next page goes on from the last one's updated time and id.
  const json& last = updated["memories"][1];
  EXPECT_EQ(idsOf(get("/memories", {{"sort", "updated"},
                                    {"before_updated", last["updated_at"].get<std::string>()},
                                    {"before_id", std::to_string(last["id"].get<std::int64_t>())}})),
            (std::vector<std::int64_t>{second}));
  // A search: its matches in the order asked for, paged the same.
  const std::vector<std::int64_t> ranked = idsOf(get("/memories", {{"q", "deploy"}}));
  EXPECT_EQ(ranked.size(), 3u);
  EXPECT_EQ(idsOf(get("/memories", {{"q", "deploy"}, {"sort", "newest"}})),
            (std::vector<std::int64_t>{third, second, first}));
  EXPECT_EQ(idsOf(get("/memories", {{"q", "deploy"}, {"sort", "updated"}})),
            (std::vector<std::int64_t>{first, third, second}));
  const json page = get("/memories", {{"q", "deploy"}, {"sort", "newest"}, {"limit", "2"}, {"offset", "1"}});
  EXPECT_EQ(idsOf(page), (std::vector<std::int64_t>{second, first}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_FALSE(page.contains("next_offset"));
  EXPECT_EQ(get("/memories", {{"q", "deploy"}, {"sort", "newest"}, {"limit", "1"}})["next_offset"], 1);
}

TEST_P(RestQueries, CountsCarryEachProjectsLatestTimesAndWeeksByEitherTime) {
  addAt("Old shop note", "shop", "2025-03-03T09:00:00.000Z");  // a Monday
  const auto late = addAt("Later shop note", "shop", "2025-03-12T10:00:00.000Z");
  addAt("Site note", "site", "2025-03-20T08:00:00.000Z");
  const json counts = get("/stats");
  ASSERT_EQ(counts["projects"].size(), 2u);
  EXPECT_EQ(counts["projects"][0]["project"], "shop");
  EXPECT_EQ(counts["projects"][0]["last_stored_at"], "2025-03-12T10:00:00.000Z");
  EXPECT_EQ(counts["projects"][0]["last_updated_at"], "2025-03-12T10:00:00.000Z");
  EXPECT_EQ(counts["weeks"], json::parse(R"([{"week":"2025-03-03","count":1},{"week":"2025-03-10","count":1},
                                             {"week":"2025-03-17","count":1}])"));
  ASSERT_EQ(send("PATCH", "/memories/" + std::to_string(late), R"({"type":"bug"})").status, 200);
  const json after = get("/stats", {{"weeks", "updated"}});
  EXPECT_EQ(after["projects"][0]["last_stored_at"], "2025-03-12T10:00:00.000Z");
  EXPECT_GT(after["projects"][0]["last_updated_at"].get<std::string>(), "2026");
  EXPECT_EQ(after["weeks"].size(), 3u);
  EXPECT_EQ(after["weeks"][0]["week"], "2025-03-03");
  EXPECT_GT(after["weeks"][2]["week"].get<std::string>(), "2026") << "the changed one counts in this week";
  EXPECT_EQ(get("/stats", {{"weeks", "changed"}}, 400)["success"], false);
}

TEST_P(RestQueries, NearDuplicatesAreGroupedWithinAProjectAndAKeptGroupStaysAwayUntilOneChanges) {
  const std::string text =
      "Deploy steps\n\nRun make deploy from the release branch, then check the health page and the error rate "
      "for ten minutes before announcing the release in the team channel.";
  const auto a = addAt(text, "shop", "2025-03-01T09:00:00.000Z");
  const auto b = addAt(text + " Roll back with make rollback.", "shop", "2025-03-02T09:00:00.000Z");
  addAt(text, "site", "2025-03-03T09:00:00.000Z");  // the same text in another project: no pair
  addAt("Cache design\n\nHot rows stay for sixty seconds.", "shop", "2025-03-04T09:00:00.000Z");
  json similar = get("/stats/similar", {{"project", "shop"}});
  ASSERT_EQ(similar["count"], 1) << similar.dump();
  json group = similar["groups"][0];
  EXPECT_EQ(group["ids"], json({b, a}));
  EXPECT_GT(group["similarity"].get<double>(), 0.7);
  EXPECT_LT(group["similarity"].get<double>(), 1.0);
  EXPECT_EQ(similar["scanned"], 3);
  EXPECT_EQ(get("/stats/similar")["count"], 1) << "every project, each on its own";
  EXPECT_EQ(get("/stats/similar", {{"no_project", "true"}})["count"], 0);

  // Kept as it is: gone from the groups, and from the headings' (the same two memories).
  json members = json::array();
  for (const auto& m : group["memories"]) members.push_back({{"id", m["id"]}, {"updated_at", m["updated_at"]}});
  const std::string keep = json{{"memories", members}}.dump();
  ASSERT_EQ(get("/stats/headings", {{"project", "shop"}})["count"], 1);
  const Reply kept = send("POST", "/tidy/keep", keep);
  ASSERT_EQ(kept.status, 200) << kept.body;
  similar = get("/stats/similar", {{"project", "shop"}});
  EXPECT_EQ(similar["count"], 0);
  EXPECT_EQ(similar["kept"], 1);
  EXPECT_EQ(get("/stats/headings", {{"project", "shop"}})["count"], 0);
  // One of them changes: the group is back, and the old keep is refused as stale.
  ASSERT_EQ(send("PATCH", "/memories/" + std::to_string(b), json{{"content", text + " Roll back by hand."}}.dump()).status,
            200);
  EXPECT_EQ(get("/stats/similar", {{"project", "shop"}})["count"], 1);
  const Reply stale = send("POST", "/tidy/keep", keep);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(json::parse(stale.body)["conflict_id"], b);
  static const struct {
    const char* body;
    int status;
  } kRefused[] = {
      {R"({"memories":[]})", 400},
      {R"({"memories":[{"id":1,"updated_at":"x"}]})", 400},
      {R"({"memories":[{"id":1,"updated_at":"x"},{"id":1,"updated_at":"x"}]})", 400},
      {R"({"memories":[{"id":"1","updated_at":"x"},{"id":2,"updated_at":"x"}]})", 400},
      {R"({"ids":[1,2]})", 400},
      {R"({"memories":[{"id":1,"updated_at":"x"},{"id":2,"updated_at":"x"}]})", 409},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(send("POST", "/tidy/keep", c.body).status, c.status);
  }
}

TEST_P(RestQueries, RetiredMemoriesAreListedOnTheirOwnAndRestored) {
  const auto mirror = [&](const std::vector<std::string>& headings) {
    json sections = json::array();
    for (const auto& h : headings) sections.push_back({{"heading", h}, {"content", h + "\n\nText of " + h}, {"type", "plan"}});
    const json body = {{"files", {{{"server", "s"}, {"kind", "memory"}, {"project", "shop"}, {"path", "p/memory/a.md"},
                                   {"tags", json::array()}, {"sections", sections}}}}};
    const Reply reply = send("POST", "/mirror", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["files"][0];
  };
  mirror({"Alpha", "Beta"});
  const json second = mirror({"Alpha"});
  ASSERT_EQ(second["retired"].size(), 1u);
  const auto retired = second["retired"][0].get<std::int64_t>();
  const json only = get("/memories", {{"only", "retired"}});
  EXPECT_EQ(idsOf(only), (std::vector<std::int64_t>{retired}));
  EXPECT_TRUE(only["memories"][0].contains("retired_at"));
  EXPECT_EQ(get("/memories")["count"], 1);
  EXPECT_EQ(get("/memories", {{"only", "retired"}, {"q", "beta"}}, 400)["success"], false);
  const Reply restored = send("POST", "/memories/" + std::to_string(retired) + "/restore", "");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(get("/memories", {{"only", "retired"}})["count"], 0);
  EXPECT_EQ(get("/memories")["count"], 2);
}

INSTANTIATE_TEST_SUITE_P(Stores, RestQueries, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& store) { return store.param; });

}  // namespace
}  // namespace service
