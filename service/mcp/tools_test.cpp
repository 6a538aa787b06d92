// Tests of the three MCP tools against a store in memory, and of their schemas.
#include "service/mcp/tools.h"
#include "service/core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "service/store/mirror.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

using json = nlohmann::json;

// The first way `value` breaks `schema` (the keywords the tools' schemas use), or "".
std::string violation(const json& schema, const json& value, const std::string& path = "$") {
  // A "type" may be one name or an array of names, as in a nullable field, and the value has to
  // match one of them. A type name outside the seven handled here matches nothing, so it is
  // reported as a violation instead of being skipped. A number held as floating point, such as
  // 1.0, does not count as "integer".
  if (const auto type = schema.find("type"); type != schema.end()) {
    const auto matches = [&value](const std::string& name) {
      return (name == "object" && value.is_object()) || (name == "array" && value.is_array()) ||
             (name == "string" && value.is_string()) || (name == "boolean" && value.is_boolean()) ||
             (name == "null" && value.is_null()) || (name == "number" && value.is_number()) ||
             (name == "integer" && value.is_number_integer());
    };
    bool any = type->is_string() && matches(*type);
    if (type->is_array()) {
      for (const json& name : *type) any = any || matches(name);
    }
    if (!any) return path + " is not " + type->dump() + ": " + value.dump();
  }
  // Enum members are compared as whole JSON values, so a field that may be null needs null in its
  // enum as well as in its type.
  if (const auto values = schema.find("enum"); values != schema.end()) {
    if (std::find(values->begin(), values->end(), value) == values->end()) return path + " is not in the enum";
  }
  // Both bounds are inclusive: a confidence of exactly 0 under "minimum": 0 passes. Values that
  // are not numbers skip the range checks, since the type check above has already judged them.
  if (value.is_number() && schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>()) {
    return path + " is below its minimum";
  }
  if (value.is_number() && schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>()) {
    return path + " is above its maximum";
  }
  if (value.is_object()) {
    if (const auto required = schema.find("required"); required != schema.end()) {
      for (const json& name : *required) {
        if (!value.contains(name.get<std::string>())) return path + "." + name.get<std::string>() + " is missing";
      }
    }
    // Only declared properties are descended into, and only when the value has them: a missing
    // optional one is fine, and an undeclared extra one goes unnoticed. The contains() test has to
    // come first because operator[] on a const json object requires the key to exist.
    if (const auto properties = schema.find("properties"); properties != schema.end()) {
      for (const auto& [name, sub] : properties->items()) {
        if (value.contains(name)) {
          // The path grows with each level, so a failure deep inside reads like "$.results[0].id
          // is not ..." and names the exact spot.
          if (auto broken = violation(sub, value[name], path + "." + name); !broken.empty()) return broken;
        }
      }
    }
  }
  // One "items" schema applies to each element, and an empty array conforms whatever it says.
  if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto broken = violation(schema["items"], value[i], path + "[" + std::to_string(i) + "]"); !broken.empty()) {
        return broken;
      }
    }
  }
  return {};
}

// The first way `schema` is not a well-formed schema of the kind the tools publish, or "".
std::string malformed(const json& schema, const std::string& path = "$") {
  static const std::set<std::string> kTypes = {"object", "array", "string", "number", "integer", "boolean", "null"};
  // JSON Schema also allows plain true or false as a schema, but this check accepts objects only.
  if (!schema.is_object()) return path + " is not an object";
  if (const auto type = schema.find("type"); type != schema.end()) {
    // A single type name is wrapped in an array so that one loop covers both spellings. A schema
    // without "type" is let through.
    const json names = type->is_array() ? *type : json::array({*type});
    for (const json& name : names) {
      if (!name.is_string() || kTypes.count(name.get<std::string>()) == 0) return path + " has type " + name.dump();
    }
  }
  if (schema.contains("properties")) {
    if (!schema["properties"].is_object()) return path + ".properties is not an object";
    for (const auto& [name, sub] : schema["properties"].items()) {
      if (auto broken = malformed(sub, path + "." + name); !broken.empty()) return broken;
    }
  }
  if (const auto required = schema.find("required"); required != schema.end()) {
    for (const json& name : *required) {
      // The order of these tests matters: get<std::string>() throws on a value that is not a
      // string, and the const lookup of "properties" needs the key to be there. A required name
      // that no property declares is rejected because violation() would then demand a field the
      // schema says nothing else about.
      if (!name.is_string() || !schema.contains("properties") ||
          !schema["properties"].contains(name.get<std::string>())) {
        return path + " requires the undeclared " + name.dump();
      }
    }
  }
  // This is the last check, so its result can be returned directly. "[]" in the path stands for
  // any element, as there is no index to give.
  if (schema.contains("items")) return malformed(schema["items"], path + "[]");
  return {};
}

