// Tests of reading and checking the remember request document.
#include "service/core/remember_request.h"

#include "service/core/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace service {
namespace {

// A request document with the given top-level members (without braces).
std::string document(const std::string& members) { return "{" + members + "}"; }

const std::string kTop = R"("server":"dunmere-agent","tool":"tolv_remember",)";
const std::string kArgs =
    R"("confidence":0.8,"content":"Deploy\n\nRun it.","tags":["source:memory"],"type":"observation")";

TEST(ParseRememberRequest, ReadsTheDocumentTheToolSends) {
  const std::string body =
      R"({"arguments":{"confidence":0.6,"content":"Launch \u003c1\u003e\n\nSteps \u2028 é","project":"shop",)"
      R"("tags":["source:plans","project:shop","launch"],"type":"plan"},"server":"dunmere-agent","tool":"tolv_remember"})";
  const ParsedRequest parsed = parseRememberRequest(body);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.memory.server, "dunmere-agent");
  EXPECT_EQ(parsed.memory.type, "plan");
  EXPECT_EQ(parsed.memory.content, "Launch <1>\n\nSteps \xE2\x80\xA8 \xC3\xA9");
  EXPECT_EQ(parsed.memory.tags, (std::vector<std::string>{"source:plans", "project:shop", "launch"}));
  EXPECT_EQ(parsed.memory.project, std::optional<std::string>("shop"));
  EXPECT_EQ(parsed.memory.confidence, 0.6);
}

TEST(ParseRememberRequest, AcceptsOptionalAndExtraMembers) {
  static const struct {
    const char* name;
    std::string body;
  } kCases[] = {
      {"no project", document(kTop + R"("arguments":{)" + kArgs + "}")},
      {"empty server", document(R"("server":"","tool":"tolv_remember","arguments":{)" + kArgs + "}")},
      {"extra members", document(kTop + R"("agent":"vessim","arguments":{"extra":[1,{}],)" + kArgs + "}")},
      {"confidence 0", document(kTop + R"("arguments":{"confidence":0,"content":"x","tags":[],"type":"bug"})")},
      {"confidence 1", document(kTop + R"("arguments":{"confidence":1,"content":"x","tags":[],"type":"bug"})")},
      {"confidence 1e-7", document(kTop + R"("arguments":{"confidence":1e-7,"content":"x","tags":[],"type":"bug"})")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRememberRequest(c.body).error, "");
  }
  EXPECT_EQ(parseRememberRequest(kCases[0].body).memory.project, std::nullopt);
}

