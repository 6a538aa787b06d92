// Tests of mirrored files, revisions, restoring and the window in time over REST, through the
// router as a client reaches them.
#include "service/rest/mirror_handlers.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "service/rest/rest_test_door.h"

namespace service {
namespace {

using nlohmann::json;

json section(const std::string& heading, const std::string& text) {
  return {{"heading", heading},
          {"content", heading + "\n\n" + text},
          {"type", "observation"},
          {"tags", {"source:memory", "project:shop", "checkout"}},
          {"confidence", 0.8}};
}

// A file of `sections` (a vector, so that one section is never read as the array itself).
json file(const std::vector<json>& sections, std::optional<std::string> base = std::nullopt) {
  json f = {{"server", "dunmere-agent"},
            {"kind", "memory"},
            {"project", "shop"},
            {"path", "-home-ann-Code-shop/memory/checkout.md"},
            {"tags", {"source:memory", "project:shop", "checkout"}},
            {"sections", json(sections)}};
  if (base) f["base"] = *base;
  return f;
}

// The body of a mirror of `files`.
std::string bodyOf(const std::vector<json>& files) { return json{{"files", json(files)}}.dump(); }

class MirrorHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }

  Reply send(const std::string& method, const std::string& path, const std::string& body = "", QueryParams query = {}) {
    return door.send(RestTestDoor::request(method, "/api" + path, body, std::move(query)));
  }
  // A mirror of `files` (one file alone, or an array of them).
  json mirror(const json& files, int status = 200) {
    const json list = files.is_array() ? files : json::array({files});
    const Reply reply = send("POST", "/mirror", json{{"files", list}}.dump());
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }
  std::size_t count(QueryParams query = {}) {
    const Reply reply = send("GET", "/memories", "", std::move(query));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["count"].get<std::size_t>();
  }

  Store store;
  RestTestDoor door{store};
};

TEST_F(MirrorHandlersTest, MirrorsEditsAndRetiresAndShowsTheHistory) {
  const json first = mirror({file({section("Retries", "Stripe retried."), section("Refunds", "Via the ledger.")}, "")});
  const json done = first["files"][0];
  EXPECT_EQ(done["path"], "-home-ann-Code-shop/memory/checkout.md");
  EXPECT_EQ(done["added"].size(), 2u);
  EXPECT_EQ(done["unchanged"], false);
  const std::int64_t retries = done["ids"][0];
  const std::int64_t refunds = done["ids"][1];

  const json second =
      mirror({file({section("Retries", "Stripe retried twice.")}, done["digest"].get<std::string>())})["files"][0];
  EXPECT_EQ(second["updated"], json({retries}));
  EXPECT_EQ(second["retired"], json({refunds}));

  // The edit's old text is a revision; the memory says when it was last updated.
  const json revisions = json::parse(send("GET", "/memories/" + std::to_string(retries) + "/revisions").body);
  ASSERT_EQ(revisions["count"], 1);
  EXPECT_EQ(revisions["revisions"][0]["content"], "Retries\n\nStripe retried.");
  EXPECT_TRUE(revisions["revisions"][0]["replaced_at"].is_string());
  const json memory = json::parse(send("GET", "/memories/" + std::to_string(retries)).body)["memory"];
  EXPECT_GE(memory["updated_at"].get<std::string>(), memory["stored_at"].get<std::string>());
  EXPECT_FALSE(memory.contains("retired_at"));

  // The retired one: out of listings and searches unless asked for, read by its id, restorable.
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(count({{"include", "retired"}}), 2u);
  EXPECT_EQ(count({{"q", "ledger"}}), 0u);
  EXPECT_TRUE(json::parse(send("GET", "/memories/" + std::to_string(refunds)).body)["memory"].contains("retired_at"));
  const Reply restored = send("POST", "/memories/" + std::to_string(refunds) + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body)["restored"], true);
  EXPECT_EQ(count({{"q", "ledger"}}), 1u);
  EXPECT_EQ(json::parse(send("POST", "/memories/" + std::to_string(refunds) + "/restore").body)["restored"], false);
}