// Fixture for the tool tests. Each test gets a new instance and with it an empty store of its own,
// so no test sees memories left by another. The output schemas are collected from the published
// tool list, which makes every successful call() a check of the schema clients are given.
struct ToolsTest : ::testing::Test {
  void SetUp() override {
    // openStore returns an empty string on success and otherwise a message, which the failed
    // assertion prints. A fatal failure here keeps the test body from running against a store that
    // is not open.
    ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), "");
    // The list comes as ordered_json and is converted to plain json, the type that violation() and
    // malformed() take.
    for (const json& tool : json(mcpToolList(true))) schemas[tool["name"].get<std::string>()] = tool["outputSchema"];
  }

  // Calls `name` and checks the result's shape: a text item always, and structuredContent
  // that conforms to the tool's outputSchema unless the call failed.
  json call(const std::string& name, const std::string& arguments) {
    // Runs the blocking form of the call, so a write has been answered before this returns and the
    // next call can rely on it. The arguments must be valid JSON, since parse throws on anything
    // else; wrong arguments are tested as well-formed JSON with unsuitable values.
    const json result = callMcpTool(store, recallChars, name, json::parse(arguments), true);
    EXPECT_TRUE(result["content"].is_array());
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_TRUE(result["content"][0]["text"].is_string());
    // An error result must leave structuredContent out altogether, because it would not match the
    // tool's outputSchema. A result without "isError" is treated as a success.
    if (result.value("isError", false)) {
      EXPECT_FALSE(result.contains("structuredContent"));
    } else if (schemas.count(name) != 0) {
      EXPECT_EQ(violation(schemas[name], result["structuredContent"]), "") << result.dump();
    }
    return result;
  }

  // Reads the first content item, the one call() has checked to be text.
  std::string text(const json& result) { return result["content"][0]["text"].get<std::string>(); }

  Store store;
  // Read at each call(), so a test that wants shorter recall results sets it before calling, as
  // the one about cutting does with 10.
  int recallChars = 2000;
  // Each tool's outputSchema under its name, filled once in SetUp.
  std::map<std::string, json> schemas;
};

TEST_F(ToolsTest, ListsFiveToolsWithWellFormedSchemasAndHints) {
  for (const bool structured : {true, false}) {
    const json tools = mcpToolList(structured);
    ASSERT_EQ(tools.size(), 5u);
    std::set<std::string> names;
    for (const json& tool : tools) {
      SCOPED_TRACE(tool.dump());
      // Names go into a set: two tools sharing a name would leave four entries, and the comparison
      // after the loop would fail even though the list has five.
      names.insert(tool["name"].get<std::string>());
      EXPECT_FALSE(tool["description"].get<std::string>().empty());
      EXPECT_EQ(tool["inputSchema"]["type"], "object");
      EXPECT_EQ(malformed(tool["inputSchema"]), "");
      // The outputSchema has to be present exactly when structured results were asked for, so the
      // second pass of the outer loop fails if it leaks into the plain list.
      EXPECT_EQ(tool.contains("outputSchema"), structured);
      if (structured) {
        EXPECT_EQ(tool["outputSchema"]["type"], "object");
        EXPECT_EQ(malformed(tool["outputSchema"]), "");
      }
      EXPECT_FALSE(tool["inputSchema"].contains("$schema")) << "clients' validators default to their own draft";
      for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint"}) {
        EXPECT_TRUE(tool["annotations"][hint].is_boolean()) << hint;
      }
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"tolv_remember", "tolv_recall", "tolv_forget", "tolv_list", "tolv_update"}));
    // Index 0 relies on tolv_remember being first in the table. The comparison is exact, order
    // included, so making a further argument required breaks this line.
    EXPECT_EQ(tools[0]["inputSchema"]["required"], json({"content", "type"})) << "tags and confidence have defaults";
  }
}

// The table is what tools/list says, in its order; a tool it marks read-only leaves the store as
// it was, and every other one changes it (which pool runs a call is decided by this flag).
TEST_F(ToolsTest, TheToolTableIsToolsListAndItsReadOnlyFlagHolds) {
  const json listed = mcpToolList(true);
  ASSERT_EQ(listed.size(), mcpTools().size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const McpToolEntry& entry = mcpTools()[i];
    EXPECT_EQ(listed[i]["name"], std::string(entry.name));
    EXPECT_EQ(listed[i]["annotations"]["readOnlyHint"], entry.readOnly) << entry.name;
    // Compares addresses, not contents: the lookup has to return the entry of this very table, so
    // that a pointer from it and an entry from mcpTools() are interchangeable.
    EXPECT_EQ(findMcpTool(entry.name), &entry);
  }
  // Near misses of a real name: nothing at all, another letter case, a trailing space, a longer
  // name and one without its prefix. The lookup has to match the whole name exactly, without
  // trimming or folding.
  for (const char* unknown : {"", "tolv_Recall", "tolv_recall ", "tolv_recallx", "recall"}) {
    EXPECT_EQ(findMcpTool(unknown), nullptr) << unknown;
  }

  // On a file, whose change mark moves with commits only.
  testsupport::TempDir dir;
  // Declared after the directory, so it is destroyed before it.
  Store onFile;
  ASSERT_EQ(openStore(onFile, dir.path() + "/memories.db", OpenMode::readWrite), "");
  const auto run = [&onFile](const std::string& name, const std::string& arguments) {
    return callMcpTool(onFile, 2000, name, json::parse(arguments), true);
  };
  // Stored before the watch is opened, which gives the update and the forget below an existing
  // memory to work on.
  const std::int64_t id = run("tolv_remember", R"({"content":"kept","type":"bug"})")["structuredContent"]["id"];
  // The order counts: the two reads come first, the remember brings content not yet held, and the
  // forget is last because the update before it needs the same id.
  static const struct {
    const char* name;
    std::string arguments;
  } kCalls[] = {
      {"tolv_recall", R"({"query":"kept"})"},
      {"tolv_list", "{}"},
      {"tolv_remember", R"({"content":"another","type":"plan"})"},
      {"tolv_update", R"({"id":)" + std::to_string(id) + R"(,"content":"kept, changed"})"},
      {"tolv_forget", R"({"id":)" + std::to_string(id) + "}"},
  };
  ChangeWatch watch;
  ASSERT_EQ(openChangeWatch(onFile, watch), "");
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    // The mark is taken anew before each call, so a change made by one call is not charged to the
    // next.
    const std::int64_t before = changeMark(watch);
    EXPECT_EQ(run(c.name, c.arguments)["isError"], false);
    // Checks both directions at once: a read-only tool must leave the mark equal, and a writing
    // one must move it. A wrong flag fails here whichever way it is wrong.
    EXPECT_EQ(changeMark(watch) == before, findMcpTool(c.name)->readOnly);
  }
}

