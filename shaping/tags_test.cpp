// Tests of the tag list.
#include "shaping/tags.h"

#include <gtest/gtest.h>

namespace shaping {
namespace {

// Compares the full tag vector from buildTags with a table of inputs, so a missing, extra or
// reordered tag fails the row.
TEST(BuildTags, ThreeRulesInOrder) {
  // Comparisons with the special names are exact, so a change of case or a trailing space makes a
  // name ordinary: "unknown " still gives a project tag, and "MEMORY " still gives a name tag.
  static const struct {
    const char* filename;
    const char* source;
    const char* project;
    std::vector<std::string> want;
  } kCases[] = {
      {"release-notes", "memory", "shop", {"source:memory", "project:shop", "release notes"}},
      {"MEMORY", "memory", "shop", {"source:memory", "project:shop"}},
      {"memory", "memory", "shop", {"source:memory", "project:shop", "memory"}},
      {"Memory", "memory", "", {"source:memory", "Memory"}},
      {"CLAUDE", "claude-md", "unknown", {"source:claude-md"}},
      {"claude", "claude-md", "Unknown", {"source:claude-md", "project:Unknown", "claude"}},
      {"my_api-design", "plans", "", {"source:plans", "my api design"}},
      {"", "plans", "p", {"source:plans", "project:p", ""}},
      {"--a__b-_", "memory", "unknown ", {"source:memory", "project:unknown ", "  a  b  "}},
      {" Mixed.Case md ", "", "a-b", {"source:", "project:a-b", " Mixed.Case md "}},
      {"same", "same", "same", {"source:same", "project:same", "same"}},
      {"MEMORY ", "memory", "", {"source:memory", "MEMORY "}},
  };
  // Separators are replaced one for one, not collapsed: "--a__b-_" becomes two spaces, a, two
  // spaces, b, two spaces.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(buildTags(c.filename, c.source, c.project), c.want);
  }
}

}  // namespace
}  // namespace shaping
