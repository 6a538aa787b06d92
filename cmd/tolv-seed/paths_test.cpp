// Tests of path joining, the last element of a path and the home directory.
#include "cmd/tolv-seed/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvseed {
namespace {

// Checks joinPath and baseName against tables of inputs and expected text, and homeDirectory
// against changed values of HOME. The tables only compare returned values, so their rows do not
// depend on each other. The last test changes the environment of the whole process, so its steps
// must keep their order and put the old value back at the end.
TEST(JoinPath, CleansLexically) {
  // Each row: the joined result, then the expected text.
  static const struct {
    // Owns the text, since joinPath returns by value. The joins run while the static table is
    // built, before the loop sets a trace.
    std::string got;
    std::string_view want;
  } kCases[] = {
      {joinPath({"a", "b"}), "a/b"},
      {joinPath({"a", "", "b"}), "a/b"},
      {joinPath({"", ".claude", "projects", "*", "memory"}), ".claude/projects/*/memory"},
      {joinPath({"/home/ann/", "Code"}), "/home/ann/Code"},
      {joinPath({"x/", "*.md"}), "x/*.md"},
      {joinPath({"a//b", "c/"}), "a/b/c"},
      {joinPath({"a/./b", "."}), "a/b"},
      {joinPath({"./a"}), "a"},
      {joinPath({"a/b/..", "c"}), "a/c"},
      {joinPath({"a", ".."}), "."},
      {joinPath({"a", "../.."}), ".."},
      {joinPath({"../a"}), "../a"},
      {joinPath({"..", ".."}), "../.."},
      {joinPath({"a/../../b"}), "../b"},
      {joinPath({"/.."}), "/"},
      {joinPath({"/a/../../b"}), "/b"},
      {joinPath({"/", "..", "x"}), "/x"},
      {joinPath({"/"}), "/"},
      {joinPath({"//a//"}), "/a"},
      {joinPath({"."}), "."},
      {joinPath({"..."}), "..."},
      {joinPath({".hidden", "..x"}), ".hidden/..x"},
      {joinPath({"a/[/../b"}), "a/b"},  // lexical, wildcards or not
      {joinPath({"", ""}), ""},
      {joinPath({}), ""},
  };
  // Rows do not keep their inputs, so a failure is labelled by its zero-based index. Row 13 joins
  // "a/../../b": the first ".." removes "a", the second finds nothing to remove and stays, which
  // gives "../b".
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(kCases[i].got, kCases[i].want);
  }
}

TEST(BaseName, LastElement) {
  static const struct {
    std::string_view path;
    std::string_view want;
  } kCases[] = {
      {"a/b/notes.md", "notes.md"},
      {"notes.md", "notes.md"},
      {"/x/vendor/", "vendor"},
      {"/", "/"},
      {"", "."},
      {"x/.md", ".md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(baseName(c.path), c.want);
  }
}

TEST(HomeDirectory, FromEnvironment) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; nullopt keeps an unset HOME
  // apart from an empty one.
  const std::optional<std::string> restore = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;

  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(homeDirectory(), "/home/ann");
  setenv("HOME", "", 1);
  EXPECT_EQ(homeDirectory(), "");
  unsetenv("HOME");
  EXPECT_EQ(homeDirectory(), "");

  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (restore) setenv("HOME", restore->c_str(), 1);
}

}  // namespace
}  // namespace tolvseed
