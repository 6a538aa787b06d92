// Tests of the heading-line rule, the section split and the reading of files.
#include "shaping/sections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "shaping/text.h"
#include "tests/support/shaping_reference.h"

namespace shaping {
namespace {

using Sections = std::vector<Section>;

// The smallest heading needs one white space character and one more character of any kind but a
// line feed. So "## " fails, while "##  " passes with an empty text, because the second space
// serves as that character. A no-break space cannot separate the hashes from the text, yet it is
// trimmed once a plain space has done so.
TEST(IsHeadingLine, ThreeRulesAndHeadingText) {
  static const struct {
    std::string line;
    bool heading;
    // Compared only for headings; in the other rows it is just a filler.
    std::string text;
  } kCases[] = {
      {"# Title", true, "Title"},
      {"## Title", true, "Title"},
      {"### Title", true, "Title"},
      {"#### Deep", false, ""},
      {"#x", false, ""},
      {"## ", false, ""},
      {"#", false, ""},
      {"", false, ""},
      {" # A", false, ""},
      {"\t# A", false, ""},
      {"##  ", true, ""},
      {"# \t", true, ""},
      {"#\tTitle", true, "Title"},
      {"#\fTitle", true, "Title"},
      {"#\rTitle", true, "Title"},
      {"#\vTitle", false, ""},
      {"# \xC2\xA0Title", true, "Title"},
      {"#\xC2\xA0Title", false, ""},
      {"## Title ##", true, "Title ##"},
      {"# **bold** `code` ", true, "**bold** `code`"},
      {"# \r", true, ""},
      {"#\r", false, ""},
      {"# A\r", true, "A"},
      {"# \xFF", true, "\xFF"},
      {"# \xE2\x80", true, "\xE2\x80"},
      {"# \xE3\x80\x80", true, ""},
      {"\xEF\xBB\xBF# Title", false, ""},
      {"# a # b", true, "a # b"},
      {"#  x  y  ", true, "x  y"},
  };
  for (const auto& c : kCases) {
    // The printed form escapes tabs, carriage returns and invalid bytes, which would be unreadable
    // in a raw trace.
    SCOPED_TRACE(testing::PrintToString(c.line));
    // The marker proves that a heading with an empty text still overwrites the string instead of
    // leaving it as it was.
    std::string text = "unchanged";
    EXPECT_EQ(isHeadingLine(c.line, &text), c.heading);
    if (c.heading) {
      EXPECT_EQ(text, c.text);
    }
    // The text argument is optional, and leaving it out must not change the answer.
    EXPECT_EQ(isHeadingLine(c.line), c.heading);
  }
}

// Compares the hand-written rule with the pattern itself over every short text built from
// the bytes that matter to it. In Latin-1 mode every byte is one character, which is how
// the rule counts a byte that is not valid UTF-8; "\s" and "." treat all other bytes alike.
TEST(IsHeadingLine, AgreesWithPatternOnAllShortTexts) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 pattern("^#{1,3}\\s+(.+)$", options);
  ASSERT_TRUE(pattern.ok());
  static const char kAlphabet[] = {'#', ' ', '\t', '\f', '\r', '\v', '\n', 'a', '\xFF'};
  // The array is a list of characters with no terminating NUL, so its size is exactly the nine
  // symbols.
  constexpr int kSymbols = sizeof kAlphabet;
  std::string line;
  // Six characters leave room for four hashes, a space and a letter, so the limit of three hashes
  // is crossed too. All lengths together make 597871 texts.
  for (int length = 0; length <= 6; ++length) {
    int total = 1;
    for (int i = 0; i < length; ++i) total *= kSymbols;
    for (int n = 0; n < total; ++n) {
      line.clear();
      // Reads n as a base-nine number, lowest digit first, with one symbol per digit. For length
      // 2, n = 9 has the digits 0 and 1 and gives "# ". Counting n up to 9 to the power of the
      // length thus builds each text once.
      for (int i = 0, v = n; i < length; ++i, v /= kSymbols) line.push_back(kAlphabet[v % kSymbols]);
      std::string captured;
      const bool want = RE2::FullMatch(line, pattern, &captured);
      std::string text;
      ASSERT_EQ(isHeadingLine(line, &text), want) << testing::PrintToString(line);
      // The capture and the text after the hashes differ only in white space in front.
      if (want) {
        ASSERT_EQ(text, trimSpace(captured)) << testing::PrintToString(line);
      }
    }
  }
}

TEST(SplitSections, FileContentsToSections) {
  // When no section has both a heading text and content, the whole trimmed file becomes one
  // section named after the file, less one lower-case ".md". A heading with an empty text still
  // closes the section before it, and the lines under it are dropped. Code fences get no special
  // treatment, so "# install" inside one opens a section.
  static const struct {
    const char* name;
    std::string text;
    std::string baseName;
    Sections want;
  } kCases[] = {
      {"heading and body", "# Title\nBody", "x.md", {{"Title", "Body"}}},
      {"intro lost", "Intro\n# A\nx", "x.md", {{"A", "x"}}},
      {"no heading", "just text", "notes.md", {{"notes", "just text"}}},
      {"no heading, final line feed", "just text\n", "notes.md", {{"notes", "just text"}}},
      {"headings only", "# A\n# B", "x.md", {{"x", "# A\n# B"}}},
      {"headings only, trimmed", "\n\n# A\n# B\n\n", "x.md", {{"x", "# A\n# B"}}},
      {"no nesting", "# A\n## B\ntext", "x.md", {{"B", "text"}}},
      {"blank section", "# A\n\n\n# B\nt", "x.md", {{"B", "t"}}},
      {"white space section", "# A\n \t\xE3\x80\x80\n# B\nt\n", "x.md", {{"B", "t"}}},
      {"ordinary lines", "# S\n#### Deep\n#x\n## \n # A\nend", "x.md", {{"S", "#### Deep\n#x\n## \n # A\nend"}}},
      {"empty heading closes and drops", "# A\na\n##  \nlost\nlost too\n# B\nb", "x.md", {{"A", "a"}, {"B", "b"}}},
      {"empty heading at the end", "# A\na\n##  \nlost", "x.md", {{"A", "a"}}},
      {"empty heading only", "#  \ntext", "x.md", {{"x", "#  \ntext"}}},
      {"heading text forms",
       "## Title ##\n1\n#\tTab\n2\n# \xC2\xA0Nbsp\n3\n#\vVt\n4",
       "x.md",
       {{"Title ##", "1"}, {"Tab", "2"}, {"Nbsp", "3\n#\vVt\n4"}}},
      {"inner lines kept", "# A\n\n  indented  \n\n\tx \n\n", "x.md", {{"A", "indented  \n\n\tx"}}},
      {"CR LF", "# A\r\nl1\r\nl2\r\n", "x.md", {{"A", "l1\r\nl2"}}},
      {"CR LF empty heading", "# A\r\na\r\n# \r\nlost\r\n#\r\nlost\r\n", "x.md", {{"A", "a"}}},
      {"CR LF hash and CR is content", "# A\r\n#\r\na\r\n", "x.md", {{"A", "#\r\na"}}},
      {"lone CR is no line end", "# A\rb\nc", "x.md", {{"A\rb", "c"}}},
      {"fenced code",
       "# Setup\nRun:\n```\n# install\napt-get\n```\n",
       "x.md",
       {{"Setup", "Run:\n```"}, {"install", "apt-get\n```"}}},
      {"setext and front matter",
       "---\ntitle: t\n---\nTitle\n=====\ntext",
       "doc.md",
       {{"doc", "---\ntitle: t\n---\nTitle\n=====\ntext"}}},
      {"BOM first line", "\xEF\xBB\xBF# Title\nBody", "x.md", {{"x", "\xEF\xBB\xBF# Title\nBody"}}},
      {"BOM then heading", "\xEF\xBB\xBF# Lost\nl\n# B\nb", "x.md", {{"B", "b"}}},
      {"invalid bytes pass through", "# \xFF\xFE\n\xC0 x \x80", "x.md", {{"\xFF\xFE", "\xC0 x \x80"}}},
      {"heading at the end", "# A\na\n# B", "x.md", {{"A", "a"}}},
      {"heading then line feed at the end", "# A\na\n# B\n", "x.md", {{"A", "a"}}},
      {"zero bytes", "", "x.md", {}},
      {"white space only", "  \n\n \t\n", "x.md", {}},
      {"Unicode white space only", "\xC2\xA0\n\xE2\x80\xA8", "x.md", {}},
      {"base name a.md.md", "t", "a.md.md", {{"a.md", "t"}}},
      {"base name README.MD", "t", "README.MD", {{"README.MD", "t"}}},
      {"base name .md", "t", ".md", {{"", "t"}}},
      {"base name md", "t", "md", {{"md", "t"}}},
      {"base name without suffix", "t", "notes.txt", {{"notes.txt", "t"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitSections(c.text, c.baseName), c.want);
  }
}

using testsupport::splitLineByLine;

// Random files built from the pieces that matter (hashes, white space, line ends, CR, text)
// split the same as line by line.
TEST(SplitSections, AgreesWithTheLineByLineSteps) {
  // Line feeds appear in several pieces so that most texts break into many short lines, where
  // headings and blank sections can occur.
  static const char* const kPieces[] = {"#", "##",    "###",      "####", " ",  "\t", "\r",    "\n",  "\n",
                                        "x", "Title", "\xC2\xA0", "\xFF", "\f", "\v", "# A\n", "\n\n"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  // Zero pieces give an empty text, which must yield no section in both versions.
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += kPieces[pick(rng)];
    // With this base name the whole-file fallback is labelled "f", so both its choice and its name
    // are compared.
    ASSERT_EQ(splitSections(text, "f.md"), splitLineByLine(text, "f.md")) << "text \"" << text << "\"";
  }
}

TEST(SplitSections, LongFileInLinearPasses) {
  // Many sections and one long line: the split keeps every section and the whole line.
  std::string text;
  // One mebibyte without a hash or a line feed, so the search for either has to run to the end of
  // the text.
  const std::string longLine(1 << 20, 'x');
  for (int i = 0; i < 20000; ++i) text += "## S" + std::to_string(i) + "\nline\n";
  // No heading follows, so this section is closed by the end of the text.
  text += "# Last\n" + longLine;
  const Sections got = splitSections(text, "big.md");
  // The 20000 numbered sections plus "Last".
  ASSERT_EQ(got.size(), 20001u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(got[19999], (Section{"S19999", "line"}));
  EXPECT_EQ(got.back(), (Section{"Last", longLine}));
}

// Gives each test a fresh directory of its own, so that file names can repeat between tests and
// leftovers cannot affect a later one.
class ParseMarkdownSectionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/shaping_sections_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs when SetUp has failed; dir_ is then still empty and there is nothing to
    // remove.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Creates or replaces a file under the test directory and returns its full path. `name` may
  // contain a subdirectory, but that has to exist already, because opening a stream does not
  // create it.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a caller reads it. Binary mode keeps CR LF pairs as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(ParseMarkdownSectionsTest, ReadsFilesAndNamesTheWholeFileSection) {
  EXPECT_EQ(parseMarkdownSections(write("notes.md", "# Title\r\nBody\r\n")), (Sections{{"Title", "Body"}}));
  EXPECT_EQ(parseMarkdownSections(write("notes.md", "just text\n")), (Sections{{"notes", "just text"}}));
  EXPECT_EQ(parseMarkdownSections(write(".md", "t")), (Sections{{"", "t"}}));
  EXPECT_EQ(parseMarkdownSections(write("a.md.md", "t")), (Sections{{"a.md", "t"}}));
  EXPECT_EQ(parseMarkdownSections(write("README.MD", "t")), (Sections{{"README.MD", "t"}}));
  // A directory whose name also ends in ".md" shows that only the part after the last slash names
  // the section.
  ASSERT_EQ(mkdir((dir_ + "/sub.md").c_str(), 0755), 0);
  EXPECT_EQ(parseMarkdownSections(write("sub.md/x.md", "t")), (Sections{{"x", "t"}}));
  // Bytes past the first NUL are read too.
  EXPECT_EQ(parseMarkdownSections(write("nul.md", std::string("a\0b", 3))),
            (Sections{{"nul", std::string("a\0b", 3)}}));
}

// The paths fail at different points: a missing file or an empty path does not open, a directory
// opens but is not a regular file, and a blank file is read but holds nothing after trimming. The
// caller sees the same empty list for all of them.
TEST_F(ParseMarkdownSectionsTest, UnreadableOrEmptyGivesEmptyList) {
  EXPECT_EQ(parseMarkdownSections(dir_ + "/missing.md"), Sections{});
  EXPECT_EQ(parseMarkdownSections(""), Sections{});
  EXPECT_EQ(parseMarkdownSections(dir_), Sections{});
  EXPECT_EQ(parseMarkdownSections(dir_ + "/"), Sections{});
  EXPECT_EQ(parseMarkdownSections(write("empty.md", "")), Sections{});
  EXPECT_EQ(parseMarkdownSections(write("blank.md", "  \n \n\n")), Sections{});
  // A regular file used as a directory makes the open itself fail.
  EXPECT_EQ(parseMarkdownSections(write("file.md", "t") + "/x.md"), Sections{});
  // A FIFO without a writer would block a plain read: it must come back empty at once.
  const std::string fifo = dir_ + "/pipe.md";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  alarm(30);  // a blocked open ends the test binary instead of hanging it
  EXPECT_EQ(parseMarkdownSections(fifo), Sections{});
  // Cancels the pending alarm, which would otherwise kill the process during a later test.
  alarm(0);
}

TEST_F(ParseMarkdownSectionsTest, NoPermissionGivesEmptyList) {
  const std::string locked = write("locked.md", "# A\nb");
  // The readable twin is the control: it shows that an empty result for the locked file comes from
  // its mode and not from an unreachable directory.
  const std::string open = write("open.md", "# A\nb");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  // mkdtemp makes the directory accessible to its owner only; without this the unprivileged child
  // could not reach either file.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(parseMarkdownSections(locked), Sections{});
    EXPECT_EQ(parseMarkdownSections(open), (Sections{{"A", "b"}}));
    return;
  }
  // Root reads every file, so the check runs in a child that drops to an unprivileged user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because after giving up root the process may no longer be
    // allowed to change it. Status 3 is kept for a refused drop, apart from a failed check.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const bool lockedEmpty = parseMarkdownSections(locked).empty();
    const bool openRead = parseMarkdownSections(open) == Sections{{"A", "b"}};
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels in the exit status. _exit skips the exit handlers and stream buffers copied from the
    // parent.
    _exit(lockedEmpty && openRead ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this must hold before the status is
  // examined.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop to uid 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace shaping