// A tool that writes is answered through the call's `post`: the store's writer thread only hands
// the result over, and the result is rendered where the task runs (here, this thread).
TEST_F(ToolsTest, AWriteIsRenderedWhereItsResultIsPostedNotWhereTheStoreAnswers) {
  // Goes through the blocking call() because only its id is needed. The three writes below use the
  // posting form.
  const std::int64_t id = call("tolv_remember", R"({"content":"kept","type":"bug"})")["structuredContent"]["id"];
  static const struct {
    const char* name;
    std::string arguments;
  } kWrites[] = {
      {"tolv_remember", R"({"content":"another","type":"plan"})"},
      {"tolv_update", R"({"id":)" + std::to_string(id) + R"(,"content":"kept, changed"})"},
      {"tolv_forget", R"({"id":)" + std::to_string(id) + "}"},
  };
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.name);
    // A new queue for each write, so a task left by one tool cannot satisfy the wait for the next.
    McpTaskQueue here;
    std::optional<json> result;
    std::thread::id renderedOn;
    // McpToolCall keeps only a reference to the arguments, so they need a name and a lifetime
    // beyond the call expression. The same holds for the two locals above, which the callback
    // writes to when it runs later.
    const json arguments = json::parse(w.arguments);
    runMcpTool(*findMcpTool(w.name), McpToolCall{store, arguments, 2000, true, Caller::owner(), here.poster()},
               [&](nlohmann::ordered_json answer) {
                 renderedOn = std::this_thread::get_id();
                 result = json(answer);
               });
    // Waits until a task has been posted but does not run it. The time limit turns an answer that
    // never comes into a failure instead of a hung test.
    ASSERT_TRUE(here.waitPosted(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    // By now the store has answered, yet the callback must not have run. Reading the optional
    // without a lock relies on this: the callback is expected to run on this thread, inside
    // runPosted().
    EXPECT_FALSE(result) << "answered before its task ran";
    here.runPosted();
    ASSERT_TRUE(result);
    // Had the result been delivered on the store's writer thread, the recorded id would differ
    // from this thread's.
    EXPECT_EQ(renderedOn, std::this_thread::get_id());
    EXPECT_EQ((*result)["isError"], false) << *result;
  }
}

