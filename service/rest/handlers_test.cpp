// Tests of the service's answers, without a socket.
#include "service/rest/handlers.h"
#include "service/rest/rest_test_door.h"
#include "service/rest/routes.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/core/text.h"

namespace service {
namespace {

using nlohmann::json;


// The body of a reply, whole: what its producer makes, if it has one, after its `body`.
std::string bodyOf(Reply reply) {
  collectBody(reply);
  return reply.body;
}

// Needs ordered_json: bodies are compared as text, and plain json would sort the names and put
// "error" before "success".
std::string errorBody(const std::string& message) {
  return nlohmann::ordered_json{{"success", false}, {"error", message}}.dump();
}

// Builds a valid remember call unless an argument is bad on purpose. An empty `project` leaves the
// member out, which is stored as no project rather than as an empty name.
std::string call(const std::string& content, const std::string& type, const std::string& project = "shop") {
  json args = {{"content", content}, {"type", type}, {"tags", {"source:memory"}}, {"confidence", 0.8}};
  if (!project.empty()) args["project"] = project;
  return json{{"server", "dunmere-agent"}, {"tool", "tolv_remember"}, {"arguments", args}}.dump();
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }
  std::size_t rowCount() { return listMemories(store, {}).memories.size(); }
  Store store;
  ServiceContext context{&store};
  const Caller kOwner = Caller::owner();
};

TEST_F(HandlersTest, StoresAValidCallAndAnswersItsId) {
  const Reply first = answerOf(handleToolsCall(context, kOwner, call("Deploy steps\n\nRun it.", "observation")));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"success":true,"id":1})");
  EXPECT_EQ(answerOf(handleToolsCall(context, kOwner, call("second", "plan", ""))).body, R"({"success":true,"id":2})");

  const auto rows = listMemories(store, {}).memories;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].memory.content, "Deploy steps\n\nRun it.");
  EXPECT_EQ(rows[1].memory.type, "observation");
  EXPECT_EQ(rows[1].memory.project, std::optional<std::string>("shop"));
  EXPECT_EQ(rows[0].memory.project, std::nullopt);
}

TEST_F(HandlersTest, AnEqualCallAnswersTheStoredId) {
  EXPECT_EQ(answerOf(handleToolsCall(context, kOwner, call("Deploy steps", "plan"))).body, R"({"success":true,"id":1})");
  // A retry, or a re-run of the import that draws another type: stored once.
  const Reply again = answerOf(handleToolsCall(context, kOwner, call("Deploy steps", "bug")));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"success":true,"id":1,"duplicate":true})");
  EXPECT_EQ(answerOf(handleToolsCall(context, kOwner, call("Deploy steps", "plan", ""))).body, R"({"success":true,"id":2})")
      << "another project is another memory";
  EXPECT_EQ(rowCount(), 2u);
  EXPECT_EQ(listMemories(store, {}).memories[1].memory.type, "plan");
}

