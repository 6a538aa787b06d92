// End-to-end tests of whole runs: discovery, the three passes and the summary, over temporary
// home trees, in dry-run and against a local test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// Runs the seed binary as a child process and compares its output and exit status with text built
// by hand. Most tests fill a temporary folder through buildHomeTree or buildServiceTree and then
// start the binary with HOME set to that folder. The expected text is joined in print order:
// start-up lines, found counts, the lines of each pass, summary. kMemoryLines, kPlanLines and
// kClaudeLines mirror buildHomeTree, so a file added to that tree can change these lines, the
// found counts and the totals in several tests at once. Real runs also compare the requests that a
// local server recorded.
const std::string kBinary = TOLV_SEED_BINARY;
// Never contacted: only printed by the dry runs.
const std::string kDryApi = "http://127.0.0.1:9/api/v1/mcp";
// One real run expects this key in the Authorization header and another expects it to be absent
// from the output, so it has to be a string that cannot turn up there by chance.
const std::string kKey = "sekrit-key-4711";

// Builds what is printed before the found counts. A dry run has one line more, between the rule of
// 55 equal signs and the API line, and the address is echoed just as it was given.
std::string startup(bool dryRun, const std::string& api) {
  std::string s = "Tolvane Seed — MCP API Client\n" + std::string(55, '=') + "\n";
  if (dryRun) s += "[DRY RUN] — no data will be stored\n";
  return s + "API: " + api + "\nServer: dunmere-agent | Agent: vessim\n";
}

// Starts with an empty line that sets the totals apart from the last pass. Imported and Errors
// count sections, while Skipped counts files that gave no section: release-notes.md alone adds 2
// to Imported, an empty MEMORY.md adds 1 to Skipped.
std::string summary(bool dryRun, int imported, int skipped, int errors) {
  return "\n" + std::string(55, '=') + "\n" + (dryRun ? "[DRY RUN] " : "") + "Imported: " + std::to_string(imported) +
         " | Skipped: " + std::to_string(skipped) + " | Errors: " + std::to_string(errors) + "\n";
}

