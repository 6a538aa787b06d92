// Tests of UTF-8 decoding, White_Space trimming and simple lower-casing.
#include "shaping/text.h"

#include <gtest/gtest.h>

#include <string>

namespace shaping {
namespace {

TEST(DecodeUtf8, WellFormedAndIllFormedSequences) {
  static const struct {
    const char* bytes;
    std::size_t len;
    char32_t cp;
  } kCases[] = {
      {"A", 1, U'A'},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xE2\x80", 0, 0},   // truncated at the end of the text
      {"\xE2\x80x", 0, 0},  // truncated before an ASCII byte
      {"\xF0\x90\x80", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(c.bytes, 0, &cp);
    EXPECT_EQ(len, c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(TrimSpace, RemovesWhiteSpacePropertyOnly) {
  static const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\na\r\n\r\nb\r\n", "a\r\n\r\nb"},
      // Every listed White_Space character, in front and behind.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      // Characters that look like space but lack the property stay.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},      // U+200B
      {"\xE1\xA0\x8Ex\xE1\xA0\x8E", "\xE1\xA0\x8Ex\xE1\xA0\x8E"},      // U+180E
      {"\xEF\xBB\xBF x \xEF\xBB\xBF", "\xEF\xBB\xBF x \xEF\xBB\xBF"},  // U+FEFF
      {"\x1C\x1Dx\x1E\x1F", "\x1C\x1Dx\x1E\x1F"},
      // An invalid byte stops the trim on either side, even next to white space.
      {" \xFF \xFF ", "\xFF \xFF"},
      {" \xA0x\xA0 ", "\xA0x\xA0"},         // a bare continuation byte, not U+00A0
      {"\xC2 x", "\xC2 x"},                 // truncated lead byte
      {"x \xE2\x80", "x \xE2\x80"},         // truncated U+2028 at the end
      {"x\xC2\xA0\xA0 ", "x\xC2\xA0\xA0"},  // U+00A0 then a stray continuation byte
      {"x\xE2\xE2\x80\xA8", "x\xE2"},       // a stray lead byte before U+2028
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},   // overlong space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(std::string(trimSpace(c.in)), c.out);
  }
}

TEST(AppendLowerSimple, MapsAllOfUnicodeAndKeepsInvalidBytes) {
  static const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"", ""},
      {"Hello, WORLD 42 @[`{", "hello, world 42 @[`{"},
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E\xC3\x9F\xC3\xBF", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE\xC3\x9F\xC3\xBF"},
      {"\xC4\xB0", "i"},                                         // U+0130 -> U+0069, the simple mapping
      {"\xC4\xB1", "\xC4\xB1"},                                  // dotless i is already lower case
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"\xE2\x84\xAB", "\xC3\xA5"},                              // ANGSTROM SIGN
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // alternating Latin Extended-A
      {"\xC5\xB8", "\xC3\xBF"},                                  // U+0178 -> U+00FF
      {"\xC7\x85\xC7\x84", "\xC7\x86\xC7\x86"},                  // title case and upper case DZ with caron
      {"\xCE\xA3\xCE\xA9\xCE\x86", "\xCF\x83\xCF\x89\xCE\xAC"},  // Greek, no final-sigma rule
      {"\xD0\x9F\xD0\x9B\xD0\x90\xD0\x9D \xD0\x81", "\xD0\xBF\xD0\xBB\xD0\xB0\xD0\xBD \xD1\x91"},
      {"\xD4\xB1", "\xD5\xA1"},                  // Armenian
      {"\xE1\xB2\x90", "\xE1\x83\x90"},          // Georgian Mtavruli
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
      {"\xE2\x85\xA0", "\xE2\x85\xB0"},          // Roman numeral one
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2"},  // Adlam
      {"\xE1\xBE\x88", "\xE1\xBE\x80"},          // Greek with prosgegrammeni
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      // Invalid bytes pass through unchanged, the valid characters around them are mapped.
      {"A\xFF"
       "B\x80"
       "C\xC3"
       "D\xC0\x81"
       "E",
       "a\xFF"
       "b\x80"
       "c\xC3"
       "d\xC0\x81"
       "e"},
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},
      {"\xC3\x80\xC3", "\xC3\xA0\xC3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string out = "prefix:";
    appendLowerSimple(c.in, &out);
    EXPECT_EQ(out, "prefix:" + c.out);
  }
}

TEST(LowerSimple, RangeEdgesAndUnmappedCodePoints) {
  static const struct {
    char32_t in;
    char32_t out;
  } kCases[] = {
      {U'@', U'@'},  {U'A', U'a'},   {U'Z', U'z'},    {U'[', U'['},         {0xBF, 0xBF},
      {0xC0, 0xE0},  {0xD7, 0xD7},   {0xDE, 0xFE},    {0x12E, 0x12F},       {0x12F, 0x12F},
      {0x130, 0x69}, {0x1E9E, 0xDF}, {0x2126, 0x3C9}, {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(lowerSimple(c.in), c.out);
  }
}

}  // namespace
}  // namespace shaping
