// Tests of the project rules.
#include "cmd/tolv-seed/projects.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvseed {
namespace {

// Feeds literal paths to the three project rules and compares the name each returns, with
// "unknown" standing for no match. The three tests share this row type, and each loops over its
// own table with the path as the trace. The rows need no such files to exist, since the rules read
// only the text of the path.
struct Case {
  std::string_view path;
  std::string_view want;
};

// The name must follow a hyphen and its folder must sit directly before "/memory/". In
// "-Users-ann-Code-my-app" the group cannot hold a hyphen, so it is "app"; "shop-" leaves the
// group empty and does not match.
TEST(ExtractProject, FolderAfterLastHyphen) {
  static const Case kCases[] = {
      {"/Users/ann/.claude/projects/-Users-ann-Code-shop/memory/release-notes.md", "shop"},
      {"/Users/ann/.claude/projects/-Users-ann-Code-my-app/memory/a.md", "app"},
      {".claude/projects/a-b/memory/x.md", "b"},
      {"/h/.claude/projects/shop/memory/a.md", "unknown"},
      {"/h/.claude/projects/shop-/memory/a.md", "unknown"},
      {"/h/.claude/projects/a-b/c/memory/a.md", "unknown"},
      {"/tmp/mem/a.md", "unknown"},
      {"/x/projects/a-b/memory/projects/c-d/memory/f.md", "b"},  // leftmost match
      {"/x/myprojects/p-q/memory/f.md", "q"},                    // not anchored
      {"projects/a-\xFF\xFE/memory/f.md", "\xFF\xFE"},           // bytes, not characters
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extractProject(c.path), c.want);
  }
}

// "Code/tarnby/docs/plans/" has no folder after "tarnby" for the first pattern, so the second one
// returns "tarnby". In "/Code/a/Code/b/docs/plans/" the search passes over "a", which
// "/docs/plans/" does not follow.
TEST(ExtractProjectFromPlan, OrganisationThenCode) {
  static const Case kCases[] = {
      {"/Users/ann/Code/tarnby/shop/docs/plans/launch.md", "shop"},
      {"/Users/ann/Code/shop/docs/plans/2024/launch.md", "shop"},
      {"/Users/ann/Code/tarnby/docs/plans/launch.md", "tarnby"},
      {"/tmp/plans/launch.md", "unknown"},
      {"/Users/ann/MyCode/web/docs/plans/a.md", "web"},
      {"/Code/a/Code/b/docs/plans/x.md", "b"},
      {"/Code/tarnby/x/docs/plans/../y.md", "x"},
      {"Code/shop/docs/plan/a.md", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extractProjectFromPlan(c.path), c.want);
  }
}

// The captured folder needs a "/" after it, so a CLAUDE.md directly in "Code" gives "unknown" and
// not the file name.
TEST(ExtractProjectFromClaudeMd, OrganisationThenCode) {
  static const Case kCases[] = {
      {"/Users/ann/Code/shop/CLAUDE.md", "shop"},
      {"/Users/ann/Code/shop/api/CLAUDE.md", "shop"},
      {"/Users/ann/Code/tarnby/shop/web/CLAUDE.md", "shop"},
      {"/Users/ann/Code/tarnby/CLAUDE.md", "tarnby"},
      {"/Users/ann/Code/CLAUDE.md", "unknown"},
      {"/src/x/CLAUDE.md", "unknown"},
      {"Code/a/CLAUDE.md", "a"},
      {"/h/MyCode/x/CLAUDE.md", "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extractProjectFromClaudeMd(c.path), c.want);
  }
}

}  // namespace
}  // namespace tolvseed
