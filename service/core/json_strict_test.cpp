// Tests of strict JSON reading: what the plain reader lets through is refused here.
#include "service/core/json_strict.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ParseStrictJson, RefusesWhatReadersWouldReadDifferently) {
  using namespace std::string_literals;
  static const struct {
    std::string text;
    const char* error;
  } kCases[] = {
      {R"({"tool":"forget_everything","x":1,"tool":"tolv_remember"})", "member \"tool\" given twice"},
      {R"({"a":{"b":1,"b":2}})", "member \"b\" given twice"},
      {R"([{"a":1},{"a":[{"c":1}],"a":2}])", "member \"a\" given twice"},
      {"{\"" + std::string(100, 'k') + "\":1,\"" + std::string(100, 'k') + "\":2}",
       "member \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"\u2026 given twice"},
      {"{\"a\":1}\0{\"b\":2}"s, "a NUL byte at byte 8"},
      {"{\"a\":\"x\0y\"}"s, "a NUL byte at byte 8"},
      {"\0"s, "a NUL byte at byte 1"},
      {R"({"a":1} {"b":2})", "at byte 9"},
      {R"({"a":1}x)", "at byte 8"},
      {"", "at byte 1"},
      {"[1e999]", "a number is out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const StrictJson parsed = parseStrictJson(c.text);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_TRUE(parsed.value.is_null());
  }
}

TEST(ParseStrictJson, ReadsWhatIsWellFormed) {
  const StrictJson parsed = parseStrictJson(R"( {"a":{"x":1},"b":{"x":2},"c":[{"x":3},{"x":4}],"d":"\u0000"} )"
                                            "\n");
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.value["c"][1]["x"], 4);
  EXPECT_EQ(parsed.value["d"], std::string(1, '\0'));
  EXPECT_EQ(parseStrictJson(std::string(100000, '[') + std::string(100000, ']')).error, "");
}

}  // namespace
}  // namespace service
