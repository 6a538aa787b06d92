// Tests of the plain-text table of memories.
#include "service/table.h"

#include <gtest/gtest.h>

namespace service {
namespace {

// Pins the exact text of the memory table: firstWords must collapse white space and cut a text to
// a width counted in characters, and formatMemoryTable must pad its columns to the widest cell or
// header and close with a count line.
TEST(FirstWords, FlattensAndShortens) {
  static const struct {
    const char* text;
    // The width includes the ellipsis: "abcdefghijk" at 10 keeps nine letters plus the mark, while
    // ten letters fit uncut.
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firstWords(c.text, c.width), c.expected);
  }
}

TEST(FormatMemoryTable, AlignsColumnsByCharacters) {
  StoredMemory shop;
  shop.id = 9;
  shop.memory.type = "observation";
  shop.memory.project = "shop";
  shop.memory.tags = {"source:memory", "project:shop", "release notes"};
  shop.memory.content = "Deploy steps\n\nRun the script.";
  // Without a project the cell shows "-". The two-digit id widens the ID column, so the 9 above
  // gets a space in front.
  StoredMemory root;
  root.id = 10;
  root.memory.type = "convention";
  root.memory.tags = {"source:claude-md"};
  root.memory.content = "Commits \xE2\x80\x94 style\n\nImperative mood.";

  EXPECT_EQ(formatMemoryTable({shop, root}),
            "ID  PROJECT  TYPE         TAGS                                        TEXT\n"
            " 9  shop     observation  source:memory, project:shop, release notes  Deploy steps Run the script.\n"
            "10  -        convention   source:claude-md                            Commits \xE2\x80\x94 style Imperative mood.\n"
            "2 memories\n");
  // An empty list still prints header and count, with each column as narrow as its header.
  EXPECT_EQ(formatMemoryTable({}), "ID  PROJECT  TYPE  TAGS  TEXT\n0 memories\n");
}

}  // namespace
}  // namespace service