TEST_F(ToolsTest, RememberRecallForgetRecall) {
  const json stored = call("tolv_remember", R"({"content":"Orders are kept in SQLite with WAL journaling.",
      "type":"decision","tags":["db","storage"],"confidence":0.9,"project":"shop"})");
  ASSERT_EQ(stored["isError"], false) << stored;
  const std::int64_t id = stored["structuredContent"]["id"];
  EXPECT_EQ(stored["structuredContent"]["duplicate"], false);
  EXPECT_EQ(stored["structuredContent"]["uri"], "memory://" + std::to_string(id));
  // A second memory without the searched word, so that finding the first one at index 0 below says
  // something about the match.
  call("tolv_remember", R"({"content":"The storefront has a dark theme.","type":"observation","tags":[],
      "confidence":0.4})");

  const json found = call("tolv_recall", R"({"query":"SQLite"})");
  ASSERT_EQ(found["isError"], false) << found;
  const json& results = found["structuredContent"]["results"];
  ASSERT_GE(results.size(), 1u) << found;
  // "count" is the number of results in this answer and has to agree with the array's length.
  EXPECT_EQ(found["structuredContent"]["count"], results.size());
  EXPECT_EQ(results[0]["id"], id);
  EXPECT_EQ(results[0]["project"], "shop");
  EXPECT_EQ(results[0]["type"], "decision");
  EXPECT_EQ(results[0]["tags"][0], "db");
  EXPECT_EQ(results[0]["confidence"], 0.9);
  // The call named no server, so the memory carries the default, kMcpDefaultServer.
  EXPECT_EQ(results[0]["server"], "mcp");
  EXPECT_EQ(results[0]["content"], "Orders are kept in SQLite with WAL journaling.");
  EXPECT_EQ(results[0]["truncated"], false);
  EXPECT_NE(text(found).find("memory " + std::to_string(id)), std::string::npos) << text(found);
  EXPECT_NE(text(found).find("Orders are kept in SQLite"), std::string::npos);

  const json forgotten = call("tolv_forget", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(forgotten["isError"], false) << forgotten;
  // The whole object is compared, so an extra field in the answer would fail here too.
  EXPECT_EQ(forgotten["structuredContent"], (json{{"id", id}, {"forgotten", true}}));

  const json after = call("tolv_recall", R"({"query":"SQLite"})");
  // Other memories may be returned, but not the forgotten one. An empty result passes as well.
  for (const json& result : after["structuredContent"]["results"]) EXPECT_NE(result["id"], id);

  // Forgetting an id a second time is an error, not a silent success, which tells the caller that
  // nothing was removed.
  const json twice = call("tolv_forget", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(twice["isError"], true);
  EXPECT_NE(text(twice).find("No memory has id " + std::to_string(id)), std::string::npos) << text(twice);
}

// tolv_remember and tolv_update store a secret masked and say so; with the policy to refuse,
// nothing is stored or changed and the result says which kinds it found, never their bytes.
TEST_F(ToolsTest, SecretsAreMaskedOrRefusedAndSaidSo) {
  const std::string token = "ghp_" + std::string("Fk3x9QwZ2mN7vB4cL8rT1yH6jD5sA0pE") + "Xq2W";
  const json stored = call("tolv_remember", json{{"content", "Push with " + token}, {"type", "bug"}}.dump());
  ASSERT_EQ(stored["isError"], false) << stored;
  EXPECT_EQ(stored["structuredContent"]["masked"], 1);
  EXPECT_NE(text(stored).find("Masked 1 secret: github token before storing."), std::string::npos) << text(stored);
  const std::int64_t id = stored["structuredContent"]["id"];
  // Reads the memory back from the store itself, which shows that the masked text is what was
  // saved and not just what the answer displays. The words around the secret are kept.
  EXPECT_EQ(getMemory(store, id).memory->memory.content, "Push with [redacted: github token]");
  const json changed =
      call("tolv_update", json{{"id", id}, {"content", "Push again with " + token}}.dump());
  EXPECT_EQ(changed["structuredContent"]["masked"], 1) << changed;
  EXPECT_EQ(getMemory(store, id).memory->memory.content, "Push again with [redacted: github token]");

  // The secret policy is set when a store is opened, so the store is closed and opened again.
  // Opening ":memory:" gives a new, empty database, which is why the list at the end of this test
  // can be expected to be empty.
  closeStore(store);
  StoreSettings refusing;
  refusing.secrets = SecretPolicy::refuse;
  ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite, refusing), "");
  const json refused = call("tolv_remember", json{{"content", "Push with " + token}, {"type", "bug"}}.dump());
  EXPECT_EQ(refused["isError"], true);
  EXPECT_NE(text(refused).find("Nothing was stored: the content holds 1 secret: github token"), std::string::npos)
      << text(refused);
  // Searches the whole serialized result, so the token may not turn up in any field, not just in
  // the text.
  EXPECT_EQ(refused.dump().find(token), std::string::npos);
  EXPECT_TRUE(listMemories(store, {}).memories.empty());
}

TEST_F(ToolsTest, NoMatchIsAnEmptyResultNotAnError) {
  // A search that finds nothing still succeeds, with a count of 0 and an empty array rather than
  // null or a missing field, so a client can loop over the results without a special case.
  const json found = call("tolv_recall", R"({"query":"nothing stored yet","limit":5})");
  EXPECT_EQ(found["isError"], false);
  EXPECT_EQ(found["structuredContent"]["count"], 0);
  EXPECT_EQ(found["structuredContent"]["results"], json::array());
}

TEST_F(ToolsTest, RecallQueriesAreNeverSearchSyntax) {
  call("tolv_remember", R"({"content":"alpha beta","type":"bug","tags":[],"confidence":1})");
  // Each query has something a full-text query language could take as an operator: quotes, NEAR,
  // OR, a column prefix, a star, a caret, parentheses or a minus. Passed on as they are, several
  // would be syntax errors. The test asks only that none becomes an error, not how many results
  // each finds.
  for (const char* query : {R"(\"unbalanced)", "NEAR(alpha beta)", "alpha OR", "col:alpha", "a*", "^alpha",
                            "alpha AND (beta", "alpha -beta"}) {
    SCOPED_TRACE(query);
    const json found = call("tolv_recall", json{{"query", query}}.dump());
    EXPECT_EQ(found["isError"], false) << found;
  }
}

