// Tests of the CLAUDE.md walk over real trees.
#include "cmd/tolv-seed/walk.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_binary.h"

namespace tolvseed {
namespace {

using Paths = std::vector<std::string>;

using testsupport::runUnprivileged;

// Shared setup of the walk tests. GoogleTest builds a new Walk for each test, so files, links and
// modes made in one test do not reach another.
class Walk : public ::testing::Test {
 protected:
  // Joins with a single "/" and cleans nothing: at("vendor/") keeps its trailing slash, which
  // Roots depends on.
  std::string at(const std::string& relative) const { return tmp.path() + "/" + relative; }
  // A failed ASSERT here returns from this helper only; the test is marked failed but runs on. The
  // target is stored in the link as given, so callers pass a full path from at().
  void symlinkAt(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(symlink(target.c_str(), at(relative).c_str()), 0) << relative;
  }
  testsupport::TempDir tmp;
};

TEST_F(Walk, OrderSkipsAndDepth) {
  // Below root, a/b/c/d has three "/" and is still entered, while a/b/c/d/e has four and is not.
  // root/vendor is a plain file, and root/dir/CLAUDE.md is a folder, so it is entered rather than
  // collected.
  for (const char* f :
       {"root/CLAUDE.md", "root/Zeta/CLAUDE.md", "root/alpha/CLAUDE.md", "root/alpha/node_modules/CLAUDE.md",
        "root/alpha/x/vendor/CLAUDE.md", "root/.claude/CLAUDE.md", "root/.github/CLAUDE.md", "root/vendor.d/CLAUDE.md",
        "root/a/b/c/d/CLAUDE.md", "root/a/b/c/d/e/CLAUDE.md", "root/claude.md", "root/CLAUDE.MD",
        "root/dir/CLAUDE.md/CLAUDE.md", "root/vendor", "root/\xC3\xA9/CLAUDE.md", "elsewhere/CLAUDE.md", "target.md"}) {
    tmp.write(f, "# x\n");
  }
  symlinkAt(at("elsewhere"), "root/linked");
  tmp.mkdir("root/s");
  // A link to a file counts by its own name: it is collected although its target is called
  // target.md.
  symlinkAt(at("target.md"), "root/s/CLAUDE.md");

  const std::string r = at("root");
  // The comparison includes the order. Names sort by their bytes: "." (0x2E), "C" (0x43), "Z"
  // (0x5A), "a" (0x61); "a" comes before "alpha" as its prefix.
  const Paths want = {r + "/.github/CLAUDE.md", r + "/CLAUDE.md",
                      r + "/Zeta/CLAUDE.md",    r + "/a/b/c/d/CLAUDE.md",
                      r + "/alpha/CLAUDE.md",   r + "/dir/CLAUDE.md/CLAUDE.md",
                      r + "/s/CLAUDE.md",       r + "/vendor.d/CLAUDE.md",
                      r + "/\xC3\xA9/CLAUDE.md"};  // bytes above 0x7F sort last
  EXPECT_EQ(discoverClaudeMdFiles(r), want);
  // The path is cleaned before names are added to it.
  EXPECT_EQ(discoverClaudeMdFiles(r + "/"), want);
  EXPECT_EQ(discoverClaudeMdFiles(r + "/a/../"), want);
}

TEST_F(Walk, Roots) {
  tmp.write("vendor/CLAUDE.md", "");
  tmp.write(".claude/CLAUDE.md", "");
  tmp.write("proj/CLAUDE.md", "");
  tmp.write("file/CLAUDE.md", "");
  tmp.write("file/notes.md", "");
  symlinkAt(at("proj"), "link");
  // The skipping rules also hold for the starting path itself, so vendor and .claude give nothing.
  // A trailing slash makes the system follow a link, hence "link/" is walked and "link" is not;
  // after a plain file the same slash makes the lookup fail.
  static const struct {
    std::string root;  // below the temporary folder
    Paths want;        // likewise
  } kCases[] = {
      {"vendor", {}},
      {"vendor/", {}},
      {".claude", {}},
      {"link", {}},  // a symbolic link is not a folder to enter
      {"link/", {"link/CLAUDE.md"}},
      {"file/CLAUDE.md", {"file/CLAUDE.md"}},
      {"file/notes.md", {}},
      {"file/CLAUDE.md/", {}},
      {"missing", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.root);
    Paths want;
    for (const std::string& p : c.want) want.push_back(at(p));
    EXPECT_EQ(discoverClaudeMdFiles(at(c.root)), want);
  }
  EXPECT_EQ(discoverClaudeMdFiles(""), Paths{});
}

TEST_F(Walk, RelativeRoot) {
  tmp.write("CLAUDE.md", "");
  tmp.write("p/CLAUDE.md", "");
  // The working directory belongs to the whole process. It is saved before the change and restored
  // before the results are compared, so a failed expectation cannot leave later tests in the
  // temporary folder.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  const Paths dot = discoverClaudeMdFiles(".");
  const Paths named = discoverClaudeMdFiles("./p");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(dot, (Paths{"CLAUDE.md", "p/CLAUDE.md"}));
  EXPECT_EQ(named, Paths{"p/CLAUDE.md"});
}

TEST_F(Walk, UnreadableFolderSkipped) {
  for (const char* f : {"root/CLAUDE.md", "root/closed/CLAUDE.md", "root/open/CLAUDE.md"}) {
    tmp.write(f, "");
  }
  // The other user must be able to pass through the temporary folder; otherwise the walk would
  // find nothing at all, whatever the mode of root/closed.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("root/closed").c_str(), 0), 0);
  // Root ignores permission bits and could read root/closed, so the walk runs as an unprivileged
  // user. "open" sorts after "closed", which shows that the walk goes on past the folder it cannot
  // read.
  const auto found = runUnprivileged([&] { return discoverClaudeMdFiles(at("root")); });
  if (!found) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(*found, (Paths{at("root/CLAUDE.md"), at("root/open/CLAUDE.md")}));
}

}  // namespace
}  // namespace tolvseed
