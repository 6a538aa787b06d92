// Tests of the request writer and the answer reader.
#include "client/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace client {
namespace {

using namespace std::string_view_literals;

TEST(JsonString, Escapes) {
  static const struct {
    std::string_view in;
    std::string_view want;  // without the surrounding quotation marks
  } kCases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"say \"hi\" \\ back", "say \\\"hi\\\" \\\\ back"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"a\0b"sv, "a\\u0000b"},
      {"\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
      {"a<b>c&d", "a\\u003cb\\u003ec\\u0026d"},
      {"</script>", "\\u003c/script\\u003e"},
      {"\x7f ~", "\x7f ~"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},  // U+2027 stays raw
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // a real U+FFFD stays raw
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xff", "\\ufffd"},
      {"a\x80z", "a\\ufffdz"},                    // stray continuation byte
      {"caf\xc3", "caf\\ufffd"},                  // cut inside a 2-byte form
      {"\xe2\x82", "\\ufffd\\ufffd"},             // cut inside a 3-byte form
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},  // cut inside a 4-byte form
      {"\xe2\x82<", "\\ufffd\\ufffd\\u003c"},
      {"\xc0\xaf\xc1\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},                        // overlong 2-byte
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},                                   // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},                        // overlong 4-byte
      {"\xed\xa0\x80\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},  // surrogates
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                                            // U+D7FF
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},                        // above U+10FFFF
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::string out = "x";
    appendJsonString(c.in, &out);
    EXPECT_EQ(out, "x\"" + std::string(c.want) + "\"");
  }
}

// Long texts are scanned eight bytes at a time: every byte that needs an escape must be
// seen at every position within such a word, among plain bytes on both sides.
TEST(JsonString, EscapesAtEveryPositionOfALongText) {
  static const struct {
    const char* raw;
    const char* escaped;
  } kSpecial[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xFF", "\\ufffd"},
      {"\x7F", "\x7F"},
      {" ", " "},
      {"~", "~"},
  };
  for (const auto& c : kSpecial) {
    for (std::size_t before = 0; before < 20; ++before) {
      SCOPED_TRACE(std::string(c.escaped) + " after " + std::to_string(before));
      const std::string plainBefore(before, 'a');
      const std::string plainAfter(19 - before, 'z');
      std::string out;
      appendJsonString(plainBefore + c.raw + plainAfter, &out);
      EXPECT_EQ(out, "\"" + plainBefore + c.escaped + plainAfter + "\"");
    }
  }
}

TEST(JsonNumber, ShortestForms) {
  static const struct {
    double in;
    const char* want;
  } kCases[] = {
      {0.8, "0.8"},
      {0.6, "0.6"},
      {0.9, "0.9"},
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-07"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-07"},
      {0.000123, "0.000123"},
      {1.0000000000000002, "1.0000000000000002"},
      {12345.678, "12345.678"},
      {1.2345678901234567e19, "12345678901234567000"},
      {1e20, "100000000000000000000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(appendJsonNumber(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
}

RememberRequest sampleRequest() {
  RememberRequest req;
  req.server = "srv-1";
  req.content = "Deploy steps\n\nRun <make> & \"ship\"";
  req.memType = "convention";
  req.tags = {"source:memory", "project:shop", "release notes"};
  req.project = "shop";
  req.confidence = 0.8;
  return req;
}

TEST(MarshalRememberRequest, CompactSortedDocument) {
  std::string out;
  std::string err;
  ASSERT_TRUE(marshalRememberRequest(sampleRequest(), &out, &err)) << err;
  EXPECT_EQ(out,
            "{\"arguments\":{\"confidence\":0.8,"
            "\"content\":\"Deploy steps\\n\\nRun \\u003cmake\\u003e \\u0026 \\\"ship\\\"\","
            "\"project\":\"shop\",\"tags\":[\"source:memory\",\"project:shop\",\"release notes\"],"
            "\"type\":\"convention\"},\"server\":\"srv-1\",\"tool\":\"tolv_remember\"}");

  std::string again;
  ASSERT_TRUE(marshalRememberRequest(sampleRequest(), &again, &err));
  EXPECT_EQ(again, out);
}

TEST(MarshalRememberRequest, ProjectPresence) {
  static const struct {
    const char* project;
    const char* wantMember;  // null when the member is left out
  } kCases[] = {
      {"", nullptr},
      {"unknown", nullptr},
      {"Unknown", ",\"project\":\"Unknown\","},
      {"UNKNOWN", ",\"project\":\"UNKNOWN\","},
      {"unknown ", ",\"project\":\"unknown \","},
      {"tolv", ",\"project\":\"tolv\","},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.project);
    RememberRequest req = sampleRequest();
    req.project = c.project;
    req.server = "";
    std::string out;
    std::string err;
    ASSERT_TRUE(marshalRememberRequest(req, &out, &err));
    if (c.wantMember == nullptr) {
      EXPECT_EQ(out.find("\"project\":"), std::string::npos) << out;
      EXPECT_NE(out.find("\\\"ship\\\"\",\"tags\":["), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.wantMember), std::string::npos) << out;
    }
    EXPECT_NE(out.find("},\"server\":\"\",\"tool\":\"tolv_remember\"}"), std::string::npos) << out;
  }
}