TEST_F(ToolsTest, RecallCutsContentAtASequenceBoundary) {
  recallChars = 10;
  // "ééééé…": two bytes each, so byte 10 falls between two characters and byte 11 inside one.
  std::string content;
  for (int i = 0; i < 20; ++i) content += "\xC3\xA9";
  // The word to search for adds 6 bytes to the 40 of the accented letters, which gives the 46
  // bytes the text reports below.
  content = "zebra " + content;
  call("tolv_remember", json{{"content", content}, {"type", "bug"}, {"tags", json::array()}, {"confidence", 1}}.dump());
  const json found = call("tolv_recall", R"({"query":"zebra"})");
  ASSERT_EQ(found["structuredContent"]["count"], 1) << found;
  const json& result = found["structuredContent"]["results"][0];
  EXPECT_EQ(result["truncated"], true);
  // The full length of the stored content, not of the cut piece, so a client can tell how much it
  // is missing.
  EXPECT_EQ(result["content_bytes"], content.size());
  // "zebra " takes 6 bytes and two letters of 2 bytes each bring it to exactly 10, so the limit is
  // used up without splitting a letter.
  EXPECT_EQ(result["content"], "zebra \xC3\xA9\xC3\xA9");
  EXPECT_NE(text(found).find("[cut at 10 of 46 bytes"), std::string::npos) << text(found);

  // The same cut, tried directly. A limit at or above the length changes nothing. One that falls
  // inside a character drops that whole character: "a" plus a 3-byte character, cut at 3, leaves
  // "a". A 4-byte character fits a limit of 4 and vanishes at a limit of 1.
  static const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } kCuts[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},
      {"a\xE2\x82\xAC", 3, "a"},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80", 1, ""},
      {"", 0, ""},
  };
  for (const auto& c : kCuts) EXPECT_EQ(cutUtf8(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST_F(ToolsTest, RecallTextShowsTheSnippetOnOneLineAndTheContentWhole) {
  const std::string content = "## Deploying\n\nRun the deploy\n\tafter the tests.";
  call("tolv_remember",
       json{{"content", content}, {"type", "plan"}, {"tags", json::array()}, {"confidence", 1}}.dump());
  const json found = call("tolv_recall", R"({"query":"deploy"})");
  ASSERT_EQ(found["structuredContent"]["count"], 1) << found;
  const std::string shown = text(found);
  const std::size_t match = shown.find("match: ");
  ASSERT_NE(match, std::string::npos) << shown;
  // The first line break after "match: " has to be the start of a blank line. A single break
  // inside the snippet would come earlier than the double one and make the two positions differ.
  EXPECT_EQ(shown.find('\n', match), shown.find("\n\n", match)) << shown;
  // The text ends with the content byte for byte, with its blank line and tab kept; only the
  // snippet is put on one line.
  EXPECT_EQ(shown.substr(shown.size() - content.size()), content);
  // The text marks the matched words for a model; the structured result gives them as ranges.
  EXPECT_NE(shown.find("match: ## **Deploying**"), std::string::npos) << shown;
  const json& first = found["structuredContent"]["results"][0];
  EXPECT_EQ(first["snippet"].get<std::string>().find("**"), std::string::npos) << first;
  ASSERT_EQ(first["highlights"].size(), 2u) << first;
  // A highlight is a start and a length: "## " takes positions 0 to 2, so "Deploying" starts at 3
  // and is 9 long. An end position would have been 12. The second range belongs to "deploy" later
  // in the snippet.
  EXPECT_EQ(first["highlights"][0], json::parse("[3, 9]")) << first;
  EXPECT_EQ(found["structuredContent"]["total"], 1);
  EXPECT_EQ(found["structuredContent"]["next_cursor"], nullptr);
}

TEST_F(ToolsTest, RecallFilters) {
  call("tolv_remember",
       R"({"content":"deploy with make","type":"convention","tags":["ci"],"confidence":1,"project":"a"})");
  call("tolv_remember",
       R"({"content":"deploy by hand","type":"plan","tags":["ci","manual"],"confidence":1,"project":"b"})");
  // Both memories contain "deploy", so each lower count is the work of a filter or of the limit. A
  // limit written 1.0 is accepted as a whole number, and a project nobody used gives no results
  // rather than an error.
  static const struct {
    const char* arguments;
    std::size_t count;
  } kCases[] = {
      {R"({"query":"deploy"})", 2},
      {R"({"query":"deploy","project":"a"})", 1},
      {R"({"query":"deploy","type":"plan"})", 1},
      {R"({"query":"deploy","limit":1})", 1},
      {R"({"query":"deploy","limit":1.0})", 1},
      {R"({"query":"deploy","project":"c"})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    const json found = call("tolv_recall", c.arguments);
    EXPECT_EQ(found["isError"], false) << found;
    EXPECT_EQ(found["structuredContent"]["results"].size(), c.count) << found;
  }
}

TEST_F(ToolsTest, DuplicatesMergeAndTagsNarrow) {
  const json first = call("tolv_remember", R"({"content":"deploy with make","type":"convention","tags":["ci"],
      "confidence":1,"project":"a"})");
  // Same content, type and project, but another tag. The call returns the existing id, and the
  // memory then holds both tags, which the filters below depend on.
  const json again = call("tolv_remember", R"({"content":"deploy with make","type":"convention","tags":["manual"],
      "confidence":1,"project":"a"})");
  EXPECT_EQ(again["structuredContent"]["id"], first["structuredContent"]["id"]);
  EXPECT_EQ(again["structuredContent"]["duplicate"], true);
  EXPECT_NE(text(again).find("already holds this content"), std::string::npos) << text(again);
  call("tolv_remember", R"({"content":"deploy by hand","type":"plan","tags":["ci"],"confidence":1,"project":"b"})");
  // Several tags narrow the search: a memory must have all of them. Both memories have "ci", yet
  // "ci" with "manual" finds only the merged one; matching any of the tags would have found 2.
  static const struct {
    const char* arguments;
    std::size_t count;
  } kCases[] = {
      {R"({"query":"deploy"})", 2},
      {R"({"query":"deploy","tags":["manual"]})", 1},
      {R"({"query":"deploy","tags":["ci","manual"]})", 1},
      {R"({"query":"deploy","tags":["ci"]})", 2},
      {R"({"query":"deploy","tags":["none"]})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(call("tolv_recall", c.arguments)["structuredContent"]["results"].size(), c.count);
  }
}

TEST_F(ToolsTest, BadArgumentsAreToolErrorsThatSayWhatToFix) {
  // Each row gives a tool, its arguments and a piece of the message, so wording around that piece
  // may change freely. The store stays empty throughout: an update of id 1 that reports its
  // arguments instead of an unknown id shows that arguments are judged first. 18446744073709551615
  // is the largest unsigned 64-bit number and does not fit a signed id. The long tag list has 26
  // letters and 7 digits, 33 tags, one more than allowed.
  static const struct {
    const char* tool;
    const char* arguments;
    const char* says;
  } kCases[] = {
      {"tolv_remember", R"({})", "\"content\" is missing"},
      {"tolv_remember", R"({"content":"x","type":"idea","tags":[],"confidence":1})", "\"type\" must be one of"},
      {"tolv_remember", R"({"content":"x","type":"bug","tags":"a","confidence":1})", "\"tags\" must be an array"},
      {"tolv_remember", R"({"content":"x","type":"bug","tags":[],"confidence":1.5})", "from 0 to 1"},
      {"tolv_remember", R"({"content":"x","type":"bug","tags":[],"confidence":1,"server":1})", "\"server\""},
      {"tolv_recall", R"({})", "\"query\" is missing"},
      {"tolv_recall", R"({"query":5})", "\"query\" must be a string"},
      {"tolv_recall", R"({"query":""})", "at least one word"},
      {"tolv_recall", R"({"query":"!!! ???"})", "at least one word"},
      {"tolv_recall", R"({"query":"x","limit":0})", "\"limit\" must be a whole number from 1 to 100"},
      {"tolv_recall", R"({"query":"x","limit":101})", "\"limit\""},
      {"tolv_recall", R"({"query":"x","limit":2.5})", "\"limit\""},
      {"tolv_recall", R"({"query":"x","limit":"3"})", "\"limit\""},
      {"tolv_recall", R"({"query":"x","type":"idea"})", "\"type\" must be one of"},
      {"tolv_recall", R"({"query":"x","tags":[1]})", "\"tags[0]\" must be a string"},
      {"tolv_recall", R"({"query":"x","project":false})", "\"project\" must be a string"},
      {"tolv_forget", R"({})", "\"id\" is missing"},
      {"tolv_forget", R"({"id":"3"})", "whole number"},
      {"tolv_forget", R"({"id":0})", "whole number"},
      {"tolv_forget", R"({"id":1.5})", "whole number"},
      {"tolv_forget", R"({"id":18446744073709551615})", "whole number"},
      {"tolv_forget", R"({"id":424242})", "No memory has id 424242"},
      {"tolv_recall", R"({"query":"x","tags":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q",
          "r","s","t","u","v","w","x","y","z","0","1","2","3","4","5","6"]})",
       "at most 32 different tags"},
      {"tolv_list", R"({"limit":101})", "\"limit\" must be a whole number from 1 to 100"},
      {"tolv_list", R"({"cursor":"-3"})", "\"cursor\" must be the next_cursor"},
      {"tolv_list", R"({"cursor":"9999999999999999999"})", "\"cursor\" must be the next_cursor"},
      {"tolv_list", R"({"type":"idea"})", "\"type\" must be one of"},
      {"tolv_update", R"({"id":1})", "names none of"},
      {"tolv_update", R"({"id":424242,"content":"x"})", "No memory has id 424242"},
      {"tolv_update", R"({"id":1,"project":"a\u0007"})", "must not contain control characters"},
      {"tolv_update", R"({"id":1,"content":""})", "must be a string that is not empty"},
      {"tolv_remember", R"({"content":"x","type":"bug","tags":["a\tb"]})", "must not contain control characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const json result = call(c.tool, c.arguments);
    EXPECT_EQ(result["isError"], true);
    EXPECT_NE(text(result).find(c.says), std::string::npos) << text(result);
  }
  // One byte over the limit, the shortest query that is too long.
  const std::string longQuery(kMaxRecallQueryBytes + 1, 'a');
  EXPECT_EQ(call("tolv_recall", json{{"query", longQuery}}.dump())["isError"], true);
}