TEST(ParseRememberRequest, SaysWhatIsWrong) {
  static const struct {
    std::string body;
    const char* error;
  } kCases[] = {
      {"", "request body is not valid JSON (at byte 1)"},
      {"{\"tool\":", "request body is not valid JSON (at byte 9)"},
      {"<html></html>", "request body is not valid JSON (at byte 1)"},
      {"{} {}", "request body is not valid JSON (at byte 4)"},
      {"\"\xFF\"", "request body is not valid JSON (at byte 2)"},
      {R"({"tool":"forget_everything","server":"s","arguments":{},"tool":"tolv_remember"})",
       "request body is not valid JSON (member \"tool\" given twice)"},
      {std::string(R"({"tool":"tolv_remember","server":"s","arguments":{"content":"x","type":"plan","tags":[],)"
                   R"("confidence":1}})") +
           std::string(1, '\0') + "{}",
       "request body is not valid JSON (a NUL byte at byte 105)"},
      {"[]", "request body must be a JSON object"},
      {"null", "request body must be a JSON object"},
      {document(R"("server":"s","arguments":{})"), "\"tool\" is missing"},
      {document(R"("tool":7)"), "\"tool\" must be a string"},
      {document(R"("tool":"tolv_recall","server":"s","arguments":{})"),
       "unknown tool \"tolv_recall\": this service offers only \"tolv_remember\""},
      {document(R"("tool":"TOLV_REMEMBER")"),
       "unknown tool \"TOLV_REMEMBER\": this service offers only \"tolv_remember\""},
      {document(R"("tool":"tolv_remember","arguments":{})"), "\"server\" is missing"},
      {document(R"("tool":"tolv_remember","server":null,"arguments":{})"), "\"server\" must be a string"},
      {document(R"("tool":"tolv_remember","server":"s")"), "\"arguments\" is missing"},
      {document(kTop + R"("arguments":[])"), "\"arguments\" must be an object"},
      {document(kTop + R"("arguments":{"type":"bug","tags":[],"confidence":1})"), "\"arguments.content\" is missing"},
      {document(kTop + R"("arguments":{"content":["x"]})"), "\"arguments.content\" must be a string"},
      {document(kTop + R"("arguments":{"content":""})"), "\"arguments.content\" must not be empty"},
      {document(kTop + R"("arguments":{"content":"x","tags":[],"confidence":1})"), "\"arguments.type\" is missing"},
      {document(kTop + R"("arguments":{"content":"x","type":3})"), "\"arguments.type\" must be a string"},
      {document(kTop + R"("arguments":{"content":"x","type":"Plan"})"),
       "\"arguments.type\" must be one of architecture, convention, decision, bug, plan, research, observation; got "
       "\"Plan\""},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","confidence":1})"), "\"arguments.tags\" is missing"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":"a,b"})"),
       "\"arguments.tags\" must be an array of strings"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":["a",null]})"),
       "\"arguments.tags[1]\" must be a string"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":[]})"),
       "\"arguments.confidence\" is missing"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":[],"confidence":"0.6"})"),
       "\"arguments.confidence\" must be a number"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":[],"confidence":1.5})"),
       "\"arguments.confidence\" must be a number from 0 to 1"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":[],"confidence":-0.1})"),
       "\"arguments.confidence\" must be a number from 0 to 1"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":[],"confidence":1e999})"),
       "request body is not valid JSON (a number is out of range)"},
      {document(kTop + R"("arguments":{"content":"x","type":"plan","tags":[],"confidence":1,"project":null})"),
       "\"arguments.project\" must be a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const ParsedRequest parsed = parseRememberRequest(c.body);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.memory.content, "") << "nothing of an invalid document is kept";
  }
}

TEST(ParseRememberRequest, EchoesLongValuesShortened) {
  const std::string longTool(100, 'x');
  const std::string error = parseRememberRequest(document(R"("tool":")" + longTool + "\"")).error;
  EXPECT_EQ(error,
            "unknown tool \"" + std::string(64, 'x') + "\"\xE2\x80\xA6: this service offers only \"tolv_remember\"");
}

TEST(ParseRememberRequest, SurvivesDeepNesting) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parseRememberRequest(deep).error, "request body must be a JSON object");
  EXPECT_EQ(parseRememberRequest(std::string(100000, '[')).error.rfind("request body is not valid JSON", 0), 0u);
}

TEST(ParseRememberArguments, ReadsToolArgumentsWithAnOptionalServer) {
  const auto args = nlohmann::json::parse(
      R"({"content":"Use WAL","type":"decision","tags":["db"],"confidence":0.9,"project":"shop"})");
  ParsedRequest parsed = parseRememberArguments(args, "mcp");
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.memory.server, "mcp");
  EXPECT_EQ(parsed.memory.content, "Use WAL");
  EXPECT_EQ(parsed.memory.type, "decision");
  EXPECT_EQ(parsed.memory.tags, std::vector<std::string>{"db"});
  EXPECT_EQ(parsed.memory.project, std::optional<std::string>("shop"));
  EXPECT_EQ(parsed.memory.confidence, 0.9);

  auto withServer = args;
  withServer["server"] = "laptop";
  EXPECT_EQ(parseRememberArguments(withServer, "mcp").memory.server, "laptop");
}

