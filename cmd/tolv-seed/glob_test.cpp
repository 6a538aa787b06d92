// Tests of name matching, pattern expansion, and memory and plan discovery over real trees.
#include "cmd/tolv-seed/glob.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tolv-seed/discovery.h"
#include "tests/support/run_binary.h"

namespace tolvseed {
namespace {

using Paths = std::vector<std::string>;

// Checks matchName against a table of patterns, then runs expandPattern and the two discovery
// functions on real folders, links and permissions. The later tests share the Expand fixture,
// which builds a tree in a temporary folder and compares paths relative to it. Expected lists are
// compared in exact order, so they pin the byte order within a folder and the order of the
// patterns as well as which files are found.
TEST(MatchName, Table) {
  constexpr MatchResult yes = MatchResult::match;
  constexpr MatchResult no = MatchResult::noMatch;
  constexpr MatchResult bad = MatchResult::malformed;
  static const struct {
    std::string_view pattern;
    std::string_view name;
    MatchResult want;
  } kCases[] = {
      {"*.md", "notes.md", yes},
      {"*.md", ".hidden.md", yes},  // dot-files are names like any other
      {"*.md", ".md", yes},
      {"*.md", "NOTES.MD", no},
      {"*.md", "notes.md.txt", no},
      {"*", "", yes},
      {"*", ".x", yes},
      {"a*b*c", "abXbYc", yes},
      {"*a", "aaa", yes},
      {"a*a", "a", no},
      {"?", "a", yes},
      {"?", "", no},
      {"?", "\xC3\xA9", yes},  // one character of two bytes
      {"??", "\xC3\xA9", no},
      {"?", "\xFF", yes},
      {"[abc]", "b", yes},
      {"[a-c]x", "bx", yes},
      {"[a-c]", "B", no},
      {"[^a-c]", "d", yes},
      {"[^a-c]", "b", no},
      {"[!a]", "!", yes},  // only "^" negates
      {"[!a]", "b", no},
      {"[z-a]", "m", no},  // an empty range is well formed
      {"[\\-a]", "-", yes},
      {"[\\]]", "]", yes},
      {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", yes},
      {"\\*", "*", yes},
      {"\\*", "a", no},
      {"\\[x\\]", "[x]", yes},
      {"Ab", "ab", no},
      {"[", "[", bad},
      {"[a", "a", bad},
      {"[]", "x", bad},
      {"[]a]", "]", bad},
      {"[^]", "x", bad},
      {"[a-]", "a", bad},
      {"[-a]", "-", bad},
      {"[\xFF]", "x", bad},
      {"a\\", "a", bad},
      {"a*[", "abc", bad},  // malformed after a part that matches
      {"x*[", "abc", bad},  // and after a part that does not
      {"*.md[", "a.md", bad},
  };
  for (const auto& c : kCases) {
    // A failing case is reported with its pattern and name, since the loop gives the same source
    // line for each of them.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.name));
    EXPECT_EQ(matchName(c.pattern, c.name), c.want);
  }
}

using testsupport::runUnprivileged;

class Expand : public ::testing::Test {
 protected:
  /// The absolute path of `relative` below the temporary folder.
  std::string at(const std::string& relative) const { return tmp.path() + "/" + relative; }
  /// `paths` with the temporary folder and its "/" cut from the front of each.
  Paths relative(const Paths& paths) const {
    Paths out;
    for (const std::string& p : paths) {
      // A path outside the temporary folder gets a leading "!", so it can't be mistaken for an
      // expected relative path.
      out.push_back(p.rfind(tmp.path() + "/", 0) == 0 ? p.substr(tmp.path().size() + 1) : "!" + p);
    }
    return out;
  }
  void symlinkAt(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(symlink(target.c_str(), at(relative).c_str()), 0) << relative;
  }
  testsupport::TempDir tmp;
};

TEST_F(Expand, MemoryFilesFolderByFolderInByteOrder) {
  const std::string memory = ".claude/projects/";
  // NOTES.MD differs in case, sub/deep.md lies one level too deep, and x-a-c is a plain file that
  // matches the project wildcard but can't be opened as a folder.
  for (const char* f :
       {"x-a/memory/b.md", "x-a/memory/a.md", "x-a/memory/NOTES.MD", "x-a/memory/.hidden.md", "x-a/memory/\xC3\xA9.md",
        "x-a/memory/notes.txt", "x-a/memory/sub/deep.md", "x-a-b/memory/a.md", "x-a-c"}) {
    tmp.write(memory + f, "# x\n");
  }
  // Matching goes by name alone, so a folder called archive.md is expected in the result like a
  // file.
  tmp.mkdir(memory + "x-a-b/memory/archive.md");
  // The target does not exist. The link is still found, because the folder listing is never
  // checked against the link's target.
  symlinkAt(at("missing"), memory + "x-a-b/memory/dangling.md");
  tmp.write("elsewhere/memory/z.md", "# z\n");
  // A linked project folder is followed, and its file keeps the link's name in the path.
  symlinkAt(at("elsewhere"), memory + "y-link");

  // Folders are sorted by name before their files are added, so x-a comes before x-a-b. Sorting
  // whole paths would reverse them, because "-" (0x2D) is below "/" (0x2F). Within x-a,
  // ".hidden.md" is first and the name starting with byte 0xC3 is last.
  EXPECT_EQ(relative(discoverMemoryFiles(Options{}, tmp.path())),
            (Paths{memory + "x-a/memory/.hidden.md", memory + "x-a/memory/a.md", memory + "x-a/memory/b.md",
                   memory + "x-a/memory/\xC3\xA9.md", memory + "x-a-b/memory/a.md", memory + "x-a-b/memory/archive.md",
                   memory + "x-a-b/memory/dangling.md", memory + "y-link/memory/z.md"}));
}

TEST_F(Expand, MemoryPathOption) {
  tmp.write("m/a.md", "");
  tmp.write("m/b.txt", "");
  tmp.write("m2/d.md", "");
  tmp.write("n/c.md", "");
  tmp.write("top.md", "");
  static const struct {
    std::string memoryPath;  // below the temporary folder
    Paths want;
  } kCases[] = {
      {"m", {"m/a.md"}},
      {"m/", {"m/a.md"}},
      {"m//", {"m/a.md"}},
      {"x/../m", {"m/a.md"}},
      {"m/a.md", {}},  // a file, not a folder
      {"missing", {}},
      {"*", {"m/a.md", "m2/d.md", "n/c.md"}},
      {"*/", {"m/a.md", "m2/d.md", "n/c.md"}},
      {"[mn]", {"m/a.md", "n/c.md"}},
      {"\\m", {"m/a.md"}},
      {"[m", {}},
      {"m/[", {}},
      {"m\\", {}},
      {"[m/..", {"top.md"}},  // cleaned before matching: the temporary folder itself
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.memoryPath);
    Options options;
    // The case "m\" shows why each element is validated separately: in the whole pattern the
    // backslash would merely escape the "/" after it, but the element on its own ends in a bare
    // backslash and is malformed.
    options.memoryPath = at(c.memoryPath);
    // The home folder given here does not exist, which shows that it plays no part once memoryPath
    // is set.
    EXPECT_EQ(relative(discoverMemoryFiles(options, "/nonexistent-home")), c.want);
  }
}

TEST_F(Expand, EmptyHomeSearchesBelowWorkingDirectory) {
  tmp.write(".claude/projects/p-q/memory/a.md", "");
  tmp.write("Code/web/docs/plans/b.md", "");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The working directory belongs to the whole process, so the results are collected first and the
  // old folder is restored before they are compared.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  const Paths memory = discoverMemoryFiles(Options{}, "");
  const Paths plans = discoverPlanFiles(Options{}, "");
  // With no folder before the wildcard the search starts at ".", yet the expected names carry no
  // "./" in front.
  const Paths files = expandPattern("*");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(memory, Paths{".claude/projects/p-q/memory/a.md"});
  EXPECT_EQ(plans, Paths{"Code/web/docs/plans/b.md"});
  EXPECT_EQ(files, (Paths{".claude", "Code"}));
}

TEST_F(Expand, PatternWithoutWildcardNamesOneEntry) {
  tmp.write("m/a.md", "");
  symlinkAt(at("missing"), "m/dangling.md");
  EXPECT_EQ(relative(expandPattern(at("m/a.md"))), Paths{"m/a.md"});
  // Without a wildcard the entry is looked up with lstat, which does not follow the link, so a
  // dangling one counts as present.
  EXPECT_EQ(relative(expandPattern(at("m/dangling.md"))), Paths{"m/dangling.md"});
  EXPECT_EQ(expandPattern(at("m/missing.md")), Paths{});
  // The lookup fails because a.md is a file and can't have an entry below it.
  EXPECT_EQ(expandPattern(at("m/a.md/x")), Paths{});
}

TEST_F(Expand, PlanPatternsConcatenatedWithDuplicates) {
  for (const char* f :
       {"Code/tarnby/docs/plans/t.md", "Code/web/docs/plans/c.md", "Code/web/docs/plans/old/d.md",
        "Code/web/docs/plans/notes.MD", "Code/tarnby/shop/docs/plans/a.md", "Code/tarnby/shop/docs/plans/.draft.md",
        "Code/tarnby/shop/docs/plans/2024/b.md", "X/x.md", "X/sub/y.md"}) {
    tmp.write(f, "");
  }
  tmp.write("real-shop/docs/plans/r.md", "");
  symlinkAt(at("real-shop"), "Code/linked");
  Options options;
  // discoverPlanFiles does not read this switch; main uses it to decide whether to call the
  // function.
  options.plans = true;
  const Paths tarnby = {"Code/tarnby/shop/docs/plans/.draft.md", "Code/tarnby/shop/docs/plans/a.md",
                        "Code/tarnby/shop/docs/plans/2024/b.md"};

  // The first pattern yields three files, with "*" standing for linked, tarnby and web in turn,
  // and the second adds old/d.md. The files of tarnby/shop follow from the last two patterns.
  Paths want = {"Code/linked/docs/plans/r.md", "Code/tarnby/docs/plans/t.md", "Code/web/docs/plans/c.md",
                "Code/web/docs/plans/old/d.md"};
  want.insert(want.end(), tarnby.begin(), tarnby.end());
  EXPECT_EQ(relative(discoverPlanFiles(options, tmp.path())), want);

  // The override drops the files under Code/web and Code/linked but keeps those of tarnby/shop.
  // The slash at the end makes no difference.
  options.planPath = at("X/");
  want = {"X/x.md", "X/sub/y.md"};
  want.insert(want.end(), tarnby.begin(), tarnby.end());
  EXPECT_EQ(relative(discoverPlanFiles(options, tmp.path())), want);

  // This override spells out the same folders as the two fixed tarnby patterns, so the three files
  // appear once through the override and once more through the fixed patterns.
  options.planPath = at("Code/tarnby/*/docs/plans");
  EXPECT_EQ(relative(discoverPlanFiles(options, tmp.path())),
            (Paths{tarnby[0], tarnby[1], tarnby[2], tarnby[0], tarnby[1], tarnby[2]}));
}

TEST_F(Expand, UnreadableFoldersContributeNothing) {
  for (const char* f : {"p/a/memory/x.md", "p/b/memory/x.md", "p/c/memory/x.md", "p/d/memory/x.md"}) {
    tmp.write(f, "");
  }
  // The unprivileged user must be able to list and pass through the temporary folder, or nothing
  // below it would be found.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("p/b/memory").c_str(), 0), 0);
  ASSERT_EQ(chmod(at("p/c").c_str(), 0111), 0);  // can be passed through, not listed
  // Root is not held back by permission bits, so the search has to run as another user for the
  // modes above to matter.
  const auto found = runUnprivileged([&] {
    Paths all = expandPattern(at("p/*/memory/*.md"));
    for (std::string& p : expandPattern(at("p/c/memory/*.md"))) all.push_back(p);
    return all;
  });
  if (!found) GTEST_SKIP() << "cannot run as an unprivileged user here";
  // "memory" below p/c is matched against p/c's listing, which cannot be read; spelled out
  // as a fixed folder, p/c/memory is reached all the same.
  EXPECT_EQ(relative(*found), (Paths{"p/a/memory/x.md", "p/d/memory/x.md", "p/c/memory/x.md"}));
}

}  // namespace
}  // namespace tolvseed