TEST_F(MirrorHandlersTest, ARacingMirrorOfTheSameFileIsTold) {
  const json first = mirror({file({section("Retries", "Stripe retried.")}, "")})["files"][0];
  const std::string base = first["digest"];
  const json won = mirror({file({section("Retries", "Stripe retried twice.")}, base)});
  const json lost = mirror({file({section("Retries", "Stripe gave up.")}, base)}, 409);
  EXPECT_EQ(lost["success"], false);
  EXPECT_EQ(lost["file"], 1);
  EXPECT_EQ(lost["path"], "-home-ann-Code-shop/memory/checkout.md");
  EXPECT_EQ(lost["current"], won["files"][0]["digest"]);
  EXPECT_EQ(json::parse(send("GET", "/memories", "", {{"q", "gave"}}).body)["count"], 0);
}

TEST_F(MirrorHandlersTest, RefusesWhatIsNoMirrorAndWritesNothing) {
  mirror({file({section("Retries", "Stripe retried.")})});
  static const struct {
    const char* name;
    std::string body;
    int status;
    const char* error;  // a part of the message
  } kCases[] = {
      {"not JSON", "{", 400, "not valid JSON"},
      {"no files", "{}", 400, "\"files\" must be an array"},
      {"unknown member", json{{"files", json::array()}, {"dry", true}}.dump(), 400, "unknown member \"dry\""},
      {"a file of the wrong kind", bodyOf({json::array()}), 400, "file 1: a file is a JSON object"},
      {"sections that do not parse",
       bodyOf({file({{{"heading", "Retries"}, {"content", 7}, {"type", "bug"}}})}), 400,
       "file 1: section 1: \"content\" must be a string"},
      {"a section without a type", bodyOf({file({{{"heading", "Retries"}, {"content", "Retries\n\nx"}}})}),
       400, "\"type\" is missing"},
      {"a misspelt member of a section",
       bodyOf({file({{{"heading", "R"}, {"content", "R\n\nx"}, {"type", "bug"}, {"tag", {"x"}}}})}),
       400, "unknown member \"tag\""},
      {"an identity with control characters",
       [] {
         json f = file({section("Retries", "x")});
         f["project"] = "sh\top";
         return bodyOf({f});
       }(),
       400, "\"project\" must not hold control characters"},
      {"a path that climbs out of its root",
       [] {
         json f = file({section("Retries", "x")});
         f["path"] = "../../.ssh/config";
         return bodyOf({f});
       }(),
       400, "climb out of its root"},
      {"a second file that cannot be mirrored",
       [] {
         json bad = file({section("Retries", "x")});
         bad["kind"] = "notes";
         json good = file({section("Taxes", "VAT.")});
         good["path"] = "-home-ann-Code-shop/memory/taxes.md";
         return bodyOf({good, bad});
       }(),
       400, "file 2: \"kind\" must be one of"},
      {"too large", std::string(kMaxBodyBytes + 1, ' '), 413, "larger than"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = send("POST", "/mirror", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find(c.error), std::string::npos) << reply.body;
  }
  EXPECT_EQ(count(), 1u) << "nothing was written";
  EXPECT_EQ(send("GET", "/memories/x/revisions").status, 400);
  EXPECT_EQ(send("GET", "/memories/99/revisions").status, 404);
  EXPECT_EQ(send("POST", "/memories/99/restore").status, 404);
  EXPECT_EQ(send("GET", "/mirror").status, 405);
}

TEST_F(MirrorHandlersTest, ListingsAndSearchesTakeAWindowInTime) {
  mirror({file({section("Retries", "Stripe retried.")})});
  static const struct {
    QueryParams query;
    int status;
    std::size_t count;
  } kCases[] = {
      {{{"since", "7d"}}, 200, 1},
      {{{"since", "2999-01-01"}}, 200, 0},
      {{{"until", "2000-01-01"}}, 200, 0},
      {{{"since", "2000-01-01"}, {"until", "2999-01-01T00:00:00Z"}}, 200, 1},
      {{{"q", "stripe"}, {"since", "1h"}}, 200, 1},
      {{{"q", "stripe"}, {"until", "1h"}}, 200, 0},
      {{{"since", "last week"}}, 400, 0},
      {{{"include", "everything"}}, 400, 0},
      {{{"q", "stripe"}, {"include", "retired"}}, 400, 0},
  };
  for (const auto& c : kCases) {
    const Reply reply = send("GET", "/memories", "", c.query);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(reply.body)["count"], c.count) << reply.body;
    }
  }
}

}  // namespace
}  // namespace service
