// tolv-seed imports the example home tree into a running service: every section that the dry
// run lists must be stored exactly once, with its type, tags, project and confidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <fstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/app/service_routes.h"
#include "service/http/loopback_server.h"
#include "service/rest/routes.h"
#include "service/store/store.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

constexpr const char* kKey = "k3y-import-test-81c4-0f3a9c2e7b5d4a1f8e6c3b";
const std::string kEmDash = "\xE2\x80\x94";

// One section as a line of the tool's output names it.
struct Listed {
  std::string source;  // "memory", "plans" or "claude-md"
  std::string project;
  std::string fileName;  // the tag file name: "CLAUDE" for instruction files
  std::string heading;
  std::string type;
  long length = -1;  // bytes of the stored text; dry-run lines only
};

bool operator==(const Listed& a, const Listed& b) {
  return a.source == b.source && a.project == b.project && a.fileName == b.fileName && a.heading == b.heading;
}

std::ostream& operator<<(std::ostream& os, const Listed& s) {
  return os << s.source << " " << s.project << "/" << s.fileName << " :: " << s.heading << " (" << s.type << ")";
}

// Splits "HEADING (TYPE)" at its last " (".
bool splitType(const std::string& text, std::string& heading, std::string& type) {
  const auto open = text.rfind(" (");
  if (open == std::string::npos || text.back() != ')') return false;
  heading = text.substr(0, open);
  type = text.substr(open + 2, text.size() - open - 3);
  return true;
}

// The sections named by the "  [DRY] " or "  ok   " lines of a run, in output order. Any other
// line that starts with two blanks (a FAIL line, a skip line) is returned in `others`.
std::vector<Listed> parseRun(const std::string& out, std::vector<std::string>& others) {
  std::vector<Listed> listed;
  std::string source;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line == "--- Memory Files ---") source = "memory";
    if (line == "--- Plan Documents ---") source = "plans";
    if (line == "--- CLAUDE.md Files ---") source = "claude-md";
    std::string rest;
    if (line.rfind("  [DRY] ", 0) == 0 || line.rfind("  ok   ", 0) == 0) {
      rest = line.substr(line.rfind("  [DRY] ", 0) == 0 ? 8 : 7);
    } else {
      if (line.rfind("  ", 0) == 0) others.push_back(line);
      continue;
    }
    Listed s;
    s.source = source;
    const auto dash = rest.rfind(" " + kEmDash + " ");
    if (dash != std::string::npos) {
      s.length = std::stol(rest.substr(dash + 2 + kEmDash.size()));
      rest.resize(dash);
    }
    const auto names = rest.find(" :: ");
    if (names == std::string::npos) {
      others.push_back(line);
      continue;
    }
    std::string right = rest.substr(names + 4);
    if (source == "memory") {
      const std::string left = rest.substr(0, names);
      const auto slash = left.find('/');
      s.project = left.substr(0, slash);
      s.fileName = left.substr(slash + 1);
    } else {
      s.project = rest.substr(0, names);
      const auto sep = right.find(" / ");
      s.fileName = right.substr(0, sep);
      right = right.substr(sep + 3);
      if (s.fileName == "CLAUDE.md") s.fileName = "CLAUDE";
    }
    if (!splitType(right, s.heading, s.type)) {
      others.push_back(line);
      continue;
    }
    listed.push_back(s);
  }
  return listed;
}

// The tags the tool must send for a section: source, project, then the file name with "-" and
// "_" as blanks unless it is MEMORY or CLAUDE.
std::vector<std::string> expectedTags(const Listed& s) {
  std::vector<std::string> tags{"source:" + s.source};
  if (!s.project.empty() && s.project != "unknown") tags.push_back("project:" + s.project);
  if (s.fileName != "MEMORY" && s.fileName != "CLAUDE") {
    std::string name = s.fileName;
    for (char& c : name) {
      if (c == '-' || c == '_') c = ' ';
    }
    tags.push_back(name);
  }
  return tags;
}

