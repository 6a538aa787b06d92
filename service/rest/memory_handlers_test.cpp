// Tests of reading, changing, forgetting, counting, exporting and importing over REST, through
// the router as a client reaches them.
#include "service/rest/memory_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "service/core/text.h"
#include "service/rest/rest_test_door.h"
#include "shaping/sections.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

using nlohmann::json;

// Every test gets its own fixture, and with it an empty in-memory store, so ids start from 1 in
// each one; several tests below rely on that when they expect ids such as 5, 3 and 1.
class MemoryHandlersTest : public ::testing::Test {
 protected:
  // openStore answers with an error text, "" meaning success. The assertion is fatal, so a store
  // that fails to open ends the test here instead of in every request after it.
  void SetUp() override { ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), ""); }

  // Paths are given without "/api", and query parameters separately from the path. The default
  // `auth` carries the key the door accepts; a test of refusals passes its own.
  Reply send(const std::string& method, const std::string& path, const std::string& body = "", QueryParams query = {},
             const std::string& auth = "Bearer k3y") {
    return door.send(RestTestDoor::request(method, "/api" + path, body, std::move(query), auth));
  }
  // Stores through the tool route a client uses, not by insertMemory, so a test of the REST routes
  // also depends on tolv_remember working. A null `project` leaves the member out of the arguments
  // altogether.
  std::int64_t remember(const std::string& content, const std::string& type = "plan", const char* project = "shop",
                        std::vector<std::string> tags = {"a"}) {
    json args = {{"content", content}, {"type", type}, {"tags", tags}, {"confidence", 0.5}};
    if (project != nullptr) args["project"] = project;
    const Reply reply =
        send("POST", "/tools/call", json{{"server", "s"}, {"tool", "tolv_remember"}, {"arguments", args}}.dump());
    // A fatal assertion cannot be used in a function that returns a value, so this one only
    // records the failure; the body is printed because the next line throws when it holds no id.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["id"].get<std::int64_t>();
  }

  // Declared before `door`, which is built from it: members are initialised in the order of
  // declaration and destroyed in reverse.
  Store store;
  RestTestDoor door{store};
};

TEST_F(MemoryHandlersTest, ReadsChangesAndForgetsOneMemory) {
  const auto id = remember("Deploy steps\n\nRun the script.");
  const std::string path = "/memories/" + std::to_string(id);
  Reply got = send("GET", path);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["memory"]["content"], "Deploy steps\n\nRun the script.");

  // Every changeable member is sent at once. The null project is a value of its own that clears
  // the project, unlike leaving the member out.
  const Reply changed =
      send("PATCH", path,
           R"({"content":"Deploy steps\n\nRun make deploy.","type":"decision","tags":["b","b"],"project":null,)"
           R"("confidence":0.5})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const json memory = json::parse(changed.body)["memory"];
  // A change keeps the id, so links and later requests to the same path go on working.
  EXPECT_EQ(memory["id"], id);
  EXPECT_EQ(memory["type"], "decision");
  EXPECT_EQ(memory["tags"], json({"b"}));  // repeats fold, as every interface folds them
  EXPECT_EQ(memory["confidence"], 0.5);
  EXPECT_TRUE(memory["project"].is_null());
  // Re-indexed: the new words find it, the old ones do not.
  EXPECT_EQ(json::parse(send("GET", "/memories", "", {{"q", "make"}}).body)["count"], 1);
  // "script" stood only in the replaced text, so a count of 1 here would mean that the index still
  // holds words of the old content.
  EXPECT_EQ(json::parse(send("GET", "/memories", "", {{"q", "script"}}).body)["count"], 0);

  EXPECT_EQ(send("DELETE", path).body, R"({"success":true,"id":)" + std::to_string(id) + "}");
  // Once forgotten, the id answers 404 to reading, to a second DELETE and to a change that is
  // valid in itself; the PATCH must not bring the memory back.
  EXPECT_EQ(send("GET", path).status, 404);
  EXPECT_EQ(send("DELETE", path).status, 404);
  EXPECT_EQ(send("PATCH", path, R"({"type":"bug"})").status, 404);
}

