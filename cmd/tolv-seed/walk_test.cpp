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

/// Runs `fn` as an unprivileged user and returns what it returned; std::nullopt when that is
/// not possible. As root, a child process drops to user and group 65534 first, since
/// permissions do not stop root.
std::optional<Paths> asUnprivileged(const std::function<Paths()>& fn) {
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out;
    for (const std::string& p : fn()) out += p + "\n";
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Paths paths;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    paths.push_back(text.substr(start, nl - start));
  }
  return paths;
}

class Walk : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return tmp.path() + "/" + relative; }
  void symlinkAt(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(symlink(target.c_str(), at(relative).c_str()), 0) << relative;
  }
  testsupport::TempDir tmp;
};

TEST_F(Walk, OrderSkipsAndDepth) {
  for (const char* f :
       {"root/CLAUDE.md", "root/Zeta/CLAUDE.md", "root/alpha/CLAUDE.md",
        "root/alpha/node_modules/CLAUDE.md", "root/alpha/x/vendor/CLAUDE.md",
        "root/.claude/CLAUDE.md", "root/.github/CLAUDE.md", "root/vendor.d/CLAUDE.md",
        "root/a/b/c/d/CLAUDE.md", "root/a/b/c/d/e/CLAUDE.md", "root/claude.md", "root/CLAUDE.MD",
        "root/dir/CLAUDE.md/CLAUDE.md", "root/vendor", "root/\xC3\xA9/CLAUDE.md",
        "elsewhere/CLAUDE.md", "target.md"}) {
    tmp.write(f, "# x\n");
  }
  symlinkAt(at("elsewhere"), "root/linked");
  tmp.mkdir("root/s");
  symlinkAt(at("target.md"), "root/s/CLAUDE.md");

  const std::string r = at("root");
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
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("root/closed").c_str(), 0), 0);
  const auto found = asUnprivileged([&] { return discoverClaudeMdFiles(at("root")); });
  if (!found) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(*found, (Paths{at("root/CLAUDE.md"), at("root/open/CLAUDE.md")}));
}

}  // namespace
}  // namespace tolvseed