TEST_F(ToolsTest, WithoutStructuredContentTheTextCarriesTheResult) {
  // Calls callMcpTool directly because call() always asks for structured results. Without them the
  // id is still given, in the text.
  const json stored = callMcpTool(store, 2000, "tolv_remember",
                                  json::parse(R"({"content":"x y","type":"bug","tags":[],"confidence":1})"), false);
  EXPECT_FALSE(stored.contains("structuredContent"));
  EXPECT_NE(stored["content"][0]["text"].get<std::string>().find("Stored as memory "), std::string::npos);
}

TEST_F(ToolsTest, RepeatedFilterTagsCountOnce) {
  call("tolv_remember", R"({"content":"tagged x","type":"bug","tags":["x"]})");
  json tags = json::array();
  // 20000 tags, but only one different one. The limit of 32 applies to different tags, so repeats
  // have to be dropped before they are counted.
  for (int i = 0; i < 20000; ++i) tags.push_back("x");
  const json found = call("tolv_recall", json{{"query", "tagged"}, {"tags", tags}}.dump());
  ASSERT_EQ(found["isError"], false) << text(found);
  EXPECT_EQ(found["structuredContent"]["count"], 1);
  const json listed = call("tolv_list", json{{"tags", tags}}.dump());
  EXPECT_EQ(listed["structuredContent"]["count"], 1);
}

