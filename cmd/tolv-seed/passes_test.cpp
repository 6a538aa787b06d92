// Tests of the import passes and the summary, driven by a recording fake remember call.
#include "cmd/tolv-seed/passes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "shaping/truncate.h"
#include "tests/support/run_binary.h"

namespace tolvseed {
namespace {

// Holds the arguments of one remember call by value, because the texts passed in are locals of the
// section step and are gone once it returns. The member order matches the braced lists in the fake
// and in the table of wanted calls.
struct RecordedCall {
  std::string content;
  std::string memType;
  std::vector<std::string> tags;
  std::string project;
  double confidence = 0;
};

/// Records every call and answers from a script; calls beyond the script succeed.
struct FakeRemember {
  // The answer at index n belongs to call n. An empty optional means success, and a text is the
  // failure printed in the FAIL line.
  std::vector<client::RememberResult> answers;
  std::vector<RecordedCall> calls;

  // The returned function holds a pointer to this object, so the fake has to stay alive and in
  // place for as long as the function is used. The tests keep it as a local next to the call.
  client::RememberFn fn() {
    return [this](const std::string& content, const std::string& memType, const std::vector<std::string>& tags,
                  const std::string& project, double confidence) -> client::RememberResult {
      // The count is taken before the call is recorded, so the first call reads answer 0. Taken
      // afterwards, it would skip the first answer.
      const std::size_t n = calls.size();
      calls.push_back({content, memType, tags, project, confidence});
      // Running past the script counts as success, so an empty script lets all calls pass and a
      // test scripts answers only up to its last failure.
      return n < answers.size() ? answers[n] : std::nullopt;
    };
  }
};

/// Runs one pass and returns what it printed.
std::string capturePass(PassKind kind, const std::vector<std::string>& files, const Options& options,
                        const client::RememberFn& remember, Counters* counters) {
  char* buf = nullptr;
  std::size_t size = 0;
  // An in-memory stream lets the pass write to a real FILE without a temporary file. The library
  // allocates the buffer and fills in both variables.
  std::FILE* out = open_memstream(&buf, &size);
  runPass(kind, files, options, remember, counters, out);
  // Closing has to come before the read: the buffer pointer and the size are up to date only after
  // a flush or a close.
  std::fclose(out);
  // Built from pointer and size, so a NUL byte in the output would not cut the text short.
  std::string text(buf, size);
  // Closing the stream does not release the buffer; it belongs to the caller, who has to free it
  // after copying the text.
  std::free(buf);
  return text;
}

// Captures the summary in the same way, with the same order: close the stream, copy the text, then
// free the buffer.
std::string captureSummary(const Counters& counters, bool dryRun) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  printSummary(counters, dryRun, out);
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

// Two sections whose keywords each belong to one row at most, so their memory types are fixed:
// "Deploy steps" has none (observation), "Known bug" only "bug".
constexpr const char* kTwoSections =
    "# Deploy steps\nPush the tag and watch the rollout.\n\n## Known bug\nThe cache breaks on restart.\n";
// The project "shop" comes from the folder name -Users-ann-Code-shop. The hyphen in the file name
// stays in the printed lines but becomes a space in the tag "release notes".
constexpr const char* kMemFile = ".claude/projects/-Users-ann-Code-shop/memory/release-notes.md";
// Holds both a hyphen and an underscore: lines show launch-plan_v2, while the tag reads "launch
// plan v2".
constexpr const char* kPlanFile = "Code/shop/docs/plans/launch-plan_v2.md";
constexpr const char* kClaudeFile = "Code/shop/CLAUDE.md";
// Ends in a line feed on purpose. The error is inserted as it is and the line format adds its own
// line feed, so the wanted output has an empty line after the failure.
constexpr const char* kBadGateway = "HTTP 502: <html>\n<body>Bad gateway</body>\n</html>\n";

// Covers the output and the counters of the three passes. The sizes in the dry-run lines are those
// of the text to be sent: "Deploy steps" is 12 bytes, the empty line adds 2 and the content 35,
// which gives 49.
TEST(RunPass, LinesAndCountersOfEachPass) {
  static const struct {
    const char* name;
    PassKind kind;
    const char* file;  // below the temporary folder
    const char* content;
    bool dryRun;
    std::vector<client::RememberResult> answers;
    const char* want;
    // In the order imported, skipped, errors. The first and last count sections, while skipped
    // counts files: {1, 0, 1} is one file with one section stored and one failed.
    Counters counters;
  } kCases[] = {
      {"memory dry run",
       PassKind::memory,
       kMemFile,
       kTwoSections,
       true,
       {},
       "\n--- Memory Files ---\n"
       "  [DRY] shop/release-notes :: Deploy steps (observation) \xE2\x80\x94 49 chars\n"
       "  [DRY] shop/release-notes :: Known bug (bug) \xE2\x80\x94 39 chars\n",
       {2, 0, 0}},
      {"memory ok",
       PassKind::memory,
       kMemFile,
       kTwoSections,
       false,
       {},
       "\n--- Memory Files ---\n"
       "  ok   shop/release-notes :: Deploy steps (observation)\n"
       "  ok   shop/release-notes :: Known bug (bug)\n",
       {2, 0, 0}},
      {"memory multi-line failure then ok",
       PassKind::memory,
       kMemFile,
       kTwoSections,
       false,
       {kBadGateway},
       "\n--- Memory Files ---\n"
       "  FAIL shop/release-notes :: Deploy steps \xE2\x80\x94 HTTP 502: <html>\n<body>Bad gateway</body>\n</html>\n\n"
       "  ok   shop/release-notes :: Known bug (bug)\n",
       {1, 0, 1}},
      {"memory skip",
       PassKind::memory,
       ".claude/projects/-Users-ann-Code-shop/memory/empty.md",
       " \n\t\n",
       false,
       {},
       "\n--- Memory Files ---\n  skip shop/empty (no sections)\n",
       {0, 1, 0}},
      {"memory skip in dry run",
       PassKind::memory,
       ".claude/projects/x-a/memory/blank.md",
       "",
       true,
       {},
       "\n--- Memory Files ---\n  skip a/blank (no sections)\n",
       {0, 1, 0}},
      {"memory file named .md",
       PassKind::memory,
       ".claude/projects/-Users-ann-Code-shop/memory/.md",
       "# A\nbody\n",
       true,
       {},
       "\n--- Memory Files ---\n  [DRY] shop/ :: A (observation) \xE2\x80\x94 7 chars\n",
       {1, 0, 0}},
      {"memory file outside projects",
       PassKind::memory,
       "notes/x.md",
       "# A\nbody\n",
       false,
       {"API: quota exceeded"},
       "\n--- Memory Files ---\n  FAIL unknown/x :: A \xE2\x80\x94 API: quota exceeded\n",
       {0, 0, 1}},

      {"plan dry run",
       PassKind::plans,
       kPlanFile,
       kTwoSections,
       true,
       {},
       "\n--- Plan Documents ---\n"
       "  [DRY] shop :: launch-plan_v2 / Deploy steps (plan) \xE2\x80\x94 49 chars\n"
       "  [DRY] shop :: launch-plan_v2 / Known bug (plan) \xE2\x80\x94 39 chars\n",
       {2, 0, 0}},
      {"plan failure then ok",
       PassKind::plans,
       kPlanFile,
       kTwoSections,
       false,
       {kBadGateway},
       "\n--- Plan Documents ---\n"
       "  FAIL shop :: launch-plan_v2 / Deploy steps \xE2\x80\x94 HTTP 502: <html>\n<body>Bad "
       "gateway</body>\n</html>\n\n"
       "  ok   shop :: launch-plan_v2 / Known bug (plan)\n",
       {1, 0, 1}},
      {"plan skip prints nothing",
       PassKind::plans,
       "Code/shop/docs/plans/empty.md",
       "\n\n",
       false,
       {},
       "\n--- Plan Documents ---\n",
       {0, 1, 0}},

      {"claude-md dry run",
       PassKind::claudeMd,
       kClaudeFile,
       kTwoSections,
       true,
       {},
       "\n--- CLAUDE.md Files ---\n"
       "  [DRY] shop :: CLAUDE.md / Deploy steps (convention) \xE2\x80\x94 49 chars\n"
       "  [DRY] shop :: CLAUDE.md / Known bug (convention) \xE2\x80\x94 39 chars\n",
       {2, 0, 0}},
      {"claude-md ok then failure",
       PassKind::claudeMd,
       kClaudeFile,
       kTwoSections,
       false,
       {std::nullopt, "http: Connection refused"},
       "\n--- CLAUDE.md Files ---\n"
       "  ok   shop :: CLAUDE.md / Deploy steps (convention)\n"
       "  FAIL shop :: CLAUDE.md / Known bug \xE2\x80\x94 http: Connection refused\n",
       {1, 0, 1}},
      {"claude-md skip prints nothing",
       PassKind::claudeMd,
       "Code/other/CLAUDE.md",
       "",
       false,
       {},
       "\n--- CLAUDE.md Files ---\n",
       {0, 1, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps files of earlier rows out of the way, as several rows write
    // to the same relative path.
    testsupport::TempDir dir;
    dir.write(c.file, c.content);
    // The other options keep their defaults, so the limit is 3800 and none of these short texts is
    // cut.
    Options options;
    options.dryRun = c.dryRun;
    FakeRemember fake;
    fake.answers = c.answers;
    Counters counters;
    EXPECT_EQ(capturePass(c.kind, {dir.path() + "/" + c.file}, options, fake.fn(), &counters), c.want);
    EXPECT_EQ(counters.imported, c.counters.imported);
    EXPECT_EQ(counters.skipped, c.counters.skipped);
    EXPECT_EQ(counters.errors, c.counters.errors);
    if (c.dryRun) {
      EXPECT_TRUE(fake.calls.empty()) << "a dry run never calls remember";
    }
  }
}

// Checks what reaches the remember call, which the printed lines show only in part. An unknown
// project is still passed as "unknown" but adds no project tag, and a CLAUDE or MEMORY file adds
// no file-name tag.
TEST(RunPass, RememberArguments) {
  static const struct {
    const char* name;
    PassKind kind;
    const char* file;
    const char* content;
    RecordedCall want;  // the first call
  } kCases[] = {
      {"memory: keyword type, confidence 0.8, file-name tag",
       PassKind::memory,
       kMemFile,
       kTwoSections,
       {"Deploy steps\n\nPush the tag and watch the rollout.",
        "observation",
        {"source:memory", "project:shop", "release notes"},
        "shop",
        0.8}},
      {"memory: MEMORY.md gives no file-name tag",
       PassKind::memory,
       ".claude/projects/-Users-ann-Code-my-app/memory/MEMORY.md",
       "# Known bug\nbroken build\n",
       {"Known bug\n\nbroken build", "bug", {"source:memory", "project:app"}, "app", 0.8}},
      {"memory: unknown project is passed on as such",
       PassKind::memory,
       "notes/a_b.md",
       "# A\nbody\n",
       {"A\n\nbody", "observation", {"source:memory", "a b"}, "unknown", 0.8}},
      {"plan: type fixed whatever the keywords",
       PassKind::plans,
       kPlanFile,
       "# Known bug\nbroken layer rfc\n",
       {"Known bug\n\nbroken layer rfc", "plan", {"source:plans", "project:shop", "launch plan v2"}, "shop", 0.6}},
      {"plan: CLAUDE.md as a plan gives no file-name tag",
       PassKind::plans,
       "Code/tarnby/web/docs/plans/CLAUDE.md",
       "# A\nbody\n",
       {"A\n\nbody", "plan", {"source:plans", "project:web"}, "web", 0.6}},
      {"claude-md: type fixed, no file-name tag",
       PassKind::claudeMd,
       kClaudeFile,
       "# Known bug\nbroken plan\n",
       {"Known bug\n\nbroken plan", "convention", {"source:claude-md", "project:shop"}, "shop", 0.9}},
      {"claude-md: directly in Code",
       PassKind::claudeMd,
       "Code/CLAUDE.md",
       "# A\nbody\n",
       {"A\n\nbody", "convention", {"source:claude-md"}, "unknown", 0.9}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.write(c.file, c.content);
    FakeRemember fake;
    Counters counters;
    // The default options mean no dry run, so the calls really reach the fake. The printed text is
    // ignored here.
    capturePass(c.kind, {dir.path() + "/" + c.file}, Options{}, fake.fn(), &counters);
    // Has to stop the test when nothing was recorded, because front() on an empty vector is
    // undefined.
    ASSERT_FALSE(fake.calls.empty());
    const RecordedCall& got = fake.calls.front();
    EXPECT_EQ(got.content, c.want.content);
    EXPECT_EQ(got.memType, c.want.memType);
    // Compares the order as well as the contents: the source first, then the project, then the
    // file name, with those that do not apply left out.
    EXPECT_EQ(got.tags, c.want.tags);
    EXPECT_EQ(got.project, c.want.project);
    // Exact comparison works because the value is passed on without arithmetic, and both sides
    // come from the same literal.
    EXPECT_EQ(got.confidence, c.want.confidence);
  }
}

// With a limit of 8, the heading is printed in full while the text is shortened. The ellipsis is
// three bytes and is not counted against the limit, so "Deploy" plus the ellipsis is reported as 9
// chars.
TEST(RunPass, MaxCharsLimitsTheTextButNotTheHeading) {
  testsupport::TempDir dir;
  dir.write(kMemFile, kTwoSections);
  const std::vector<std::string> files = {dir.path() + "/" + kMemFile};
  Options options;
  options.maxChars = 8;

  options.dryRun = true;
  Counters counters;
  // The empty remember function is acceptable because a dry run prints its line and returns before
  // the call.
  EXPECT_EQ(capturePass(PassKind::memory, files, options, nullptr, &counters),
            "\n--- Memory Files ---\n"
            "  [DRY] shop/release-notes :: Deploy steps (observation) \xE2\x80\x94 9 chars\n"
            "  [DRY] shop/release-notes :: Known bug (bug) \xE2\x80\x94 8 chars\n");

  // The type is chosen from the whole section, the limited text is what is sent.
  options.dryRun = false;
  FakeRemember fake;
  capturePass(PassKind::memory, files, options, fake.fn(), &counters);
  // Guards the indexing below; with fewer than two calls the test has to stop here.
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].content, "Deploy\xE2\x80\xA6");
  EXPECT_EQ(fake.calls[1].content, "Known\xE2\x80\xA6");
  // The shortened text no longer contains "bug", so this type can come only from the uncut
  // section.
  EXPECT_EQ(fake.calls[1].memType, "bug");
}

// The pass builds only as much of the text as the cut looks at; what it sends must be the
// cut of the whole text for every limit, around the joint between heading and content too.
TEST(RunPass, LimitedTextEqualsTheCutOfTheWholeText) {
  testsupport::TempDir dir;
  dir.write(kMemFile, "# Deploy steps\nPush the tag and watch the rollout.\n");
  // Written out by hand as the reference: 12 bytes of heading, 2 line feeds and 35 bytes of
  // content, 49 in all.
  const std::string whole = "Deploy steps\n\nPush the tag and watch the rollout.";
  const std::vector<std::string> files = {dir.path() + "/" + kMemFile};
  const std::int64_t n = static_cast<std::int64_t>(whole.size());
  // The heading ends at byte 12 and the joint at 14, so 11 to 15 cut before, inside and just after
  // the joint, and 48 to 50 surround the full length. The two extremes check that adding one to
  // the limit neither overflows nor turns a negative limit into a large size.
  for (const std::int64_t limit :
       {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{11},
        std::int64_t{12}, std::int64_t{13}, std::int64_t{14}, std::int64_t{15}, n - 1, n, n + 1,
        std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(limit);
    Options options;
    options.maxChars = limit;
    FakeRemember fake;
    Counters counters;
    capturePass(PassKind::memory, files, options, fake.fn(), &counters);
    ASSERT_EQ(fake.calls.size(), 1u);
    // The same cut applied to the whole text is the reference. For limit 11 the pass builds 12
    // bytes, and the one extra byte shows the cut that there is more.
    EXPECT_EQ(fake.calls[0].content, shaping::truncate(whole, limit));
  }
}

// Two passes share one set of counters and one script of answers. The file listed twice is
// imported twice, which shows that paths are taken in the given order and not made unique.
TEST(RunPass, FilesInOrderAndCountersSharedAcrossPasses) {
  testsupport::TempDir dir;
  dir.write("Code/shop/docs/plans/a.md", "# One\nx\n# Two\ny\n");
  // A directory with a file's name cannot be read as a file. Like missing.md it counts as skipped,
  // and the plan pass prints no line for either.
  dir.mkdir("Code/shop/docs/plans/archive.md");
  dir.write("Code/shop/CLAUDE.md", "# Rules\nz\n");
  const std::string plans = dir.path() + "/Code/shop/docs/plans/";
  FakeRemember fake;
  // The second answer has nothing after its prefix, yet it is a failure, since the presence of a
  // text decides and not what it says. The three later calls run past the script and succeed.
  fake.answers = {std::nullopt, "API: "};
  Counters counters{1, 2, 3};  // passes only ever add to the counters
  std::string out = capturePass(PassKind::plans,
                                {plans + "a.md", plans + "archive.md", plans + "missing.md", plans + "a.md"}, Options{},
                                fake.fn(), &counters);
  out += capturePass(PassKind::claudeMd, {dir.path() + "/Code/shop/CLAUDE.md"}, Options{}, fake.fn(), &counters);
  EXPECT_EQ(out,
            "\n--- Plan Documents ---\n"
            "  ok   shop :: a / One (plan)\n"
            "  FAIL shop :: a / Two \xE2\x80\x94 API: \n"
            "  ok   shop :: a / One (plan)\n"
            "  ok   shop :: a / Two (plan)\n"
            "\n--- CLAUDE.md Files ---\n"
            "  ok   shop :: CLAUDE.md / Rules (convention)\n");
  // The first reading of a.md stores one section, the second stores two and CLAUDE.md one, which
  // makes 4 on top of the starting 1.
  EXPECT_EQ(counters.imported, 1 + 4);
  EXPECT_EQ(counters.skipped, 2 + 2);
  EXPECT_EQ(counters.errors, 3 + 1);
  // Four stored and one failed section make five calls; the two skipped paths cause none.
  EXPECT_EQ(fake.calls.size(), 5u);
}

// Checks the full text for both modes. The count 40000000000 does not fit in 32 bits, so it shows
// that the counters keep their 64-bit width through to the printed line.
TEST(PrintSummary, RuleLineAndCounters) {
  static const struct {
    Counters counters;
    bool dryRun;
    const char* want;
  } kCases[] = {
      {{0, 0, 0},
       false,
       "\n=======================================================\nImported: 0 | Skipped: 0 | Errors: 0\n"},
      {{3, 0, 0},
       true,
       "\n=======================================================\n[DRY RUN] Imported: 3 | Skipped: 0 | Errors: 0\n"},
      {{12, 1, 40000000000},
       false,
       "\n=======================================================\nImported: 12 | Skipped: 1 | Errors: 40000000000\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(captureSummary(c.counters, c.dryRun), c.want);
  }
}

}  // namespace
}  // namespace tolvseed