TEST_F(MemoryHandlersTest, RefusesWhatIsWrong) {
  // The first memory is the target of the changes below. The second, stored right after it, has id
  // + 1 and holds the content "two" that the conflicting PATCH asks for.
  const auto id = remember("one");
  remember("two");
  const std::string path = "/memories/" + std::to_string(id);
  // Being static, the table takes `path` from the first run of this test only. That holds when the
  // test is repeated in one process, since a fresh store gives its first memory the same id again.
  static const struct {
    const char* method;
    std::string path;
    const char* body;
    int status;
    const char* error;  // a part of the message
  } kCases[] = {
      {"GET", "/memories/x", "", 400, "whole number"},
      {"GET", "/memories/0", "", 400, "whole number"},
      {"GET", "/memories/+1", "", 400, "whole number"},
      {"GET", "/memories/99999999999999999999", "", 400, "whole number"},
      {"PATCH", path, "not json", 400, "JSON object"},
      {"PATCH", path, "[]", 400, "JSON object"},
      {"PATCH", path, "{}", 400, "names none of"},
      {"PATCH", path, R"({"content":""})", 400, "\"content\""},
      {"PATCH", path, R"({"type":"idea"})", 400, "\"type\""},
      {"PATCH", path, R"({"tags":[1]})", 400, "\"tags[0]\""},
      {"PATCH", path, R"({"project":3})", 400, "\"project\""},
      {"PATCH", path, R"({"id":3})", 400, "unknown member"},
      {"PATCH", path, R"({"content":"two"})", 409, "holds this content"},
      {"PUT", path, "", 405, "use GET, PATCH, DELETE"},
      {"POST", "/stats", "", 405, "use GET"},
      {"GET", "/import", "", 405, "use POST"},
      {"GET", "/export", "", 200, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const Reply reply = send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The one case without an error is the export that succeeds. Its body is two JSON lines, one
    // per memory, which a single parse would reject, so only its status is checked.
    if (c.error != nullptr) {
      const json answer = json::parse(reply.body);
      EXPECT_EQ(answer["success"], false);
      EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << reply.body;
    }
  }
  // A conflict also names the memory that already holds the content, here the second one, so that
  // a client can lead its user there.
  EXPECT_EQ(json::parse(send("PATCH", path, R"({"content":"two"})").body)["conflict_id"], id + 1);
  // The key is asked for on reading, changing, counting and moving memories alike. The same "{}"
  // body goes to each route, and the answer must be 401 whatever the route would have made of it.
  for (const auto& [method, p] : std::vector<std::pair<std::string, std::string>>{{"GET", path},
                                                                                  {"PATCH", path},
                                                                                  {"DELETE", path},
                                                                                  {"GET", "/stats"},
                                                                                  {"GET", "/stats/headings"},
                                                                                  {"GET", "/export"},
                                                                                  {"POST", "/import"}}) {
    SCOPED_TRACE(method + " " + p);
    for (const std::string auth : {"", "Bearer wrong"}) {
      const Reply refused = send(method, p, "{}", {}, auth);
      EXPECT_EQ(refused.status, 401);
      // The refusal must not give away the key that would have been accepted.
      EXPECT_EQ(refused.body.find("k3y"), std::string::npos);
    }
  }
  EXPECT_EQ(json::parse(send("GET", path).body)["memory"]["content"], "one") << "nothing refused changed it";
}

TEST_F(MemoryHandlersTest, CountsAndRepeatedHeadings) {
  // Ids 1, 2 and 3: one heading in all three, twice in "shop" and once in "site", with one plan
  // and two bugs.
  remember("Deploy\n\none", "plan", "shop");
  remember("Deploy\n\ntwo", "bug", "shop");
  remember("Deploy\n\nthree", "bug", "site");
  const json counts = json::parse(send("GET", "/stats").body);
  EXPECT_EQ(counts["total"], 3);
  // The largest count comes first: "shop" with 2 before "site" with 1, and below it "bug" with 2
  // before "plan" with 1.
  EXPECT_EQ(counts["projects"][0]["project"], "shop");
  EXPECT_EQ(counts["projects"][0]["count"], 2);
  EXPECT_EQ(counts["types"][0], json({{"type", "bug"}, {"count", 2}}));
  EXPECT_EQ(counts["tags"][0], json({{"tag", "a"}, {"count", 3}}));
  EXPECT_EQ(counts["weeks"].size(), 1u);
  EXPECT_EQ(json::parse(send("GET", "/stats", "", {{"project", "site"}}).body)["total"], 1);
  // A misspelt parameter is refused. Were it ignored, the caller would take the counts of all
  // projects for those of one.
  EXPECT_EQ(send("GET", "/stats", "", {{"projects", "site"}}).status, 400);

  const json repeated = json::parse(send("GET", "/stats/headings").body);
  // Headings repeat within a project, so the single "Deploy" of "site" neither joins the group nor
  // makes one. The assertion is fatal because indexing an empty constant array on the next line is
  // undefined.
  ASSERT_EQ(repeated["count"], 1);
  const json group = repeated["groups"][0];
  EXPECT_EQ(group["project"], "shop");
  EXPECT_EQ(group["heading"], "Deploy");
  // Newest first, so the first entry of "memories" below is id 2, the bug.
  EXPECT_EQ(group["ids"], json({2, 1}));
  EXPECT_EQ(group["memories"][0]["type"], "bug");
  // The size of the whole content, heading included: "Deploy" is 6 bytes, the two line breaks 2
  // and "two" 3, which makes 11.
  EXPECT_EQ(group["memories"][0]["bytes"], 11);
}

TEST_F(MemoryHandlersTest, ListsByTagWithACursor) {
  // Memories 1, 3 and 5 are tagged "odd", 2 and 4 "even". Newest first, the odd ones make a page
  // of 5 and 3 and then a page of 1.
  for (int i = 1; i <= 5; ++i) remember("memory " + std::to_string(i), "plan", "shop", {i % 2 == 0 ? "even" : "odd"});
  const json page = json::parse(send("GET", "/memories", "", {{"tag", "odd"}, {"limit", "2"}}).body);
  ASSERT_EQ(page["count"], 2);
  EXPECT_EQ(page["memories"][0]["id"], 5);
  EXPECT_EQ(page["memories"][1]["id"], 3);
  // The cursor is the last id of the page before and is itself left out: `before` 3 goes on with
  // 1. The limit counts the memories that pass the tag filter, not the ones skipped.
  const json next = json::parse(send("GET", "/memories", "", {{"tag", "odd"}, {"limit", "2"}, {"before", "3"}}).body);
  ASSERT_EQ(next["count"], 1);
  EXPECT_EQ(next["memories"][0]["id"], 1);
  EXPECT_EQ(send("GET", "/memories", "", {{"before", "x"}}).status, 400);
  // The newest content, "memory 5", has 8 characters, so a cut at 7 drops the digit and keeps the
  // space.
  const json cut = json::parse(send("GET", "/memories", "", {{"chars", "7"}, {"limit", "1"}}).body)["memories"][0];
  EXPECT_EQ(cut["content"], "memory ");
  EXPECT_EQ(cut["truncated"], true);
  // The flag is there only when something was cut; a content that fits has no "truncated" member,
  // not a false one.
  EXPECT_FALSE(json::parse(send("GET", "/memories", "", {{"chars", "100"}}).body)["memories"][0].contains("truncated"));
  EXPECT_EQ(send("GET", "/memories", "", {{"chars", "0"}}).status, 400);
}

TEST_F(MemoryHandlersTest, ExportsJsonLinesThatImportIntoAFreshStore) {
  remember("Deploy steps\n\nRun it.", "plan", "shop", {"a", "b"});
  // No project and no tags, so that the round trip covers the absent values as well as the set
  // ones.
  remember("No project here", "bug", nullptr, {});
  const Reply exported = send("GET", "/export", "", {{"format", "jsonl"}});
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.contentType, "application/x-ndjson; charset=utf-8");
  // One line per memory, although the first content has line breaks of its own: in JSON they are
  // escaped, so a raw line break only ends a record.
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), 2);
  EXPECT_EQ(json::parse(exported.body.substr(0, exported.body.find('\n')))["content"], "Deploy steps\n\nRun it.")
      << "oldest first";
  // No format is named here, and the answer is still JSON Lines.
  const std::string shop = send("GET", "/export", "", {{"project", "shop"}}).body;
  EXPECT_EQ(std::count(shop.begin(), shop.end(), '\n'), 1);

  Store fresh;
  ASSERT_EQ(openStore(fresh, ":memory:", OpenMode::readWrite), "");
  ServiceContext freshContext{&fresh};
  // The handler is called directly because `door` serves the other store. The owner stands in for
  // the caller the front door would have decided on.
  const Reply imported = answerOf(handleImport(freshContext, Caller::owner(), exported.body));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, R"({"success":true,"lines":2,"stored":2,"duplicates":0})");
  EXPECT_EQ(answerOf(handleImport(freshContext, Caller::owner(), exported.body)).body,
            R"({"success":true,"lines":2,"stored":0,"duplicates":2})")
      << "an import is de-duplicated as remember calls are";
  // Both lists come in the same order, so they can be compared position by position; the size is
  // asserted first to keep the indexing within bounds.
  const auto original = listMemories(store, {}).memories;
  const auto copied = listMemories(fresh, {}).memories;
  ASSERT_EQ(copied.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(copied[i].memory.content, original[i].memory.content);
    EXPECT_EQ(copied[i].memory.tags, original[i].memory.tags);
    EXPECT_EQ(copied[i].memory.project, original[i].memory.project);
    EXPECT_EQ(copied[i].storedAt, original[i].storedAt) << "the time is kept";
  }
}