// However many merges, one memory's tags stay within their bound: the merge past it is refused.
TEST_F(ToolsTest, MergedTagsStayWithinTheirBound) {
  // Stores the same content each time with the tags "t<from>" up to count of them, so each call
  // after the first merges its tags into one memory.
  const auto remember = [&](int from, int count) {
    json tags = json::array();
    for (int i = from; i < from + count; ++i) tags.push_back("t" + std::to_string(i));
    return call("tolv_remember", json{{"content", "one memory"}, {"type", "bug"}, {"tags", tags}}.dump());
  };
  ASSERT_EQ(remember(0, 200)["isError"], false);
  // Tags t150 to t255: the first 50 are already there and 56 are new, which fills the memory to
  // exactly 256. Reaching the bound is allowed.
  EXPECT_EQ(remember(150, 106)["structuredContent"]["duplicate"], true) << "200 + 56 new = 256 tags";
  // A single new tag would make 257, so the whole merge is refused. The size checked at the end
  // shows that the memory kept its 256.
  const json refused = remember(1000, 1);
  EXPECT_EQ(refused["isError"], true);
  EXPECT_NE(text(refused).find("must hold at most 256 tags; got 257"), std::string::npos) << text(refused);
  const json listed = call("tolv_list", "{}");
  EXPECT_EQ(listed["structuredContent"]["memories"][0]["tags"].size(), 256u);
}

TEST_F(ToolsTest, ListPagesNewestFirstByKeysetCursor) {
  std::vector<std::int64_t> ids;
  // Odd numbers go to "shop", so notes 1 and 3 are its two memories, the count expected at the
  // end.
  for (int i = 0; i < 5; ++i) {
    const json stored =
        call("tolv_remember",
             json{{"content", "note " + std::to_string(i)}, {"type", "plan"}, {"project", i % 2 ? "shop" : "tarnby"}}
                 .dump());
    ids.push_back(stored["structuredContent"]["id"]);
  }
  const json first = call("tolv_list", R"({"limit":2})");
  ASSERT_EQ(first["isError"], false) << text(first);
  EXPECT_EQ(first["structuredContent"]["memories"][0]["id"], ids[4]);
  EXPECT_EQ(first["structuredContent"]["memories"][1]["id"], ids[3]);
  ASSERT_TRUE(first["structuredContent"]["next_cursor"].is_string());
  // The list changes between the pages: a newer memory appears at the front, and the one that was
  // next in line disappears. Paging by offset 2 would now start with ids[3] again, whereas the
  // cursor carries on below the last memory shown.
  call("tolv_remember", R"({"content":"stored between pages","type":"plan"})");
  call("tolv_forget", json{{"id", ids[2]}}.dump());
  const json second =
      call("tolv_list", json{{"limit", 2}, {"cursor", first["structuredContent"]["next_cursor"]}}.dump());
  EXPECT_EQ(second["structuredContent"]["memories"][0]["id"], ids[1]) << "neither repeated nor skipped";
  EXPECT_EQ(second["structuredContent"]["memories"][1]["id"], ids[0]);
  // This page is full, with 2 of 2, but nothing older is left. A full page alone must not produce
  // a cursor, or the client would fetch an empty page.
  EXPECT_TRUE(second["structuredContent"]["next_cursor"].is_null());
  const json shop = call("tolv_list", R"({"project":"shop"})");
  EXPECT_EQ(shop["structuredContent"]["count"], 2);
}

