// Tests of the plain-text table of memories.
#include "service/app/table.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(FirstWords, FlattensAndShortens) {
  // The rows sit on the edges of the width: ten letters fit in 10, eleven become nine and the
  // ellipsis. Four two-byte letters at width 3 become two and the ellipsis, which fails if bytes
  // are counted.
  static const struct {
    const char* text;
    std::size_t width;
    const char* expected;
  } kCases[] = {
      {"Deploy steps\n\nRun the script.", 40, "Deploy steps Run the script."},
      {"  lead\t\tand trail  \n", 40, "lead and trail"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefghi\xE2\x80\xA6"},
      {"abcd efghijk", 5, "abcd\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"", 5, ""},
      {"bell\x07 and escape\x1b[31m red\x7f", 40, "bell\\x07 and escape\\x1b[31m red\\x7f"},
      {"c1 \xC2\x9b control, \xC2\xA0 no-break space", 40, "c1 \\u009b control, \xC2\xA0 no-break space"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firstWords(c.text, c.width), c.expected);
  }
}

TEST(EscapeControls, ShowsEveryControlCharacter) {
  // The text is a std::string here because the first case holds a NUL; its explicit length 8 keeps
  // the bytes after it. The last case shows that a backslash already in the text is not doubled.
  static const struct {
    std::string text;
    const char* expected;
  } kCases[] = {
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"line\nbreak\ttab\rreturn", "line\\nbreak\\ttab\\rreturn"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\xC2\x80\xC2\x9f", "\\u0080\\u009f"},
      {"plain caf\xC3\xA9 \\ backslash", "plain caf\xC3\xA9 \\ backslash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(escapeControls(c.text), c.expected);
  }
  // The six bytes include a NUL, which is escaped, and two line breaks, which become one blank.
  EXPECT_EQ(firstWords(std::string("a\0b\n\nc", 6), 40), "a\\x00b c");
}

TEST(FormatMemoryTable, ShowsEveryByteOfEveryRow) {
  StoredMemory odd;
  odd.id = 1;
  odd.memory.type = "plan";
  odd.memory.project = std::string("p\nq", 3);
  // The length 2 keeps the NUL in the tag; built from the literal alone, the string would be just
  // "t".
  odd.memory.tags = {std::string("t\0", 2)};
  odd.memory.content = std::string("before\0after", 12);
  StoredMemory next;
  next.id = 2;
  next.memory.type = "bug";
  next.memory.content = "next row";
  const std::string table = formatMemoryTable({odd, next});
  // A NUL in the output would end the table early for code that reads it as a C string.
  EXPECT_EQ(table.find('\0'), std::string::npos);
  // The escapes count with their printed width: "t\x00" takes five columns and so widens TAGS. The
  // second row has no project, shown as "-", and no tags, shown as blanks.
  EXPECT_EQ(table,
            "ID  PROJECT  TYPE  TAGS   TEXT\n"
            " 1  p\\nq     plan  t\\x00  before\\x00after\n"
            " 2  -        bug          next row\n"
            "2 memories\n");
}

TEST(FormatMemoryTable, AlignsColumnsByCharacters) {
  StoredMemory shop;
  shop.id = 9;
  shop.memory.type = "observation";
  shop.memory.project = "shop";
  shop.memory.tags = {"source:memory", "project:shop", "release notes"};
  shop.memory.content = "Deploy steps\n\nRun the script.";
  StoredMemory root;
  root.id = 10;
  root.memory.type = "convention";
  root.memory.tags = {"source:claude-md"};
  // The dash is three bytes but one column.
  root.memory.content = "Commits \xE2\x80\x94 style\n\nImperative mood.";

  // The id 10 makes the first column two wide, so 9 moves right. The joined tags are 42
  // characters, below the limit of 54, and stay whole.
  EXPECT_EQ(formatMemoryTable({shop, root}),
            "ID  PROJECT  TYPE         TAGS                                        TEXT\n"
            " 9  shop     observation  source:memory, project:shop, release notes  Deploy steps Run the script.\n"
            "10  -        convention   source:claude-md                            Commits \xE2\x80\x94 style "
            "Imperative mood.\n"
            "2 memories\n");
  // Without rows the titles alone set the widths, and the closing line is still written.
  EXPECT_EQ(formatMemoryTable({}), "ID  PROJECT  TYPE  TAGS  TEXT\n0 memories\n");
}

}  // namespace
}  // namespace service
