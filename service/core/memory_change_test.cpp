// Tests of reading a memory change: the one set of rules every interface applies.
#include "service/core/memory_change.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace service {
namespace {

using nlohmann::json;

// Runs parseMemoryChange on JSON literals and compares the resulting fields or the exact error
// sentence, then applies one parsed change to a Memory. The cases cover a change that names
// several fields, the two meanings of null, a table of refused bodies, and the tag bounds. Refusal
// sentences are compared whole, so rewording a message in the parser, or changing the list of
// memory types, means editing the table here too.
TEST(ParseMemoryChange, ReadsEveryMember) {
  const ParsedChange parsed = parseMemoryChange(
      json::parse(R"({"content":"New","type":"bug","tags":["a","b","a"],"project":"shop","confidence":0.25})"),
      ChangeIdMember::refused);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.change.content, "New");
  EXPECT_EQ(parsed.change.type, "bug");
  // A memory's tags are a set: the repeat folds into the first.
  EXPECT_EQ(parsed.change.tags, (std::vector<std::string>{"a", "b"}));
  // Both optional layers are spelled out: the outer says the project is named, the inner holds its
  // new value.
  EXPECT_EQ(parsed.change.project, std::optional<std::optional<std::string>>(std::string("shop")));
  EXPECT_EQ(parsed.change.confidence, 0.25);

  // Content, type, tags, project and confidence all differ from the change, so a field that was
  // not copied could be told apart. The author has no counterpart in MemoryChange and has to come
  // through as "ada".
  Memory memory{"s", "plan", "Old", {"x"}, std::string("p"), 0.8, "ada"};
  applyChange(memory, parsed.change);
  EXPECT_EQ(memory.content, "New");
  EXPECT_EQ(memory.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(memory.project, "shop");
  EXPECT_EQ(memory.author, "ada");
}

// Four nulls are skipped before readMember sees them, while the project's null is read as a value.
// That one set field also keeps the change from being refused as naming nothing.
TEST(ParseMemoryChange, NullLeavesAMemberAloneButClearsTheProject) {
  const ParsedChange parsed =
      parseMemoryChange(json::parse(R"({"content":null,"type":null,"tags":null,"confidence":null,"project":null})"),
                        ChangeIdMember::refused);
  ASSERT_EQ(parsed.error, "");
  EXPECT_FALSE(parsed.change.content || parsed.change.type || parsed.change.tags || parsed.change.confidence);
  // An ASSERT, because the next line dereferences the outer optional, which is undefined when it
  // is empty.
  ASSERT_TRUE(parsed.change.project);
  EXPECT_EQ(*parsed.change.project, std::nullopt);
}

TEST(ParseMemoryChange, SaysWhatIsWrong) {
  // Each row is a body, whether "id" may appear, and the full error. The two rows with "id":3 show
  // both modes: allowed skips it and then finds no field named, refused reports it as an unknown
  // member.
  static const struct {
    const char* body;
    ChangeIdMember id;
    const char* error;
  } kCases[] = {
      {R"([])", ChangeIdMember::refused, "a change must be a JSON object of content, type, tags, project, confidence and scope"},
      {R"({})", ChangeIdMember::refused, "the change names none of content, type, tags, project, confidence and scope"},
      {R"({"id":3})", ChangeIdMember::allowed, "the change names none of content, type, tags, project, confidence and scope"},
      {R"({"id":3,"content":"x"})", ChangeIdMember::refused, "unknown member \"id\"; a change names content, type, tags, project, confidence and scope"},
      {R"({"contnet":"x"})", ChangeIdMember::refused, "unknown member \"contnet\"; a change names content, type, tags, project, confidence and scope"},
      {R"({"content":""})", ChangeIdMember::refused, "\"content\" must be a string that is not empty"},
      {R"({"content":7})", ChangeIdMember::refused, "\"content\" must be a string that is not empty"},
      {R"({"type":"idea"})", ChangeIdMember::refused, "\"type\" must be one of architecture, convention, decision, bug, plan, research, observation"},
      {R"({"tags":"a"})", ChangeIdMember::refused, "\"tags\" must be an array of strings"},
      {R"({"tags":["a",1]})", ChangeIdMember::refused, "\"tags[1]\" must be a string"},
      {R"({"tags":["a\nb"]})", ChangeIdMember::refused, "\"tags[0]\" must not contain control characters (line breaks, tabs and the like)"},
      {R"({"project":3})", ChangeIdMember::refused, "\"project\" must be a string or null"},
      {R"({"project":"a\tb"})", ChangeIdMember::refused, "\"project\" must not contain control characters (line breaks, tabs and the like)"},
      {R"({"confidence":1.5})", ChangeIdMember::refused, "\"confidence\" must be a number from 0 to 1"},
      {R"({"confidence":"high"})", ChangeIdMember::refused, "\"confidence\" must be a number from 0 to 1"},
      {R"({"scope":"team"})", ChangeIdMember::refused, "\"scope\" must be \"private\" or \"shared\""},
  };
  for (const auto& c : kCases) {
    // Adds the row's body to a failure's output, since all rows share the same assertion lines.
    SCOPED_TRACE(c.body);
    const ParsedChange parsed = parseMemoryChange(json::parse(c.body), c.id);
    EXPECT_EQ(parsed.error, c.error);
    // A refused body must leave no field set, whatever was read before the error.
    EXPECT_TRUE(parsed.change.empty());
  }
}

TEST(ParseMemoryChange, HoldsTheTagBoundsAfterFolding) {
  json many = json::array();
  // 300 copies fold into one tag, so this passes only if the count is taken after folding.
  for (int i = 0; i < 300; ++i) many.push_back("same");
  EXPECT_EQ(parseMemoryChange(json{{"tags", many}}, ChangeIdMember::refused).error, "");
  json distinct = json::array();
  for (int i = 0; i < 300; ++i) distinct.push_back("t" + std::to_string(i));
  // 300 different tags stay 300 and exceed the count bound. Only the start of the message is
  // matched, so the bound's value can change without touching this test as long as it stays below
  // 300.
  EXPECT_NE(parseMemoryChange(json{{"tags", distinct}}, ChangeIdMember::refused).error.find("\"tags\" must hold at most"),
            std::string::npos);
}

}  // namespace
}  // namespace service