double expectedConfidence(const std::string& source) {
  if (source == "plans") return 0.6;
  if (source == "claude-md") return 0.9;
  return 0.8;
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openStore(store, dir.path() + "/memories.db", OpenMode::readWrite), "");
    routes = std::make_unique<ServiceRoutes>(ServiceRoutesSettings{&store, kKey, true, "/api/v1/mcp", {}, 2000});
    HttpServerSettings settings;
    routes->door().configure(settings);
    port = serveOnLoopback(
        server, [this](const HttpRequest& request) { return routes->door().handle(request); },
        [this](const std::string& line) {
          std::lock_guard lock(logMutex);
          logLines.push_back(line);
        },
        settings);
    ASSERT_GT(port, 0);
  }
  void TearDown() override { server.stop(); }

  testsupport::RunResult runTool(std::vector<std::string> args, const std::string& home = TOLV_EXAMPLES_HOME) {
    testsupport::RunOptions options;
    options.env = {std::string("HOME=") + home, "PATH=/usr/bin:/bin"};
    return testsupport::runBinary(TOLV_SEED_BINARY, args, options);
  }

  testsupport::TempDir dir;
  Store store;
  std::unique_ptr<ServiceRoutes> routes;
  LoopbackServer server;
  int port = 0;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

TEST_F(ImportTest, StoresEveryListedSectionOnce) {
  const testsupport::RunResult dry = runTool({"-dry-run", "-plans", "-claude-md"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.out << dry.err;
  std::vector<std::string> dryOthers;
  const std::vector<Listed> listed = parseRun(dry.out, dryOthers);

  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/mcp";
  const testsupport::RunResult run = runTool({"-plans", "-claude-md", "-api", api, "-api-key", kKey});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  std::vector<std::string> runOthers;
  const std::vector<Listed> stored = parseRun(run.out, runOthers);

  // The example tree: 13 memory-file sections, 7 plan sections, 9 instruction sections; the
  // empty MEMORY.md of dotfiles is skipped, node_modules and the too-deep folder are not read.
  std::map<std::string, int> perSource;
  for (const auto& s : listed) ++perSource[s.source];
  EXPECT_EQ(perSource, (std::map<std::string, int>{{"memory", 13}, {"plans", 7}, {"claude-md", 9}}));
  EXPECT_EQ(dryOthers, std::vector<std::string>{"  skip dotfiles/MEMORY (no sections)"});
  EXPECT_EQ(runOthers, dryOthers) << "no FAIL line";
  EXPECT_NE(dry.out.find("[DRY RUN] Imported: 29 | Skipped: 1 | Errors: 0\n"), std::string::npos) << dry.out;
  EXPECT_NE(run.out.find("\nImported: 29 | Skipped: 1 | Errors: 0\n"), std::string::npos) << run.out;
  for (const auto& s : listed) {
    EXPECT_NE(s.heading, "left-pad");
    EXPECT_NE(s.heading, "Internal packages");
  }

  // Both runs name the same sections in the same order; plan and instruction types are fixed.
  ASSERT_EQ(stored, listed);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    if (listed[i].source == "plans") {
      EXPECT_EQ(stored[i].type, "plan");
    }
    if (listed[i].source == "claude-md") {
      EXPECT_EQ(stored[i].type, "convention");
    }
    // A memory-file section whose text holds keywords of one row only always gets that type.
    if (listed[i].source != "memory" || listed[i].heading != "Fix plan for the rate cache") {
      EXPECT_EQ(stored[i].type, listed[i].type);
    }
  }

  // The rows, oldest first, match the "ok" lines one for one.
  ListFilter all;
  all.limit = 1000;
  std::vector<StoredMemory> rows = listMemories(store, all).memories;
  std::reverse(rows.begin(), rows.end());
  ASSERT_EQ(rows.size(), listed.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Listed& s = stored[i];
    SCOPED_TRACE(s);
    const Memory& m = rows[i].memory;
    EXPECT_EQ(m.server, "dunmere-agent");
    EXPECT_EQ(m.type, s.type);
    EXPECT_EQ(m.tags, expectedTags(s));
    EXPECT_EQ(m.project, s.project == "unknown" ? std::nullopt : std::optional<std::string>(s.project));
    EXPECT_EQ(m.confidence, expectedConfidence(s.source));
    EXPECT_EQ(m.content.rfind(s.heading + "\n\n", 0), 0u) << m.content;
    EXPECT_EQ(static_cast<long>(m.content.size()), listed[i].length);
  }

  // One request per section, each logged as answered with 200.
  server.stop();
  std::lock_guard lock(logMutex);
  ASSERT_EQ(logLines.size(), listed.size());
  for (const auto& line : logLines) EXPECT_EQ(line.substr(line.find(' ')), " POST /api/v1/mcp/tools/call 200");
}

// Secrets left in memory files are stored masked, and nothing else of any memory changes: the
// import of a tree with credentials planted in it, beside the same import into a store that
// keeps secrets as they are, differs only by the markers.
TEST_F(ImportTest, SecretsInTheFilesAreStoredMaskedAndNothingElseChanges) {
  testsupport::TempDir home;
  std::filesystem::copy(TOLV_EXAMPLES_HOME, home.path(), std::filesystem::copy_options::recursive);
  const std::string file = home.path() + "/.claude/projects/-Users-ann-Code-shop/memory/checkout.md";
  {
    std::ofstream out(file, std::ios::app);
    out << "\n## Staging access\n\nThe staging database is postgres://shop:Vf8-kQ2pLm7x@db.staging:5432/shop and "
           "the deploy bot pushes with ghp_Fk3x9QwZ2mN7vB4cL8rT1yH6jD5sA0pEXq2W.\n\nexport AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n";
  }
  // The same tree into a store that keeps secrets as they are.
  testsupport::TempDir other;
  Store plain;
  StoreSettings keep;
  keep.secrets = SecretPolicy::off;
  ASSERT_EQ(openStore(plain, other.path() + "/memories.db", OpenMode::readWrite, keep), "");
  ServiceRoutes plainRoutes({&plain, kKey, true, "/api/v1/mcp", {}, 2000});
  HttpServerSettings settings;
  plainRoutes.door().configure(settings);
  LoopbackServer plainServer;
  const int plainPort = serveOnLoopback(
      plainServer, [&plainRoutes](const HttpRequest& request) { return plainRoutes.door().handle(request); }, nullptr,
      settings);
  ASSERT_GT(plainPort, 0);
  for (const int to : {port, plainPort}) {
    const std::string api = "http://127.0.0.1:" + std::to_string(to) + "/api/v1/mcp";
    const testsupport::RunResult run = runTool({"-plans", "-claude-md", "-api", api, "-api-key", kKey}, home.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("\nImported: 30 | Skipped: 1 | Errors: 0\n"), std::string::npos) << run.out;
  }
  ListFilter all;
  all.limit = 1000;
  const std::vector<StoredMemory> masked = listMemories(store, all).memories;
  const std::vector<StoredMemory> kept = listMemories(plain, all).memories;
  ASSERT_EQ(masked.size(), kept.size());
  int changed = 0;
  for (std::size_t i = 0; i < masked.size(); ++i) {
    SCOPED_TRACE(kept[i].memory.content.substr(0, 40));
    EXPECT_EQ(masked[i].memory.tags, kept[i].memory.tags);
    EXPECT_EQ(masked[i].memory.project, kept[i].memory.project);
    if (masked[i].memory.content == kept[i].memory.content) continue;
    ++changed;
    EXPECT_EQ(masked[i].memory.content,
              "Staging access\n\nThe staging database is postgres://shop:[redacted: password in url]@db.staging:5432/shop "
              "and the deploy bot pushes with [redacted: github token].\n\nexport AWS_ACCESS_KEY_ID=[redacted: aws access key]");
  }
  EXPECT_EQ(changed, 1) << "the one section with secrets, and no other";
  plainServer.stop();
}

}  // namespace
}  // namespace service