// An export longer than an answer made whole is made in parts, oldest first, with the bytes of
// the export made whole; a memory forgotten while it is made is left out.
TEST_F(MemoryHandlersTest, ALongExportIsMadeInPartsWithTheBytesOfOneMadeWhole) {
  // 1,500 memories (more than one page of ids), of 100 bytes to 90 KB, about 23 MB together.
  for (int i = 0; i < 1500; ++i) {
    // Sizes vary without being random, so that parts end at different places within the memories.
    // Memory 1 gets 100 + 7919 = 8019 letters, memory 3 gets 100 + 23757 % 20000 = 3857, and each
    // hundredth gets 90000.
    const std::size_t size = i % 100 == 0 ? 90000 : 100 + static_cast<std::size_t>(i * 7919 % 20000);
    // The running number makes each content different, so none is folded into another as a
    // duplicate.
    Memory memory{"s", i % 7 == 0 ? "bug" : "plan", "note " + std::to_string(i) + " " + std::string(size, 'n'), {}, std::nullopt, 0.5};
    if (i % 2 == 0) memory.tags = {"even"};
    if (i % 3 == 0) memory.project = "shop";
    // Stored directly, with one time for all: the time cannot tell the memories apart, so the
    // order of the export has to come from something else.
    ASSERT_EQ(insertMemory(store, memory, "2025-03-01T09:30:00.000Z").error.message, "");
  }
  // The export as it was made whole: every memory passing the filter, oldest first.
  const auto whole = [this](ListFilter filter) {
    std::vector<StoredMemory> all;
    // Above the 1500 stored, so that one listing holds them all.
    filter.limit = 100000;
    // The listing is newest first; putting each row in front turns it into the oldest-first order
    // of the export.
    for (const auto& row : listMemories(store, filter).memories) all.insert(all.begin(), row);
    std::string out;
    for (const auto& row : all) out += dumpJson(memoryJson(row)) + "\n";
    return out;
  };
  static const struct {
    const char* name;
    QueryParams params;
    // Whether the reply must carry a producer that makes the body piece by piece, or the finished
    // body.
    bool inParts;
  } kCases[] = {
      {"all", {}, true},
      {"one type", {{"type", "bug"}}, true},
      {"one tag of one project", {{"tag", "even"}, {"project", "shop"}}, true},
      {"short: made whole", {{"project", "none such"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same parameters as a store filter, so that the expected bytes come from the listing and
    // not from the export under test.
    ListFilter filter;
    for (const auto& [name, value] : c.params) {
      if (name == "type") filter.type = value;
      if (name == "tag") filter.tags.push_back(value);
      if (name == "project") filter.project = value;
    }
    Reply reply = send("GET", "/export", "", c.params);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.producer != nullptr, c.inParts);
    collectBody(reply);
    const std::string expected = whole(filter);
    // Sizes are compared first and the bytes only as true or false, because a failing EXPECT_EQ
    // would print megabytes of text.
    EXPECT_EQ(reply.body.size(), expected.size());
    EXPECT_TRUE(reply.body == expected);
  }

  Reply reply = send("GET", "/export", "", {});
  ASSERT_NE(reply.producer, nullptr);
  std::string body = reply.body;
  // Makes one part and requires that more is to come; otherwise forgetting a memory afterwards
  // would test nothing.
  ASSERT_TRUE(reply.producer->next(body));
  // Near the end of the 1500 ids, so its part has not been made yet when it goes.
  ASSERT_EQ(forgetMemory(store, 1400).error.message, "");
  // Each call appends to `body`, and false means that the export is complete.
  while (reply.producer->next(body)) {
  }
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1499);
  EXPECT_EQ(body, whole({})) << "made as the store is when each part is made";
}

TEST_F(MemoryHandlersTest, AnImportWithABadLineStoresNothing) {
  const std::string good = R"({"server":"s","type":"plan","content":"fine","tags":[],"confidence":0.5})";
  static const struct {
    std::string body;
    const char* error;
  } kCases[] = {
      {good + "\nnot json\n", "line 2: not a JSON object"},
      {good + "\n\n" + R"({"type":"plan","content":"","tags":[],"confidence":0.5})",
       "line 3: \"content\" must not be empty"},
      {R"({"content":"x","type":"idea","tags":[],"confidence":0.5})", "line 1: \"type\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Reply reply = send("POST", "/import", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(json::parse(reply.body)["error"].get<std::string>().find(c.error), std::string::npos) << reply.body;
  }
  // The good first lines are not stored either, so a corrected file can be sent again as a whole.
  EXPECT_TRUE(listMemories(store, {}).memories.empty());
}

TEST_F(MemoryHandlersTest, MarkdownSplitsBackIntoTheSameSections) {
  // The line with "##" would start a section of its own when the export is split again, so it must
  // come back escaped; the one with "####" does not split and stays as it is.
  remember("Deploy steps\n\nRun it.\n## Not a heading\n#### deep is fine", "plan", "shop");
  // The mark of a content that already starts with a heading must not double: the section is
  // headed "Cache", not "# Cache".
  remember("# Cache\nTTL is 60 s.", "plan", "shop");
  remember("One line only", "plan", "shop");
  remember("Elsewhere\n\nx", "plan", "site/web");
  const Reply one = send("GET", "/export", "", {{"format", "markdown"}, {"project", "shop"}});
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.contentType, "text/markdown; charset=utf-8");
  const auto sections = shaping::splitSections(one.body, "shop.md");
  // Three of the four memories, as "site/web" is another project. The fatal check guards the
  // indexing below.
  ASSERT_EQ(sections.size(), 3u) << one.body;
  EXPECT_EQ(sections[0], (shaping::Section{"Deploy steps", "Run it.\n\\## Not a heading\n#### deep is fine"}));
  EXPECT_EQ(sections[1], (shaping::Section{"Cache", "TTL is 60 s."}));
  // With nothing after the first line, that line is both heading and text, so the section is not
  // empty.
  EXPECT_EQ(sections[2], (shaping::Section{"One line only", "One line only"}));

  // Without a project the answer is a tar archive with a file for each project.
  const Reply all = send("GET", "/export", "", {{"format", "markdown"}});
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.contentType, "application/x-tar");
  // Tar is made of 512-byte blocks. The name of the first entry is at the start of its header and
  // the "ustar" mark at byte 257, which the checks below read directly.
  EXPECT_EQ(all.body.size() % 512, 0u);
  EXPECT_EQ(all.body.substr(0, 7), "shop.md");
  // The slash of "site/web" becomes an underscore, so that unpacking makes a file and no
  // directory.
  EXPECT_NE(all.body.find("site_web.md"), std::string::npos);
  EXPECT_EQ(all.body.substr(257, 5), "ustar");
  EXPECT_EQ(send("GET", "/export", "", {{"format", "csv"}}).status, 400);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// A store failure answers by its code wherever it comes from: an id no memory has is a 404 on
// reading, changing and forgetting alike; once the store refuses writes (its file was deleted
// under it), every write is a 503 without Retry-After (not before a restart), reads go on.
TEST_F(MemoryHandlersTest, StoreFailuresAnswerByTheirCodeOnEveryRoute) {
  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    const Reply missing = send(method, "/memories/424242", R"({"content":"x"})");
    EXPECT_EQ(missing.status, 404) << method;
    EXPECT_EQ(missing.body, R"({"success":false,"error":"no memory has id 424242"})") << method;
  }

  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  // `door` was built on this Store object, so opening the same object again on a file puts that
  // file behind the routes. A store in memory has no file to delete.
  closeStore(store);
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  const auto id = remember("kept");
  // On POSIX systems this removes only the name: the store's open descriptor still reaches the
  // data, which is why the read at the end can succeed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const std::string one = "/memories/" + std::to_string(id);
  const std::string call =
      json{{"server", "s"},
           {"tool", "tolv_remember"},
           {"arguments", {{"content", "lost"}, {"type", "plan"}, {"tags", json::array()}, {"confidence", 0.5}}}}
          .dump();
  static const struct {
    const char* method;
    const char* path;  // "": the memory stored
    std::string body;
  } kWrites[] = {
      {"POST", "/tools/call", call},
      {"PATCH", "", R"({"content":"changed"})"},
      {"DELETE", "", ""},
      {"POST", "/import", R"({"server":"s","content":"imported","type":"plan","tags":[],"confidence":0.5})"},
  };
  for (const auto& c : kWrites) {
    SCOPED_TRACE(c.method);
    // The id is known only at run time, so an empty path in the table stands for the memory stored
    // above.
    const Reply refused = send(c.method, *c.path == '\0' ? one : c.path, c.body);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("writes are refused until the service is restarted"), std::string::npos)
        << refused.body;
    EXPECT_EQ(refused.body.find(dir.path()), std::string::npos) << "no path goes to clients";
    for (const auto& [name, value] : refused.headers) EXPECT_NE(name, "Retry-After");
  }
  // Reading still works and shows the old content: neither the refused change nor the refused
  // DELETE took effect.
  const Reply got = send("GET", one);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["memory"]["content"], "kept");
}

}  // namespace
}  // namespace service