TEST_F(HandlersTest, SearchesWithQ) {
  answerOf(handleToolsCall(context, kOwner, call("Deploy the shop with the deploy script", "plan", "shop")));
  answerOf(handleToolsCall(context, kOwner, call("Ledger deploys need approval", "decision", "ledger")));
  answerOf(handleToolsCall(context, kOwner, call("Cache notes", "plan", "shop")));

  static const struct {
    QueryParams params;
    std::vector<std::string> contents;
  } kCases[] = {
      {{{"q", "deploying"}}, {"Deploy the shop with the deploy script", "Ledger deploys need approval"}},
      {{{"q", "deploying"}, {"project", "ledger"}}, {"Ledger deploys need approval"}},
      {{{"q", "deploying"}, {"type", "plan"}}, {"Deploy the shop with the deploy script"}},
      {{{"q", "deploying"}, {"limit", "1"}}, {"Deploy the shop with the deploy script"}},
      {{{"q", "\"NEAR(*"}}, {}},
      {{{"q", "nothing"}}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kCases));
    const Reply reply = handleListMemories(context, kOwner, c.params);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json answer = json::parse(reply.body);
    EXPECT_EQ(answer["count"], c.contents.size());
    std::vector<std::string> got;
    for (const auto& item : answer["memories"]) got.push_back(item["content"]);
    EXPECT_EQ(got, c.contents);
  }
  const json item = json::parse(handleListMemories(context, kOwner, {{"q", "cache"}}).body)["memories"][0];
  EXPECT_EQ(item["id"], 3);
  EXPECT_EQ(item["snippet"], "Cache notes") << "the text as written";
  EXPECT_EQ(item["highlights"], json::parse("[[0, 5]]")) << "the match as a range";
  EXPECT_TRUE(item["score"].is_number());
  EXPECT_GT(item["relevance"].get<double>(), 0.0);
  EXPECT_LE(item["relevance"].get<double>(), 1.0);
  // The search's count, pages, floor and prefix.
  const json first = json::parse(handleListMemories(context, kOwner, {{"q", "deploying"}, {"limit", "1"}}).body);
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["total_exact"], true);
  EXPECT_EQ(first["next_offset"], 1);
  const json second = json::parse(
      handleListMemories(context, kOwner, {{"q", "deploying"}, {"limit", "1"}, {"offset", "1"}}).body);
  EXPECT_EQ(second["memories"][0]["content"], "Ledger deploys need approval");
  EXPECT_FALSE(second.contains("next_offset"));
  EXPECT_EQ(json::parse(handleListMemories(context, kOwner, {{"q", "deploying"}, {"min_score", "1"}}).body)["count"],
            0)
      << "no memory holds every word with the most weight";
  for (const char* bad : {"-0.1", "1.5", "x", ""}) {
    EXPECT_EQ(handleListMemories(context, kOwner, {{"q", "cache"}, {"min_score", bad}}).status, 400) << bad;
  }
  EXPECT_EQ(handleListMemories(context, kOwner, {{"q", "cache"}, {"offset", "-1"}}).status, 400);
  EXPECT_EQ(handleListMemories(context, kOwner, {{"q", "cache"}, {"prefix", "yes"}}).status, 400);
  EXPECT_EQ(json::parse(handleListMemories(context, kOwner, {{"q", "cac"}, {"prefix", "1"}}).body)["count"],
            json::parse(handleListMemories(context, kOwner, {{"q", "cache"}}).body)["count"]);
  EXPECT_EQ(item["tags"], json({"source:memory"}));
  EXPECT_FALSE(json::parse(handleListMemories(context, kOwner, {}).body)["memories"][0].contains("snippet"));

  const Reply empty = handleListMemories(context, kOwner, {{"q", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, errorBody("\"q\" must not be empty; leave it out to list the newest memories"));
}

TEST_F(HandlersTest, ListingsEndAtTheirByteBoundWithACursor) {
  // Nine memories of a million bytes: one listing of all of them would pass the 8 MiB bound.
  const std::size_t size = 1000 * 1000;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(insertMemory(store,
                           Memory{"s",
                                  "plan",
                                  std::string(1, static_cast<char>('a' + i)) + " kiwi" + std::string(size, ' '),
                                  {},
                                  std::nullopt,
                                  1},
                           "2025-03-01T09:30:00.000Z")
                  .error.message,
              "");
  }
  const Reply first = handleListMemories(context, kOwner, {{"limit", "1000"}});
  ASSERT_EQ(first.status, 200);
  const std::string firstBody = bodyOf(first);
  const json page = json::parse(firstBody);
  EXPECT_EQ(page["count"], 8);
  EXPECT_EQ(page["next_before_id"], 2);
  EXPECT_LE(firstBody.size(), kMaxListContentBytes + 4096);

  const json rest = json::parse(bodyOf(handleListMemories(context, kOwner, {{"before_id", "2"}})));
  EXPECT_EQ(rest["count"], 1);
  EXPECT_EQ(rest["memories"][0]["id"], 1);
  EXPECT_FALSE(rest.contains("next_before_id"));

  const json found = json::parse(handleListMemories(context, kOwner, {{"q", "kiwi"}, {"limit", "100"}}).body);
  EXPECT_LE(found["count"].get<int>(), 8);
  EXPECT_EQ(found["truncated"], true);

  EXPECT_EQ(handleListMemories(context, kOwner, {{"before_id", "x"}}).status, 400);
  EXPECT_EQ(handleListMemories(context, kOwner, {{"before_id", "2"}, {"q", "a"}}).status, 400);
}