TEST(MarshalRememberRequest, NonFiniteConfidenceFails) {
  static const struct {
    double in;
    const char* wantErr;
  } kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wantErr);
    RememberRequest req = sampleRequest();
    req.confidence = c.in;
    std::string out = "before";
    std::string err;
    EXPECT_FALSE(marshalRememberRequest(req, &out, &err));
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(out, "before");
    std::string num;
    EXPECT_FALSE(appendJsonNumber(c.in, &num));
  }
}

TEST(DecodeAnswer, ReadingRules) {
  static const struct {
    std::string_view body;
    bool ok;
    bool success;
    std::string_view error;
    std::string_view wantErr;  // the description when !ok
  } kCases[] = {
      // The answers of the exchange.
      {R"({"success":true})", true, true, "", ""},
      {R"({"Success":true})", true, true, "", ""},
      {R"({"success":true,"error":"ignored"})", true, true, "ignored", ""},
      {R"({"success":true,"error":null})", true, true, "", ""},
      {R"({"success":false,"error":"quota exceeded"})", true, false, "quota exceeded", ""},
      {R"({"success":false})", true, false, "", ""},
      {"{}", true, false, "", ""},
      {"null", true, false, "", ""},
      {R"({"success":"true"})", false, false, "", "cannot unmarshal string into field success of type bool"},
      {R"({"success":1})", false, false, "", "cannot unmarshal number into field success of type bool"},
      {R"({"success":true,"error":1})", false, false, "", "cannot unmarshal number into field error of type string"},
      {R"({"success":true,"error":{}})", false, false, "", "cannot unmarshal object into field error of type string"},
      {R"({"error":false})", false, false, "", "cannot unmarshal bool into field error of type string"},
      {R"({"success":[true]})", false, false, "", "cannot unmarshal array into field success of type bool"},
      {"", false, false, "", "unexpected end of JSON input"},
      {" \n\t ", false, false, "", "unexpected end of JSON input"},
      {"<html>\n<body>Bad Gateway</body>\n</html>", false, false, "",
       "invalid character '<' looking for beginning of value"},
      // Exactly one value, white space around it.
      {" \t\r\n{\"success\":true}\r\n ", true, true, "", ""},
      {" { \"success\" : true , \"error\" : \"e\" } ", true, true, "e", ""},
      {"{} {}", false, false, "", "invalid character '{' after top-level value"},
      {R"({"success":true}x)", false, false, "", "invalid character 'x' after top-level value"},
      {"null null", false, false, "", "invalid character 'n' after top-level value"},
      {"{}\f", false, false, "", "invalid character '\\x0c' after top-level value"},
      {"\xef\xbb\xbf{}", false, false, "", "invalid character '\\xef' looking for beginning of value"},
      // Object or null at the top.
      {"[]", false, false, "", "cannot unmarshal array into the answer object"},
      {R"("success")", false, false, "", "cannot unmarshal string into the answer object"},
      {"1", false, false, "", "cannot unmarshal number into the answer object"},
      {"true", false, false, "", "cannot unmarshal bool into the answer object"},
      {"[1,", false, false, "", "unexpected end of JSON input"},  // syntax before type
      // Other members are skipped whatever their value.
      {R"({"meta":{"a":[1,{"b":null,"c":[[],{}]}],"d":"}]\"{"},"success":true,"x":[]})", true, true, "", ""},
      {R"({"n":1e999999,"m":-123456789012345678901234567890.5e-99999,"k":0,"j":-0.0E+1,"success":true})", true, true,
       "", ""},
      {R"({"t":true,"f":false,"z":null,"s":"\ud800","success":true})", true, true, "", ""},
      // Null members, repeated members, type errors after a good member.
      {R"({"success":true,"success":null,"error":"a","error":null})", true, true, "a", ""},
      {R"({"success":true,"success":false})", true, false, "", ""},
      {R"({"error":"a","error":"b"})", true, false, "b", ""},
      {R"({"success":true,"error":"x","success":"yes"})", false, false, "",
       "cannot unmarshal string into field success of type bool"},
      {R"({"error":1,"success":"x"})", false, false, "", "cannot unmarshal number into field error of type string"},
      {R"({"success":"x",)", false, false, "", "unexpected end of JSON input"},
      // Keys: exact first, then simple case folding; each matching member sets its field in order.
      {R"({"SUCCESS":true,"ERROR":"E"})", true, true, "E", ""},
      {"{\"\xc5\xbf"
       "uccess\":true}",
       true, true, "", ""},  // U+017F LONG S
      {"{\"SUC\\u0043E\\u017fS\":true}", true, true, "", ""},
      {R"({"succ\u0065ss":true})", true, true, "", ""},
      {R"({"success":true,"SUCCESS":false})", true, false, "", ""},
      {R"({"SUCCESS":false,"success":true})", true, true, "", ""},
      {R"({"error":"exact","Error":"folded"})", true, false, "folded", ""},
      {R"({"Success":"x"})", false, false, "", "cannot unmarshal string into field success of type bool"},
      {R"({"succes":true,"successs":true,"success ":true,"errors":"x"})", true, false, "", ""},
      {"{\"succe\xc3\x9f\":true}", true, false, "", ""},
      {"{\"\xe2\x84\xaa"
       "uccess\":true}",
       true, false, "", ""},  // KELVIN SIGN is no 's'
      // Strings: escapes, invalid UTF-8 and lone surrogates read as U+FFFD.
      {R"({"error":"\"\\\/\b\f\n\r\t\u00e9\u20AC\u0000"})", true, false, "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\0"sv, ""},
      {"{\"error\":\"a\xff"
       "b\"}",
       true, false,
       "a\xef\xbf\xbd"
       "b",
       ""},
      {"{\"error\":\"\xe2\x82\"}", true, false, "\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"{\"error\":\"\xc0\xaf\xed\xa0\x80\"}", true, false,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"{\"error\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\x7f\"}", true, false, "caf\xc3\xa9 \xf0\x9f\x98\x80\x7f", ""},
      {R"({"error":"\ud800"})", true, false, "\xef\xbf\xbd", ""},
      {R"({"error":"\udc00x"})", true, false, "\xef\xbf\xbdx", ""},
      {R"({"error":"\ud800\u0041"})", true, false,
       "\xef\xbf\xbd"
       "A",
       ""},
      {R"({"error":"\ud83d\ude00"})", true, false, "\xf0\x9f\x98\x80", ""},
      {R"({"error":"\ud800\ud83d\ude00"})", true, false, "\xef\xbf\xbd\xf0\x9f\x98\x80", ""},
      {R"({"error":"\ud800\n"})", true, false, "\xef\xbf\xbd\n", ""},
      {"{\"error\":\"a\x01"
       "b\"}",
       false, false, "", "invalid character '\\x01' in string literal"},
      {"{\"error\":\"a\tb\"}", false, false, "", "invalid character '\\t' in string literal"},
      {"{\"x\":\"\n\"}", false, false, "", "invalid character '\\n' in string literal"},
      {R"({"error":"\x"})", false, false, "", "invalid character 'x' in string escape code"},
      {R"({"error":"\'"})", false, false, "", "invalid character '\\'' in string escape code"},
      {R"({"error":"\u12g4"})", false, false, "", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"error":"\ud800\u12"})", false, false, "", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"({"error":"abc)", false, false, "", "unexpected end of JSON input"},
      // Grammar.
      {R"({"success":true,})", false, false, "", "invalid character '}' looking for beginning of object key string"},
      {R"({success:true})", false, false, "", "invalid character 's' looking for beginning of object key string"},
      {R"({'success':true})", false, false, "", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"success" true})", false, false, "", "invalid character 't' after object key"},
      {R"({"success":true "error":""})", false, false, "", "invalid character '\"' after object key:value pair"},
      {R"({"success":tru})", false, false, "", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"success":True})", false, false, "", "invalid character 'T' looking for beginning of value"},
      {R"({"success":nul)", false, false, "", "unexpected end of JSON input"},
      {R"({"n":01})", false, false, "", "invalid character '1' after object key:value pair"},
      {R"({"n":-})", false, false, "", "invalid character '}' in numeric literal"},
      {R"({"n":+1})", false, false, "", "invalid character '+' looking for beginning of value"},
      {R"({"n":1.})", false, false, "", "invalid character '}' after decimal point in numeric literal"},
      {R"({"n":.5})", false, false, "", "invalid character '.' looking for beginning of value"},
      {R"({"n":1e+})", false, false, "", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":[1 2]})", false, false, "", "invalid character '2' after array element"},
      {R"({"a":[1,]})", false, false, "", "invalid character ']' looking for beginning of value"},
      {R"({"a":{"b":1,}})", false, false, "", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":[}})", false, false, "", "invalid character '}' looking for beginning of value"},
      {R"({"a":{"b"}})", false, false, "", "invalid character '}' after object key"},
      {R"({"a":[[]})", false, false, "", "invalid character '}' after array element"},
      {R"({"a":1)", false, false, "", "unexpected end of JSON input"},
      {R"({"success":true}})", false, false, "", "invalid character '}' after top-level value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    Answer answer;
    std::string err;
    const bool ok = decodeAnswer(c.body, &answer, &err);
    ASSERT_EQ(ok, c.ok) << err;
    if (ok) {
      EXPECT_EQ(answer.success, c.success);
      EXPECT_EQ(answer.error, c.error);
      continue;
    }
    EXPECT_EQ(err, c.wantErr);
    Answer kept;
    kept.success = true;
    kept.error = "kept";
    EXPECT_FALSE(decodeAnswer(c.body, &kept, &err));
    EXPECT_TRUE(kept.success);
    EXPECT_EQ(kept.error, "kept");
  }
}