TEST(ParseRememberArguments, SaysWhatIsWrongWithoutAPrefix) {
  static const struct {
    const char* arguments;
    const char* error;
  } kCases[] = {
      {R"([])", "the arguments must be an object"},
      {R"({"type":"bug","tags":[],"confidence":1})", "\"content\" is missing"},
      {R"({"content":"","type":"bug","tags":[],"confidence":1})", "\"content\" must not be empty"},
      {R"({"content":"x","type":"idea","tags":[],"confidence":1})",
       "\"type\" must be one of architecture, convention, decision, bug, plan, research, observation; got \"idea\""},
      {R"({"content":"x","type":"bug","tags":[1],"confidence":1})", "\"tags[0]\" must be a string"},
      {R"({"content":"x","type":"bug","tags":"db"})", "\"tags\" must be an array of strings"},
      {R"({"content":"x","type":"bug","tags":["a\nb"]})",
       "\"tags[0]\" must not contain control characters (line breaks, tabs and the like)"},
      {R"({"content":"x","type":"bug","project":"shop\ntype: bug"})",
       "\"project\" must not contain control characters (line breaks, tabs and the like)"},
      {R"({"content":"x","type":"bug","server":"a\u2028b"})",
       "\"server\" must not contain control characters (line breaks, tabs and the like)"},
      {R"({"content":"x","type":"bug","confidence":"high"})", "\"confidence\" must be a number"},
      {R"({"content":"x","type":"bug","tags":[],"confidence":2})", "\"confidence\" must be a number from 0 to 1"},
      {R"({"content":"x","type":"bug","tags":[],"confidence":1,"project":3})", "\"project\" must be a string"},
      {R"({"content":"x","type":"bug","tags":[],"confidence":1,"server":false})", "\"server\" must be a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    const ParsedRequest parsed = parseRememberArguments(nlohmann::json::parse(c.arguments), "mcp");
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.memory.content, "");
  }
}

TEST(ParseRememberArguments, TagsAndConfidenceHaveDefaults) {
  const ParsedRequest parsed = parseRememberArguments(nlohmann::json::parse(R"({"content":"x","type":"bug"})"), "mcp");
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.memory.tags.empty());
  EXPECT_EQ(parsed.memory.confidence, limits::kDefaultConfidence);
}