// The listing as one store call lists it and as the handler wrote it whole before answers
// were made in parts: the bytes a listing made in parts must have.
std::string listedWhole(Store& store, ListFilter filter, std::size_t chars) {
  filter.contentBytesTotal = kMaxListContentBytes;
  const ListResult listed = listMemories(store, filter);
  EXPECT_EQ(listed.error.message, "");
  using ojson = nlohmann::ordered_json;
  ojson items = ojson::array();
  for (const auto& row : listed.memories) {
    ojson item = memoryJson(row);
    if (chars > 0 && row.memory.content.size() > chars) {
      item["content"] = std::string(cutUtf8(row.memory.content, chars));
      item["truncated"] = true;
    }
    items.push_back(std::move(item));
  }
  if (listed.firstCut) items.back()["truncated"] = true;
  ojson answer{{"success", true}, {"count", items.size()}, {"memories", std::move(items)}};
  if (listed.more && !listed.memories.empty()) answer["next_before_id"] = listed.memories.back().id;
  return dumpJson(answer);
}

// Listings longer than an answer made whole are made in parts, with the bytes of the listing
// made whole: at the byte bound with its cursor, at its limit, cut to `chars`, filtered, and one
// whose first memory alone is larger than the bound.
TEST_F(HandlersTest, ALongListingIsMadeInPartsWithTheBytesOfOneMadeWhole) {
  // Oldest first: one memory of 9 MiB, then 60 of 100 to 300 KB (about 12 MB together), every
  // third one tagged "odd", with a few characters of two bytes where cuts may fall.
  Memory huge{"s", "plan", "huge \xC3\xA9" + std::string(9 << 20, 'h'), {}, std::nullopt, 1};
  ASSERT_EQ(insertMemory(store, huge, "2025-03-01T09:30:00.000Z").error.message, "");
  for (int i = 0; i < 60; ++i) {
    std::string content = "note " + std::to_string(i) + " \xC3\xA9\xC3\xA9 ";
    content += std::string(static_cast<std::size_t>(100000 + (i * 7919) % 200000), static_cast<char>('a' + i % 26));
    std::vector<std::string> tags{"source:memory"};
    if (i % 3 == 0) tags.push_back("odd");
    ASSERT_EQ(insertMemory(store, Memory{"s", "plan", content, tags, i % 2 ? std::optional<std::string>("shop") : std::nullopt, 1},
                           "2025-03-01T09:30:00.000Z")
                  .error.message,
              "");
  }
  static const struct {
    const char* name;
    QueryParams params;
    bool inParts;
  } kCases[] = {
      {"the byte bound ends it", {{"limit", "1000"}}, true},
      {"its limit ends it", {{"limit", "20"}}, true},
      {"cut to chars", {{"limit", "1000"}, {"chars", "1"}}, true},
      {"cut to chars, at a character", {{"limit", "50"}, {"chars", "9"}}, true},
      {"one tag", {{"limit", "1000"}, {"tag", "odd"}}, true},
      {"one project", {{"limit", "1000"}, {"project", "shop"}}, true},
      {"from a cursor to the end", {{"limit", "1000"}, {"before_id", "10"}}, true},
      {"a first memory larger than the bound", {{"limit", "5"}, {"before_id", "2"}}, true},
      {"that one cut to chars", {{"limit", "5"}, {"before_id", "2"}, {"chars", "6"}}, true},
      {"short: made whole", {{"limit", "1"}}, false},
      {"nothing", {{"before_id", "1"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = handleListMemories(context, kOwner, c.params);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.producer != nullptr, c.inParts);
    ListFilter filter;
    filter.limit = kDefaultListLimit;
    std::size_t chars = 0;
    for (const auto& [name, value] : c.params) {
      if (name == "limit") filter.limit = std::stoi(value);
      if (name == "before_id") filter.beforeId = std::stoll(value);
      if (name == "tag") filter.tags.push_back(value);
      if (name == "project") filter.project = value;
      if (name == "chars") chars = std::stoul(value);
    }
    const std::string body = bodyOf(reply);
    const std::string expected = listedWhole(store, filter, chars);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << body.substr(0, 300);
  }
}

// A memory of a listing made in parts that is forgotten before its part is made breaks the
// answer off: the count it began with would not hold.
TEST_F(HandlersTest, AListingMadeInPartsBreaksOffWhenOneOfItsMemoriesGoes) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(insertMemory(store, Memory{"s", "plan", std::to_string(i) + std::string(100000, 'x'), {}, std::nullopt, 1},
                           "2025-03-01T09:30:00.000Z")
                  .error.message,
              "");
  }
  Reply reply = handleListMemories(context, kOwner, {{"limit", "1000"}});
  ASSERT_NE(reply.producer, nullptr);
  std::string body = reply.body;
  ASSERT_TRUE(reply.producer->next(body));
  ASSERT_EQ(forgetMemory(store, 1).error.message, "");
  EXPECT_THROW(
      {
        while (reply.producer->next(body)) {
        }
      },
      std::runtime_error);
}