TEST_F(ToolsTest, ListAndRecallTakeAWindowRetiredMemoriesAndRevisions) {
  // A mirrored file with two sections; then the second edited away and the first changed.
  const auto section = [](const std::string& heading, const std::string& text) {
    // The content repeats the heading, followed by a blank line, which is the form the revision
    // checks below expect.
    MirrorSection s;
    s.heading = heading;
    s.content = heading + "\n\n" + text;
    s.type = "decision";
    s.tags = {"source:memory", "project:shop", "checkout"};
    s.confidence = 0.8;
    return s;
  };
  MirrorFile file;
  file.server = "dunmere-agent";
  file.kind = "memory";
  file.project = "shop";
  file.path = "-home-ann-Code-shop/memory/checkout.md";
  file.tags = {"source:memory", "project:shop", "checkout"};
  file.sections = {section("Retries", "Stripe retried the webhook."), section("Refunds", "Refunds use the ledger.")};
  const MirrorResult first = mirrorFiles(store, {file});
  ASSERT_EQ(first.error.message, "");
  // The ids come in the order of the file's sections, so index 0 is "Retries" and index 1
  // "Refunds".
  const std::int64_t retries = first.files[0].ids[0];
  const std::int64_t refunds = first.files[0].ids[1];
  // Mirroring the same path again with one section does two things: "Refunds", no longer in the
  // file, is retired rather than deleted, and "Retries" keeps its id, with its earlier text
  // becoming a revision.
  file.sections = {section("Retries", "Stripe retried the webhook twice.")};
  ASSERT_EQ(mirrorFiles(store, {file}).error.message, "");

  // Retired memories are left out unless asked for, and recall does not find "Refunds" either.
  // "since" and "until" take an age such as "1h" or a date: everything here was stored moments
  // ago, so it lies within the last hour, and nothing is older than that.
  static const struct {
    const char* tool;
    const char* arguments;
    std::vector<std::int64_t> ids;
  } kCases[] = {
      {"tolv_list", R"({})", {retries}},
      {"tolv_list", R"({"retired":"include"})", {refunds, retries}},
      {"tolv_list", R"({"retired":"only"})", {refunds}},
      {"tolv_list", R"({"since":"1h"})", {retries}},
      {"tolv_list", R"({"until":"2000-01-01"})", {}},
      {"tolv_recall", R"({"query":"stripe webhook","since":"7d"})", {retries}},
      {"tolv_recall", R"({"query":"stripe webhook","until":"1h"})", {}},
      {"tolv_recall", R"({"query":"ledger refunds"})", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const json result = call(c.tool, c.arguments);
    ASSERT_EQ(result["isError"], false) << text(result);
    // The two tools name their arrays differently: "memories" for a list, "results" for a recall.
    const json& items = result["structuredContent"][std::string(c.tool) == "tolv_list" ? "memories" : "results"];
    std::vector<std::int64_t> ids;
    for (const json& item : items) ids.push_back(item["id"]);
    // Compares the order too, so the case with both memories also fixes which one is listed first.
    EXPECT_EQ(ids, c.ids);
  }
  const json retired = call("tolv_list", R"({"retired":"only"})");
  EXPECT_TRUE(retired["structuredContent"]["memories"][0]["retired_at"].is_string());
  EXPECT_NE(text(retired).find(" · retired "), std::string::npos);

  const json history = call("tolv_list", json{{"revisions_of", retries}}.dump());
  ASSERT_EQ(history["isError"], false) << text(history);
  EXPECT_EQ(history["structuredContent"]["memories"][0]["content"], "Retries\n\nStripe retried the webhook twice.");
  // Only former texts count as revisions; the current one stands under "memories". One edit
  // therefore gives one revision.
  ASSERT_EQ(history["structuredContent"]["revisions"].size(), 1u);
  EXPECT_EQ(history["structuredContent"]["revisions"][0]["content"], "Retries\n\nStripe retried the webhook.");
  EXPECT_TRUE(text(history).ends_with("\n\nRetries\n\nStripe retried the webhook.")) << text(history);

  // A time that cannot be read, an unknown word for "retired", an id below 1 and an id no memory
  // has. Each is an error rather than an empty list, which could be mistaken for a real answer.
  for (const char* bad : {R"({"since":"last week"})", R"({"retired":"all"})", R"({"revisions_of":0})",
                          R"({"revisions_of":999})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("tolv_list", bad)["isError"], true);
  }
}

TEST_F(ToolsTest, UpdateChangesAMemoryInPlace) {
  const std::int64_t id =
      call("tolv_remember",
           R"({"content":"Deploys run on Fridays","type":"plan","project":"shop"})")["structuredContent"]["id"];
  // Kept for the conflict at the end of this test.
  call("tolv_remember", R"({"content":"Another","type":"plan","project":"shop"})");
  // The repeated tag is stored once, and an explicit null clears the project, which differs from
  // leaving "project" out.
  const json changed = call("tolv_update", json{{"id", id},
                                                {"content", "Deploys run on Mondays"},
                                                {"type", "decision"},
                                                {"tags", {"deploy", "deploy"}},
                                                {"project", nullptr}}
                                               .dump());
  ASSERT_EQ(changed["isError"], false) << text(changed);
  const json found = call("tolv_recall", R"({"query":"Mondays"})");
  ASSERT_EQ(found["structuredContent"]["count"], 1) << "the index follows the change";
  const json& row = found["structuredContent"]["results"][0];
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["type"], "decision");
  EXPECT_EQ(row["tags"], json({"deploy"}));
  EXPECT_TRUE(row["project"].is_null());
  // The old word must be gone from the search index as well; otherwise the memory would be found
  // by text it no longer holds.
  EXPECT_EQ(call("tolv_recall", R"({"query":"Fridays"})")["structuredContent"]["count"], 0);
  // Would give this memory the content and project of the second one. Their types differ by now,
  // "decision" against "plan", and it is still a conflict, so the type does not set two memories
  // apart. An update is refused here rather than merged as a repeated remember is.
  const json conflict = call("tolv_update", json{{"id", id}, {"content", "Another"}, {"project", "shop"}}.dump());
  EXPECT_EQ(conflict["isError"], true);
  EXPECT_NE(text(conflict).find("already holds that content"), std::string::npos) << text(conflict);
}

}  // namespace
}  // namespace service