// Sets only status and body and leaves the other fields of Answer at their defaults.
testsupport::Answer answer(int status, std::string body) {
  testsupport::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Sets nothing but HOME. Tests that vary the working directory or the user fill in RunOptions
// themselves and call runBinary directly.
RunResult seed(const std::string& home, const std::vector<std::string>& args) {
  RunOptions options;
  options.env = {"HOME=" + home};
  return testsupport::runBinary(kBinary, args, options);
}

// Sections whose keywords belong to one row at most, so that their memory types are fixed.
constexpr const char* kTwoSections =
    "# Deploy steps\nPush the tag and watch the rollout.\n\n## Known bug\nThe cache breaks on restart.\n";

/// A home tree with files of all three kinds and the discovery cases around them.
void buildHomeTree(const TempDir& t) {
  // Used for the link targets below. They are absolute paths, so the links resolve from whatever
  // folder the binary is started in.
  const std::string& h = t.path();
  // Memory files. x-a must come wholly before x-a-b; NOTES.MD is not found, dot-files are.
  t.write(".claude/projects/-Users-ann-Code-shop/memory/MEMORY.md", "");
  // One file with two sections gives two output lines and counts twice in the summary, but only
  // once in the found count.
  t.write(".claude/projects/-Users-ann-Code-shop/memory/release-notes.md", kTwoSections);
  // A dot sorts before the letters in byte order, so this file is listed ahead of b.md.
  t.write(".claude/projects/x-a/memory/.hidden.md", "# Hidden\ntwo\n");
  t.write(".claude/projects/x-a/memory/NOTES.MD", "# Notes\nnot found\n");
  t.write(".claude/projects/x-a/memory/b.md", "# Alpha\none\n");
  // The name without its extension is empty, which gives the label "b/". The folder also tests the
  // order: '-' (0x2D) is less than '/' (0x2F), so sorting whole paths as strings would put
  // x-a-b/memory ahead of x-a/memory. The expected lines need the folders sorted by name first.
  t.write(".claude/projects/x-a-b/memory/.md", "# Dot\nfour\n");
  t.write(".claude/projects/x-a-b/memory/a.md", "# Beta\nthree\n");
  // A folder whose name fits the file pattern. It is counted as found, has nothing to read and
  // ends up as a skipped file.
  t.mkdir(".claude/projects/x-a-b/memory/archive.md");
  t.write("elsewhere/mem/memory/c.md", "# Gamma\nfive\n");
  // A project folder reached through a link is searched like a real one, and its label comes from
  // the link's name: y-linked gives "linked", not "mem".
  fs::create_directory_symlink(h + "/elsewhere/mem", h + "/.claude/projects/y-linked");

  // Plan documents, by the default patterns and the two tarnby patterns.
  t.write("Code/shop/docs/plans/.draft.md", "# Draft\nSketch.\n");
  t.write("Code/shop/docs/plans/launch.md", "# Launch\nGo live.\n");
  t.write("Code/shop/docs/plans/notes.MD", "# N\nnot found\n");
  t.mkdir("Code/shop/docs/plans/old.md");
  // One folder below plans is still searched. Such files come after the ones lying directly in a
  // plans folder, even those of another project.
  t.write("Code/shop/docs/plans/2024/q1.md", "# Q1\nShip.\n");
  // Lies directly under tarnby, so the default patterns find it and its project is "tarnby".
  t.write("Code/tarnby/docs/plans/org.md", "# Org\nTeam.\n");
  // One level deeper than the default patterns reach. Only the tarnby patterns find this file and
  // the next, and their project is the folder below tarnby, "web".
  t.write("Code/tarnby/web/docs/plans/site.md", "# Site\nPages.\n");
  t.write("Code/tarnby/web/docs/plans/v2/next.md", "# Next\nLater.\n");
  // A linked project: its plans are found, its CLAUDE.md is not walked into.
  t.write("elsewhere/lp/docs/plans/x.md", "# X\nLinked.\n");
  // Listed only when the code root is given as the link with a final slash; see the PathOptions
  // cases.
  t.write("elsewhere/lp/CLAUDE.md", "# Hidden rules\nOnly through the link.\n");
  fs::create_directory_symlink(h + "/elsewhere/lp", h + "/Code/linkedproj");

  // Instruction files: byte order, skip names, the depth rule, links and look-alikes.
  t.write("Code/.github/CLAUDE.md", "# CI\nGreen.\n");
  t.write("Code/CLAUDE.md", "# Root\nTop.\n");
  // Byte order puts 'Z' (0x5A) before 'a' (0x61), so Zeta is expected ahead of alpha. A sort that
  // ignores case would turn the two around.
  t.write("Code/Zeta/CLAUDE.md", "# Zeta\nUpper case first.\n");
  t.write("Code/alpha/CLAUDE.md", "# Alpha\nLower case later.\n");
  // The match on the name is case-sensitive. This file and the next also need a file system that
  // is: otherwise all three names would be one file, and the last write would replace the Alpha
  // text.
  t.write("Code/alpha/claude.md", "# Lower\nnot taken\n");
  t.write("Code/alpha/CLAUDE.MD", "# Upper\nnot taken\n");
  t.write("Code/node_modules/pkg/CLAUDE.md", "# Pkg\nskipped\n");
  t.write("Code/shop/CLAUDE.md", "# Shop\nd0\n");
  t.write("Code/shop/a/CLAUDE.md", "# Shop A\nd1\n");
  // The folder .claude is skipped by its name and not for its leading dot, since Code/.github
  // above is walked.
  t.write("Code/shop/a/.claude/CLAUDE.md", "# Dot claude\nskipped\n");
  t.write("Code/shop/a/b/CLAUDE.md", "# Shop B\nd2\n");
  t.write("Code/shop/a/b/c/CLAUDE.md", "# Shop C\nd3\n");
  // Folder d is five levels below Code and out of reach there, while c at four levels is still
  // listed. From the root Code/shop, d is at level four and is found.
  t.write("Code/shop/a/b/c/d/CLAUDE.md", "# Shop D\nd4\n");
  // At level five even when counted from Code/shop, so neither root lists it. This fixes the far
  // side of the depth limit.
  t.write("Code/shop/a/b/c/d/e/CLAUDE.md", "# Shop E\nd5\n");
  // A folder named CLAUDE.md is not taken for an instruction file itself: the walk enters it and
  // finds the real file inside.
  t.write("Code/shop/docs/CLAUDE.md/CLAUDE.md", "# Nested\nIn a folder named CLAUDE.md.\n");
  t.write("Code/shop/vendor/CLAUDE.md", "# Vendored\nskipped\n");
  t.write("elsewhere/web-rules.md", "# Web\nLinked file.\n");
  // A linked file is taken, unlike a linked folder, which the walk does not enter.
  fs::create_symlink(h + "/elsewhere/web-rules.md", h + "/Code/tarnby/web/CLAUDE.md");

  // Memory folders named by -memory-path.
  t.write("mp/one/a.md", "# A1\nx\n");
  t.write("mp/one/b.md", "# B1\ny\n");
  t.write("mp/one/NOTES.MD", "# N1\nnot found\n");
  t.write("mp/two/c.md", "# C2\nz\n");
  t.write("mp/file.md", "# F\nnot a folder\n");
  // Plans named by -plan-path outside any Code folder.
  t.write("loose/z.md", "# Z\nzz\n");
  // Found because a -plan-path folder is also searched one level down, like the default plans
  // folders.
  t.write("loose/sub/y.md", "# Y\nyy\n");
}

// Seven sections and two skipped files from eight found entries. The project is the last part of
// the folder name after a dash, so -Users-ann-Code-shop gives "shop". The character count covers
// title, blank line and text: "Deploy steps" is 12, plus 2 line breaks, plus 35 makes 49.
const std::string kMemoryLines =
    "\n--- Memory Files ---\n"
    "  skip shop/MEMORY (no sections)\n"
    "  [DRY] shop/release-notes :: Deploy steps (observation) — 49 chars\n"
    "  [DRY] shop/release-notes :: Known bug (bug) — 39 chars\n"
    "  [DRY] a/.hidden :: Hidden (observation) — 11 chars\n"
    "  [DRY] a/b :: Alpha (observation) — 10 chars\n"
    "  [DRY] b/ :: Dot (observation) — 9 chars\n"
    "  [DRY] b/a :: Beta (observation) — 11 chars\n"
    "  skip b/archive (no sections)\n"
    "  [DRY] linked/c :: Gamma (observation) — 11 chars\n";

// Seven lines for eight found files. The folder old.md is skipped without a line of its own and
// shows only in the Skipped total. The order follows the patterns: files directly in a plans
// folder, then those one folder down (q1), then the tarnby ones.
const std::string kPlanLines =
    "\n--- Plan Documents ---\n"
    "  [DRY] linkedproj :: x / X (plan) — 10 chars\n"
    "  [DRY] shop :: .draft / Draft (plan) — 14 chars\n"
    "  [DRY] shop :: launch / Launch (plan) — 16 chars\n"
    "  [DRY] tarnby :: org / Org (plan) — 10 chars\n"
    "  [DRY] shop :: q1 / Q1 (plan) — 9 chars\n"
    "  [DRY] web :: site / Site (plan) — 12 chars\n"
    "  [DRY] web :: next / Next (plan) — 12 chars\n";

// The walk goes through each folder in byte order, entering a subfolder when its name comes up, so
// Code/CLAUDE.md falls between .github and Zeta. A file directly in Code belongs to no project and
// is shown as "unknown".
const std::string kClaudeLines =
    "\n--- CLAUDE.md Files ---\n"
    "  [DRY] .github :: CLAUDE.md / CI (convention) — 10 chars\n"
    "  [DRY] unknown :: CLAUDE.md / Root (convention) — 10 chars\n"
    "  [DRY] Zeta :: CLAUDE.md / Zeta (convention) — 23 chars\n"
    "  [DRY] alpha :: CLAUDE.md / Alpha (convention) — 24 chars\n"
    "  [DRY] shop :: CLAUDE.md / Shop (convention) — 8 chars\n"
    "  [DRY] shop :: CLAUDE.md / Shop A (convention) — 10 chars\n"
    "  [DRY] shop :: CLAUDE.md / Shop B (convention) — 10 chars\n"
    "  [DRY] shop :: CLAUDE.md / Shop C (convention) — 10 chars\n"
    "  [DRY] shop :: CLAUDE.md / Nested (convention) — 36 chars\n"
    "  [DRY] web :: CLAUDE.md / Web (convention) — 17 chars\n";

TEST(DryRun, WholeOutputOfAllThreePasses) {
  TempDir t;
  buildHomeTree(t);
  // The three found counts are printed before the first pass starts. Imported is 7 memory sections
  // + 7 plans + 10 instruction files = 24. Skipped is 2 memory entries + the plan folder old.md =
  // 3.
  const std::string want = startup(true, kDryApi) +
                           "\nFound 8 memory files\nFound 8 plan files\nFound 10 CLAUDE.md files\n" + kMemoryLines +
                           kPlanLines + kClaudeLines + summary(true, 24, 3, 0);
  // With HOME unset or empty the same tree is found relative to the working directory.
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string cwd;
  } cases[] = {
      {"HOME set", {"HOME=" + t.path()}, "/"},
      {"HOME unset", {}, t.path()},
      {"HOME empty", {"HOME="}, t.path()},
  };
  // With HOME set the working directory is "/", so the tree can only be found through HOME. In the
  // other two cases it can only be found through the working directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.env = c.env;
    options.cwd = c.cwd;
    const RunResult r =
        testsupport::runBinary(kBinary, {"-dry-run", "-plans", "-claude-md", "-api=" + kDryApi}, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(DryRun, NoPassOptionsMeansNoPlanOrClaudeLines) {
  TempDir t;
  buildHomeTree(t);
  // Both path options are given without -plans and -claude-md. They must not switch a pass on by
  // themselves, so neither a count nor a heading for those passes may appear.
  const RunResult r = seed(t.path(), {"-dry-run", "-api=" + kDryApi, "-plan-path=/nowhere", "-code-path=/"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, startup(true, kDryApi) + "\nFound 8 memory files\n" + kMemoryLines + summary(true, 7, 2, 0));
}

TEST(DryRun, PathOptions) {
  TempDir t;
  buildHomeTree(t);
  const std::string h = t.path();
  // Points the memory pass at a folder that does not exist. It then finds 0 files, which keeps the
  // plan and instruction cases down to the lines they are about.
  const std::string none = "-memory-path=" + h + "/none";
  const std::string oneFolder =
      "\n--- Memory Files ---\n"
      "  [DRY] unknown/a :: A1 (observation) — 5 chars\n"
      "  [DRY] unknown/b :: B1 (observation) — 5 chars\n";
  // The tarnby patterns are added to whatever -plan-path names and are not replaced by it. These
  // two lines therefore end each plan case, even the one whose own path matches nothing.
  const std::string tarnbyPlans =
      "  [DRY] web :: site / Site (plan) — 12 chars\n"
      "  [DRY] web :: next / Next (plan) — 12 chars\n";
  // The heading of the memory pass is printed even with 0 files, but an instruction pass with 0
  // files prints its count and no heading. The "[" case shows that a malformed pattern counts as
  // no match and leaves the exit status at 0. The two link cases differ in one character: the
  // final slash makes the system resolve the link, so the walk starts in the real folder.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;  // everything after the start-up lines
  } cases[] = {
      {"memory folder",
       {"-memory-path=" + h + "/mp/one"},
       "\nFound 2 memory files\n" + oneFolder + summary(true, 2, 0, 0)},
      {"memory folder with a trailing slash",
       {"-memory-path", h + "/mp/one/"},
       "\nFound 2 memory files\n" + oneFolder + summary(true, 2, 0, 0)},
      {"memory folder wildcard",
       {"-memory-path=" + h + "/mp/*"},
       "\nFound 3 memory files\n" + oneFolder + "  [DRY] unknown/c :: C2 (observation) — 5 chars\n" +
           summary(true, 3, 0, 0)},
      {"memory path naming a file",
       {"-memory-path=" + h + "/mp/file.md"},
       "\nFound 0 memory files\n\n--- Memory Files ---\n" + summary(true, 0, 0, 0)},
      {"memory path with an unclosed [",
       {"-memory-path=" + h + "/mp/o[ne"},
       "\nFound 0 memory files\n\n--- Memory Files ---\n" + summary(true, 0, 0, 0)},
      {"plan path equal to the tarnby patterns lists every file twice",
       {none, "-plans", "-plan-path=" + h + "/Code/tarnby/*/docs/plans"},
       "\nFound 0 memory files\nFound 4 plan files\n\n--- Memory Files ---\n\n--- Plan Documents ---\n"
       "  [DRY] web :: site / Site (plan) — 12 chars\n"
       "  [DRY] web :: next / Next (plan) — 12 chars\n" +
           tarnbyPlans + summary(true, 4, 0, 0)},
      {"plan path outside any Code folder",
       {none, "-plans", "-plan-path=" + h + "/loose/"},
       "\nFound 0 memory files\nFound 4 plan files\n\n--- Memory Files ---\n\n--- Plan Documents ---\n"
       "  [DRY] unknown :: z / Z (plan) — 5 chars\n"
       "  [DRY] unknown :: y / Y (plan) — 5 chars\n" +
           tarnbyPlans + summary(true, 4, 0, 0)},
      {"a plan path that matches nothing leaves the tarnby plans",
       {none, "-plans", "-plan-path=" + h + "/none"},
       "\nFound 0 memory files\nFound 2 plan files\n\n--- Memory Files ---\n\n--- Plan Documents ---\n" + tarnbyPlans +
           summary(true, 2, 0, 0)},
      {"code root deeper down: the depth counts from the root",
       {none, "-claude-md", "-code-path=" + h + "/Code/shop"},
       "\nFound 0 memory files\nFound 6 CLAUDE.md files\n\n--- Memory Files ---\n\n--- CLAUDE.md Files ---\n"
       "  [DRY] shop :: CLAUDE.md / Shop (convention) — 8 chars\n"
       "  [DRY] shop :: CLAUDE.md / Shop A (convention) — 10 chars\n"
       "  [DRY] shop :: CLAUDE.md / Shop B (convention) — 10 chars\n"
       "  [DRY] shop :: CLAUDE.md / Shop C (convention) — 10 chars\n"
       "  [DRY] shop :: CLAUDE.md / Shop D (convention) — 10 chars\n"
       "  [DRY] shop :: CLAUDE.md / Nested (convention) — 36 chars\n" +
           summary(true, 6, 0, 0)},
      {"code root named node_modules",
       {none, "-claude-md", "-code-path=" + h + "/Code/node_modules"},
       "\nFound 0 memory files\nFound 0 CLAUDE.md files\n\n--- Memory Files ---\n" + summary(true, 0, 0, 0)},
      {"code root named vendor",
       {none, "-claude-md", "-code-path=" + h + "/Code/shop/vendor"},
       "\nFound 0 memory files\nFound 0 CLAUDE.md files\n\n--- Memory Files ---\n" + summary(true, 0, 0, 0)},
      {"code root named .claude",
       {none, "-claude-md", "-code-path=" + h + "/Code/shop/a/.claude"},
       "\nFound 0 memory files\nFound 0 CLAUDE.md files\n\n--- Memory Files ---\n" + summary(true, 0, 0, 0)},
      {"code root that is a link",
       {none, "-claude-md", "-code-path=" + h + "/Code/linkedproj"},
       "\nFound 0 memory files\nFound 0 CLAUDE.md files\n\n--- Memory Files ---\n" + summary(true, 0, 0, 0)},
      {"code root that is a link, with a final slash",
       {none, "-claude-md", "-code-path=" + h + "/Code/linkedproj/"},
       "\nFound 0 memory files\nFound 1 CLAUDE.md files\n\n--- Memory Files ---\n\n--- CLAUDE.md Files ---\n"
       "  [DRY] linkedproj :: CLAUDE.md / Hidden rules (convention) — 36 chars\n" +
           summary(true, 1, 0, 0)},
      {"code root that is a CLAUDE.md file",
       {none, "-claude-md", "-code-path=" + h + "/Code/CLAUDE.md"},
       "\nFound 0 memory files\nFound 1 CLAUDE.md files\n\n--- Memory Files ---\n\n--- CLAUDE.md Files ---\n"
       "  [DRY] unknown :: CLAUDE.md / Root (convention) — 10 chars\n" +
           summary(true, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-dry-run", "-api=" + kDryApi};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = seed(h, args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, startup(true, kDryApi) + c.want);
    EXPECT_EQ(r.err, "");
  }
}

/// A small home tree for real runs: one memory file with two sections and one without any,
/// one plan document and one instruction file without a project.
void buildServiceTree(const TempDir& t) {
  // Holds only white space, so it is found but yields no section. It must cause a skip line and no
  // request.
  t.write(".claude/projects/-Users-ann-Code-shop/memory/empty.md", "\n \n");
  t.write(".claude/projects/-Users-ann-Code-shop/memory/release-notes.md", kTwoSections);
  t.write("Code/shop/docs/plans/launch.md", "# Launch\nGo live.\n");
  t.write("Code/CLAUDE.md", "# Root\nTop.\n");
}

// Each element is one request body, split over several lines.
const std::string kWantBodies[] = {
    std::string(R"({"arguments":{"confidence":0.8,"content":"Deploy steps\n\nPush the tag and watch the rollout.",)") +
        R"("project":"shop","tags":["source:memory","project:shop","release notes"],"type":"observation"},)" +
        R"("server":"dunmere-agent","tool":"tolv_remember"})",
    std::string(R"({"arguments":{"confidence":0.8,"content":"Known bug\n\nThe cache breaks on restart.",)") +
        R"("project":"shop","tags":["source:memory","project:shop","release notes"],"type":"bug"},)" +
        R"("server":"dunmere-agent","tool":"tolv_remember"})",
    std::string(R"({"arguments":{"confidence":0.6,"content":"Launch\n\nGo live.","project":"shop",)") +
        R"("tags":["source:plans","project:shop","launch"],"type":"plan"},)" +
        R"("server":"dunmere-agent","tool":"tolv_remember"})",
    std::string(R"({"arguments":{"confidence":0.9,"content":"Root\n\nTop.","tags":["source:claude-md"],)") +
        R"("type":"convention"},"server":"dunmere-agent","tool":"tolv_remember"})",
};

TEST(RealRun, LinesRequestsAndSummary) {
  TempDir t;
  buildServiceTree(t);
  testsupport::TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // The queued answers go to the first two requests, which are the two sections of
  // release-notes.md because the memory pass runs first. The plan and the instruction file then
  // get the server's default answer, which the binary reports as ok.
  server.enqueue(answer(500, "<html>\n<h1>oops</h1>\n</html>\n"));
  server.enqueue(answer(200, R"({"success":false,"error":"quota exceeded"})"));
  const std::string api = server.baseURL() + "/api/v1/mcp";

  const RunResult r = seed(t.path(), {"-api", api, "-api-key", kKey, "-plans", "-claude-md"});
  // Failed sections do not change the exit status. They show up only in the FAIL lines and the
  // Errors total.
  EXPECT_EQ(r.exitStatus, 0);
  // The body of the 500 answer is printed unchanged, including its own final line break, which is
  // why an empty line follows it. The second failure has status 200: success set to false in the
  // body is enough to count as an error.
  EXPECT_EQ(r.out, startup(false, api) +
                       "\nFound 2 memory files\nFound 1 plan files\nFound 1 CLAUDE.md files\n"
                       "\n--- Memory Files ---\n"
                       "  skip shop/empty (no sections)\n"
                       "  FAIL shop/release-notes :: Deploy steps — HTTP 500: <html>\n<h1>oops</h1>\n</html>\n\n"
                       "  FAIL shop/release-notes :: Known bug — API: quota exceeded\n"
                       "\n--- Plan Documents ---\n"
                       "  ok   shop :: launch / Launch (plan)\n"
                       "\n--- CLAUDE.md Files ---\n"
                       "  ok   unknown :: CLAUDE.md / Root (convention)\n" +
                       summary(false, 2, 1, 2));
  EXPECT_EQ(r.err, "");

  const std::vector<testsupport::RecordedRequest> requests = server.requests();
  // Must stop the test on a mismatch, because the loop indexes kWantBodies by the request number.
  // Four requests also mean that the two failed sections were not sent again.
  ASSERT_EQ(requests.size(), std::size(kWantBodies));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/api/v1/mcp/tools/call");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    // Compared as exact text, so the order of the JSON keys and the absence of spaces count too.
    // The last body has neither a project field nor a project tag, because "unknown" is only a
    // label for the output.
    EXPECT_EQ(requests[i].body, kWantBodies[i]);
  }
}

TEST(RealRun, RefusedConnectionFailsEverySection) {
  TempDir t;
  buildServiceTree(t);
  // Has to live until the run is over, since the test relies on connections to its port being
  // refused.
  const testsupport::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string api = closed.baseURL() + "/api/v1/mcp";
  const RunResult r = seed(t.path(), {"-api=" + api, "-api-key=" + kKey, "-plans", "-claude-md"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err, "");

  // The cause after "http: " is the HTTP client's own wording: check that there is one and
  // compare everything else exactly.
  std::string masked;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    // Takes the line break into the line, so that joining the pieces gives back the output
    // exactly. A last line without a break runs to the end of the text.
    end = end == std::string::npos ? r.out.size() : end + 1;
    std::string line = r.out.substr(pos, end - pos);
    const std::size_t cause = line.find(" — http: ");
    if (line.rfind("  FAIL ", 0) == 0 && cause != std::string::npos) {
      // The extra 1 stands for the line break. The marker is 11 bytes long, as the dash takes 3 in
      // UTF-8, so a line with an empty cause is exactly cause + 12 bytes long and fails the check.
      EXPECT_GT(line.size(), cause + std::string(" — http: ").size() + 1) << line;
      line = line.substr(0, cause) + " — http: <cause>\n";
    }
    masked += line;
    pos = end;
  }
  // A refused connection does not end the run: the four sections are each tried and counted as
  // errors, and the file without sections is still a skip.
  EXPECT_EQ(masked, startup(false, api) +
                        "\nFound 2 memory files\nFound 1 plan files\nFound 1 CLAUDE.md files\n"
                        "\n--- Memory Files ---\n"
                        "  skip shop/empty (no sections)\n"
                        "  FAIL shop/release-notes :: Deploy steps — http: <cause>\n"
                        "  FAIL shop/release-notes :: Known bug — http: <cause>\n"
                        "\n--- Plan Documents ---\n"
                        "  FAIL shop :: launch / Launch — http: <cause>\n"
                        "\n--- CLAUDE.md Files ---\n"
                        "  FAIL unknown :: CLAUDE.md / Root — http: <cause>\n" +
                        summary(false, 0, 1, 4));
}

TEST(RealRun, DryRunWithKeySendsNothing) {
  TempDir t;
  buildServiceTree(t);
  testsupport::TestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string api = server.baseURL() + "/api/v1/mcp";
  const RunResult r = seed(t.path(), {"-api=" + api, "-api-key=" + kKey, "-dry-run", "-plans", "-claude-md"});
  EXPECT_EQ(r.exitStatus, 0);
  // A dry run counts what it would have sent as Imported, so the total is 4 although nothing was
  // stored.
  EXPECT_EQ(r.out, startup(true, api) +
                       "\nFound 2 memory files\nFound 1 plan files\nFound 1 CLAUDE.md files\n"
                       "\n--- Memory Files ---\n"
                       "  skip shop/empty (no sections)\n"
                       "  [DRY] shop/release-notes :: Deploy steps (observation) — 49 chars\n"
                       "  [DRY] shop/release-notes :: Known bug (bug) — 39 chars\n"
                       "\n--- Plan Documents ---\n"
                       "  [DRY] shop :: launch / Launch (plan) — 16 chars\n"
                       "\n--- CLAUDE.md Files ---\n"
                       "  [DRY] unknown :: CLAUDE.md / Root (convention) — 10 chars\n" +
                       summary(true, 4, 1, 0));
  // Counts connections and not requests, so even a connection opened and closed without a request
  // would fail the test.
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST(UnreadableFolders, SeenAsAUserWhoIsNotRoot) {
  TempDir t;
  const std::string& h = t.path();
  t.write(".claude/projects/x-open/memory/a.md", "# Open\nyes\n");
  t.write(".claude/projects/x-open/memory/locked.md", "# Locked\nno\n");
  t.write(".claude/projects/x-shut/memory/b.md", "# Shut\nno\n");
  t.write("Code/open/CLAUDE.md", "# Rules\nyes\n");
  t.write("Code/open/docs/plans/q.md", "# Q\nyes\n");
  t.write("Code/shut/CLAUDE.md", "# Shut\nno\n");
  t.write("Code/shut/docs/plans/p.md", "# P\nno\n");

  RunOptions options;
  options.env = {"HOME=" + h};
  // Permission bits do not keep root from reading, so as root the locked parts below would be read
  // and the test would prove nothing.
  if (geteuid() == 0) {
    // Root reads everything: run the binary as nobody, over a tree that nobody can read.
    options.runAsId = testsupport::kUnprivilegedId;
    std::error_code ec;
    // Folders get the execute bit as well, without which another user could not enter them. Errors
    // are ignored here because the probe below checks the result.
    for (auto it = fs::recursive_directory_iterator(h); it != fs::recursive_directory_iterator(); ++it) {
      fs::permissions(it->path(), it->is_directory() ? fs::perms(0755) : fs::perms(0644), ec);
    }
    // The iterator visits only what lies below h, so the top folder needs its own call.
    fs::permissions(h, fs::perms(0755), ec);
  }
  // Locking has to come after the loop above, which would open these entries again. It covers
  // three cases: a folder that cannot be listed hides its file from the count, a file that cannot
  // be read is found but skipped, and a closed project hides both its plan and its instruction
  // file.
  fs::permissions(h + "/.claude/projects/x-shut/memory", fs::perms::none);
  fs::permissions(h + "/.claude/projects/x-open/memory/locked.md", fs::perms::none);
  fs::permissions(h + "/Code/shut", fs::perms::none);

  // Copies the options with the user id, so that the probe sees the tree with the same rights as
  // the binary under test.
  RunOptions probe = options;
  probe.env = {};
  const auto readable = [&](const std::string& path) {
    return testsupport::runBinary("/usr/bin/test", {"-r", path}, probe).exitStatus == 0;
  };
  // Checks both directions: the open file must be readable and the closed folder must not be. If
  // either fails, the expected output cannot come about and the test is skipped instead of
  // failing.
  if (!readable(h + "/.claude/projects/x-open/memory/a.md") || readable(h + "/Code/shut")) {
    GTEST_SKIP() << "cannot arrange a tree that is readable in part for the user running the binary";
  }

  // The build folder may be out of nobody's reach (a clone under /root, or in a private
  // temporary folder): the binary runs from a copy that nobody can reach.
  const testsupport::UnprivilegedCopy copy(kBinary);
  ASSERT_TRUE(copy.ok()) << copy.error();
  options.env.insert(options.env.end(), copy.env().begin(), copy.env().end());
  const RunResult r =
      testsupport::runBinary(copy.binary(), {"-dry-run", "-plans", "-claude-md", "-api=" + kDryApi}, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, startup(true, kDryApi) +
                       "\nFound 2 memory files\nFound 1 plan files\nFound 1 CLAUDE.md files\n"
                       "\n--- Memory Files ---\n"
                       "  [DRY] open/a :: Open (observation) — 9 chars\n"
                       "  skip open/locked (no sections)\n"
                       "\n--- Plan Documents ---\n"
                       "  [DRY] open :: q / Q (plan) — 6 chars\n"
                       "\n--- CLAUDE.md Files ---\n"
                       "  [DRY] open :: CLAUDE.md / Rules (convention) — 10 chars\n" +
                       summary(true, 3, 1, 0));
  EXPECT_EQ(r.err, "");
}

}  // namespace