TEST_F(HandlersTest, RefusesWithoutTheKey) {
  static const struct {
    const char* authorization;
    const char* error;
  } kCases[] = {
      {"", "missing API key: send the header \"Authorization: Bearer KEY\""},
      {"Bearer wrong", "invalid API key"},
      {"Bearer k3", "invalid API key"},
      {"Bearer k3yy", "invalid API key"},
      {"Basic k3y", "invalid API key"},
      {"k3y", "invalid API key"},
      {"Bearer tmk_not-a-member", "invalid API key"},
  };
  const RestTestDoor door(store);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.authorization);
    for (const Reply& reply : {door.send(RestTestDoor::request("POST", "/api/tools/call", call("x", "plan"), {}, c.authorization)),
                               door.send(RestTestDoor::request("GET", "/api/memories", "", {}, c.authorization))}) {
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, errorBody(c.error));
      EXPECT_EQ(reply.body.find("k3y"), std::string::npos);
      ASSERT_EQ(reply.headers.size(), 1u);
      EXPECT_EQ(reply.headers[0].first, "WWW-Authenticate");
    }
  }
  EXPECT_EQ(rowCount(), 0u);
}

TEST_F(HandlersTest, RefusesInvalidDocumentsWithTheReason) {
  static const struct {
    std::string body;
    const char* error;
  } kCases[] = {
      {"not json", "request body is not valid JSON (at byte 2)"},
      {R"({"tool":"tolv_forget","server":"s","arguments":{}})",
       "unknown tool \"tolv_forget\": this service offers only \"tolv_remember\""},
      {call("", "plan"), "\"arguments.content\" must not be empty"},
      {call("x", "idea"),
       "\"arguments.type\" must be one of architecture, convention, decision, bug, plan, research, observation; got "
       "\"idea\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Reply reply = answerOf(handleToolsCall(context, kOwner, c.body));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, errorBody(c.error));
  }
  EXPECT_EQ(rowCount(), 0u);
}

TEST_F(HandlersTest, BodyOverOneMebibyteIsTooLarge) {
  std::string body = call(std::string(kMaxBodyBytes, 'x'), "plan");
  const Reply tooLarge = answerOf(handleToolsCall(context, kOwner, body));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, R"({"success":false,"error":"request body is larger than 1 MiB"})");

  // Exactly at the limit the document is read (and here found to be cut short).
  body.resize(kMaxBodyBytes);
  EXPECT_EQ(answerOf(handleToolsCall(context, kOwner, body)).status, 400);
  EXPECT_EQ(rowCount(), 0u);
}