TEST(DecodeAnswer, SkippedMembersNestToAnyDepth) {
  constexpr std::size_t kDeep = 1000000;
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects;  // {"y":{"y":...{}...}}
  for (std::size_t i = 0; i < kDeep; ++i) objects += "{\"y\":";
  objects += "{}" + std::string(kDeep, '}');
  static const struct {
    const char* name;
    std::string body;
    bool success;
  } kCases[] = {
      {"9,999 arrays", "{\"x\":" + arrays(9999) + ",\"success\":true}", true},
      {"10,000 arrays", "{\"x\":" + arrays(10000) + ",\"success\":true}", true},
      {"10,001 arrays", "{\"x\":" + arrays(10001) + ",\"success\":true}", true},
      {"a million arrays", "{\"success\":true,\"x\":" + arrays(kDeep) + "}", true},
      {"a million objects", "{\"x\":" + objects + ",\"success\":false}", false},
      {"a million mixed", "{\"x\":[" + objects + ",[1,{\"a\":[null]}]],\"success\":true}", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    answer.success = !c.success;
    std::string err;
    ASSERT_TRUE(decodeAnswer(c.body, &answer, &err)) << err;
    EXPECT_EQ(answer.success, c.success);
  }
}

TEST(DecodeAnswer, DeepSkippedValuesMustStillBeWellFormed) {
  constexpr std::size_t kDeep = 1000000;
  std::string badInside = "{\"x\":" + std::string(20000, '[') + "1 2" + std::string(20000, ']') + "}";
  std::string objects = "{\"x\":";
  for (std::size_t i = 0; i < 10000; ++i) objects += "{\"y\":";
  static const struct {
    const char* name;
    std::string body;
    const char* wantErr;
  } kCases[] = {
      {"unclosed arrays", "{\"x\":" + std::string(kDeep, '['), "unexpected end of JSON input"},
      {"unclosed objects", objects, "unexpected end of JSON input"},
      {"objects without keys", "{\"x\":" + std::string(kDeep, '{'),
       "invalid character '{' looking for beginning of object key string"},
      {"one bracket short", "{\"x\":" + std::string(kDeep, '[') + std::string(kDeep - 1, ']') + "}",
       "invalid character '}' after array element"},
      {"a bad element deep down", badInside, "invalid character '2' after array element"},
      {"a second value after a deep one", "{\"x\":" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}{}",
       "invalid character '{' after top-level value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    answer.error = "kept";
    std::string err;
    EXPECT_FALSE(decodeAnswer(c.body, &answer, &err));
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(answer.error, "kept");
  }
}

TEST(DecodeAnswer, NestingDepthIsLimitedWhereAValueIsRead) {
  constexpr std::size_t kLimit = 10000;  // containers, the top object counting as one
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  static const struct {
    const char* name;
    std::string body;
    const char* wantErr;
  } kCases[] = {
      {"success: just below the limit", "{\"success\":" + arrays(kLimit - 1) + "}",
       "cannot unmarshal array into field success of type bool"},
      {"success: at the limit", "{\"success\":" + arrays(kLimit) + "}", "exceeded max depth"},
      {"Error: at the limit", "{\"Error\":" + arrays(kLimit) + "}", "exceeded max depth"},
      {"success: a million, unclosed", "{\"success\":" + std::string(1000000, '['), "exceeded max depth"},
      {"top: just below the limit", arrays(kLimit), "cannot unmarshal array into the answer object"},
      {"top: at the limit", arrays(kLimit + 1), "exceeded max depth"},
      {"top: a million, unclosed", std::string(1000000, '['), "exceeded max depth"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    std::string err;
    EXPECT_FALSE(decodeAnswer(c.body, &answer, &err));
    EXPECT_EQ(err, c.wantErr);
  }
}

}  // namespace
}  // namespace client