// The same bounds hold on both interfaces: tag count and bytes, control characters.
TEST(ParseRememberRequest, RefusesControlCharactersAndTooManyTags) {
  const auto request = [](const std::string& server, const std::string& arguments) {
    return R"({"server":")" + server + R"(","tool":"tolv_remember","arguments":{"content":"x","type":"bug",)" +
           arguments + "}}";
  };
  std::string many = R"("tags":[)";
  for (int i = 0; i <= limits::kMemoryTags.number(); ++i) many += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  many += R"(],"confidence":1)";
  const std::string big = std::string(limits::kMemoryTagBytes.bytes(), 'x');
  static const struct {
    std::string body;
    std::string error;
  } kCases[] = {
      {request("a\\tb", R"("tags":[],"confidence":1)"),
       "\"server\" must not contain control characters (line breaks, tabs and the like)"},
      {request("s", R"("tags":[],"confidence":1,"project":"shop\r")"),
       "\"arguments.project\" must not contain control characters (line breaks, tabs and the like)"},
      {request("s", R"("tags":["ok","\u0085"],"confidence":1)"),
       "\"arguments.tags[1]\" must not contain control characters (line breaks, tabs and the like)"},
      {request("s", many), "\"arguments.tags\" must hold at most 256 tags; got 257"},
      {request("s", R"("tags":[")" + big + R"(","y"],"confidence":1)"),
       "\"arguments.tags\" must hold at most 16 KiB together; got 16385 bytes"},
      {request("s", R"("tags":["caf\u00e9"],"confidence":1)"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    EXPECT_EQ(parseRememberRequest(c.body).error, c.error);
  }
}

// The one-pass reading answers only where the full reading gives the same: for documents at the
// edges of what it reads itself (escapes, UTF-8, numbers, members it leaves to the full
// reading), both give the same memory or the same refusal.
TEST(ParseRememberRequest, TheOnePassReadingAgreesWithTheFullOne) {
  const auto with = [](const std::string& arguments, const std::string& top = kTop) {
    return "{" + top + R"("arguments":{)" + arguments + "}}";
  };
  const std::string rest = R"(,"type":"plan","tags":["a"],"confidence":0.5)";
  const std::vector<std::string> kBodies = {
      with(kArgs),
      " \t\r\n" + with(kArgs) + " \n",
      with(R"("content":"q\"b\\s\/n\n\r\t\b\f")" + rest),
      with(R"("content":"\u00e9\u20AC\ud83d\ude00 \u0041")" + rest),
      with("\"content\":\"raw \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"" + rest),
      with(R"("content":"nul \u0000 here")" + rest),
      with(R"("content":"lone \ud83d here")" + rest),
      with(R"("content":"lone \ude00 here")" + rest),
      with(R"("content":"bad \u12G4")" + rest),
      with(R"("content":"bad \x")" + rest),
      with("\"content\":\"overlong \xC0\xAF\"" + rest),
      with("\"content\":\"surrogate \xED\xA0\x80\"" + rest),
      with("\"content\":\"beyond \xF4\x90\x80\x80\"" + rest),
      with("\"content\":\"cut \xE2\x82\"" + rest),
      with("\"content\":\"tab\there\"" + rest),
      with(R"("content":"")" + rest),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":0)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":-0)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":1.0e0)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":1E-400)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":1e400)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":01)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":.5)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":1.)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":1.5)"),
      with(R"("content":"x","type":"plan","tags":["a"],"confidence":"0.5")"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"project":"shop")"),
      with(R"("content":"x","type":"plan","tags":[ "a" , "b" ],"confidence":0.25,"project":null)"),
      with(R"("content":"x","type":"plan","tags":["a",],"confidence":0.25)"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"scope":"private")"),
      with(R"("scope":"shared","content":"x","type":"plan","tags":[],"confidence":0.25)"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"scope":"def\u0061ult")"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"scope":"Private")"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"scope":"")"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"scope":null)"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"scope":"private","scope":"shared")"),
      with(R"("content":"x","type":"plan","tags":["a",1],"confidence":0.25)"),
      with(R"("content":"x","type":"Plan","tags":[],"confidence":0.25)"),
      with(R"("content":"x","type":"plan","confidence":0.25)"),
      with(R"("content":"x","content":"y","type":"plan","tags":[],"confidence":0.25)"),
      with(R"("con\u0074ent":"x","type":"plan","tags":[],"confidence":0.25)"),
      with(R"("content":"x","type":"plan","tags":[],"confidence":0.25,"extra":{"a":1,"a":2})"),
      with(kArgs, R"("server":"s","server":"t","tool":"tolv_remember",)"),
      with(kArgs, R"("server":"a\u2028b","tool":"tolv_remember",)"),
      with(kArgs, R"("server":"s","tool":"tolv_recall",)"),
      with(kArgs, R"("server":"s",)"),
      with(kArgs) + ",",
      with(kArgs) + "{}",
      "\xEF\xBB\xBF" + with(kArgs),
      with(kArgs).substr(0, 60),
  };
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body);
    const ParsedRequest quick = parseRememberRequest(body);
    const ParsedRequest full = parseRememberRequestFully(body);
    EXPECT_EQ(quick.error, full.error);
    EXPECT_EQ(quick.memory.server, full.memory.server);
    EXPECT_EQ(quick.memory.type, full.memory.type);
    EXPECT_EQ(quick.memory.content, full.memory.content);
    EXPECT_EQ(quick.memory.tags, full.memory.tags);
    EXPECT_EQ(quick.memory.project, full.memory.project);
    EXPECT_EQ(std::signbit(quick.memory.confidence), std::signbit(full.memory.confidence));
    EXPECT_EQ(quick.memory.confidence, full.memory.confidence);
    EXPECT_EQ(quick.scope, full.scope);
  }
}

}  // namespace
}  // namespace service