TEST_F(HandlersTest, ListsWithFiltersNewestFirst) {
  answerOf(handleToolsCall(context, kOwner, call("a", "plan", "shop")));
  answerOf(handleToolsCall(context, kOwner, call("b", "bug", "ledger")));
  answerOf(handleToolsCall(context, kOwner, call("c", "plan", "")));
  answerOf(handleToolsCall(context, kOwner, call("d", "plan", "shop")));

  static const struct {
    QueryParams params;
    std::vector<std::string> contents;
  } kCases[] = {
      {{}, {"d", "c", "b", "a"}},
      {{{"project", "shop"}}, {"d", "a"}},
      {{{"type", "plan"}}, {"d", "c", "a"}},
      {{{"type", "plan"}, {"limit", "2"}}, {"d", "c"}},
      {{{"project", "shop"}, {"project", "ledger"}}, {"b"}},
      {{{"limit", "1000"}}, {"d", "c", "b", "a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kCases));
    const Reply reply = handleListMemories(context, kOwner, c.params);
    ASSERT_EQ(reply.status, 200);
    const json answer = json::parse(reply.body);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["count"], c.contents.size());
    std::vector<std::string> got;
    for (const auto& item : answer["memories"]) got.push_back(item["content"]);
    EXPECT_EQ(got, c.contents);
  }
}

TEST_F(HandlersTest, ListingShowsEveryColumn) {
  answerOf(handleToolsCall(context, kOwner, call("c", "plan", "")));
  const json item = json::parse(handleListMemories(context, kOwner, {}).body)["memories"][0];
  EXPECT_EQ(item["id"], 1);
  EXPECT_EQ(item["server"], "dunmere-agent");
  EXPECT_EQ(item["type"], "plan");
  EXPECT_TRUE(item["project"].is_null());
  EXPECT_EQ(item["tags"], json({"source:memory"}));
  EXPECT_EQ(item["confidence"], 0.8);
  EXPECT_TRUE(item["stored_at"].is_string());
  EXPECT_EQ(item["content"], "c");
}

TEST_F(HandlersTest, ListingRefusesBadParameters) {
  static const struct {
    QueryParams params;
    const char* error;
  } kCases[] = {
      {{{"limit", "0"}}, "\"limit\" must be a whole number from 1 to 1000"},
      {{{"limit", "1001"}}, "\"limit\" must be a whole number from 1 to 1000"},
      {{{"limit", "-1"}}, "\"limit\" must be a whole number from 1 to 1000"},
      {{{"limit", "5x"}}, "\"limit\" must be a whole number from 1 to 1000"},
      {{{"limit", ""}}, "\"limit\" must be a whole number from 1 to 1000"},
      {{{"limit", "99999999999999999999"}}, "\"limit\" must be a whole number from 1 to 1000"},
      {{{"type", "notes"}}, "\"type\" must be one of the seven memory types"},
      {{{"projects", "shop"}},
       "unknown query parameter \"projects\"; use q, project, no_project, type, tag, author, since, until, include,"
       " only, sort, before, before_id, before_updated, chars, limit, min_score, prefix, offset or by"},
      {{{"q", "deploy"}, {"by", "sound"}}, "\"by\" must be words, meaning or both"},
      {{{"sort", "oldest"}}, "\"sort\" must be relevance, newest or updated"},
      {{{"sort", "relevance"}}, "a listing (no \"q\") is sorted newest or updated"},
      {{{"no_project", "yes"}}, "\"no_project\" must be true or false"},
      {{{"no_project", "true"}, {"project", "shop"}}, "\"no_project\" and \"project\" exclude each other"},
      {{{"before_updated", "2026-01-01T00:00:00.000Z"}},
       "\"before_updated\" pages a listing in updated order (sort=updated)"},
      {{{"only", "live"}}, "\"only\" takes one value: retired"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const Reply reply = handleListMemories(context, kOwner, c.params);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, errorBody(c.error));
  }
}

TEST(OtherAnswers, AreJson) {
  const Reply notFound = notFoundReply("GET", "/api/v1/mcp/tools");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, R"({"success":false,"error":"no such endpoint: GET /api/v1/mcp/tools"})");
  const Reply notAllowed = methodNotAllowedReply("DELETE", "POST");
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.body, R"({"success":false,"error":"method DELETE is not allowed here; use POST"})");
  EXPECT_EQ(notAllowed.headers, (std::vector<std::pair<std::string, std::string>>{{"Allow", "POST"}}));
  const Reply refused = restFamily().transport(413, "request body is larger than 1 MiB");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"request body is larger than 1 MiB"})");
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Every write of REST applies the store's secret policy to the content it stores: a remember, a
// change and an import; masked by default (the answer says how many), refused, or kept as it is.
TEST(RestSecrets, EveryWriteKeepsSecretsOutAsThePolicySays) {
  const std::string secret = "AKIAIOSFODNN7EXAMPLE";
  const std::string text = "Deploy with the key " + secret + " from the vault.";
  const std::string masked = "Deploy with the key [redacted: aws access key] from the vault.";
  const auto remember = [](const std::string& content) {
    return nlohmann::json{{"server", "s"},
                          {"tool", "tolv_remember"},
                          {"arguments", {{"content", content}, {"type", "plan"}, {"tags", nlohmann::json::array()},
                                         {"confidence", 0.5}}}}
        .dump();
  };
  static const struct {
    SecretPolicy policy;
    int status;           // of each write
    const char* stored;   // "masked", "plain" or "" (nothing)
  } kCases[] = {
      {SecretPolicy::mask, 200, "masked"},
      {SecretPolicy::refuse, 400, ""},
      {SecretPolicy::off, 200, "plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(secretPolicyName(c.policy)));
    Store store;
    StoreSettings settings;
    settings.secrets = c.policy;
    ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite, settings), "");
    const RestTestDoor door(store);
    const std::string expected = std::string(c.stored) == "masked" ? masked : text;
    // A remember.
    const Reply stored = door.send(RestTestDoor::request("POST", "/api/tools/call", remember(text)));
    EXPECT_EQ(stored.status, c.status) << stored.body;
    EXPECT_EQ(stored.body.find(secret), std::string::npos) << "the secret never comes back";
    if (c.policy == SecretPolicy::mask) {
      EXPECT_EQ(stored.body, R"({"success":true,"id":1,"masked":1})");
    }
    if (c.policy == SecretPolicy::refuse) {
      EXPECT_NE(stored.body.find("1 secret: aws access key"), std::string::npos) << stored.body;
    }
    // An import.
    const std::string line = nlohmann::json{{"server", "s"}, {"type", "bug"}, {"content", "Import " + text},
                                            {"tags", nlohmann::json::array()}, {"confidence", 0.5}}
                                 .dump();
    const Reply imported = door.send(RestTestDoor::request("POST", "/api/import", line + "\n"));
    EXPECT_EQ(imported.status, c.status) << imported.body;
    // A change of a memory stored without a secret.
    const Reply plain = door.send(RestTestDoor::request("POST", "/api/tools/call", remember("Nothing to hide.")));
    ASSERT_EQ(plain.status, 200);
    const std::string id = std::to_string(nlohmann::json::parse(plain.body)["id"].get<int>());
    const Reply changed = door.send(
        RestTestDoor::request("PATCH", "/api/memories/" + id, nlohmann::json{{"content", "Change " + text}}.dump()));
    EXPECT_EQ(changed.status, c.status) << changed.body;
    if (c.policy != SecretPolicy::off) {
      EXPECT_EQ(changed.body.find(secret), std::string::npos);
    }

    const ListResult all = listMemories(store, {});
    std::set<std::string> contents;
    for (const auto& row : all.memories) contents.insert(row.memory.content);
    if (*c.stored == '\0') {
      EXPECT_EQ(contents, (std::set<std::string>{"Nothing to hide."})) << "nothing with the secret was stored";
    } else {
      EXPECT_EQ(contents, (std::set<std::string>{expected, "Import " + expected, "Change " + expected}));
    }
  }
}

}  // namespace
}  // namespace service
