// Tests of tolv's settings: where each comes from, which wins, and what is refused.
#include "cmd/tolv/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tests/support/run_binary.h"

namespace tolv {
namespace {

Environment environmentOf(const std::map<std::string, std::string>& values) {
  return [values](const char* name) -> const char* {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

TEST(LoadConfig, TheFileThenTheEnvironmentThenTheCommandLine) {
  testsupport::TempDir dir;
  const std::string home = dir.path();
  ::mkdir((home + "/.config").c_str(), 0700);
  ::mkdir((home + "/.config/tolv").c_str(), 0700);
  std::ofstream(home + "/.config/tolv/config") << "# tolv\nurl = http://127.0.0.1:1111\nrecall_count = 2\n"
                                                  "brief_chars = 900\n";
  std::ofstream(home + "/key") << "s3cret\n";
  ::chmod((home + "/key").c_str(), 0600);
  static const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> flags;
    const char* base;
    int recallCount;
    const char* key;
  } kCases[] = {
      {"the file", {}, {}, "http://127.0.0.1:1111/api/v1/mcp", 2, ""},
      {"the plugin's option", {{"CLAUDE_PLUGIN_OPTION_SERVICE_URL", "http://127.0.0.1:2222/"}}, {},
       "http://127.0.0.1:2222/api/v1/mcp", 2, ""},
      {"the environment over the plugin", {{"CLAUDE_PLUGIN_OPTION_SERVICE_URL", "http://127.0.0.1:2222"},
                                           {"TOLV_URL", "https://memory.example/base/"},
                                           {"TOLV_RECALL_COUNT", "5"}},
       {}, "https://memory.example/base", 5, ""},
      {"the command line last", {{"TOLV_URL", "http://127.0.0.1:3333"}}, {{"url", "http://127.0.0.1:4444"}},
       "http://127.0.0.1:4444/api/v1/mcp", 2, ""},
      {"a key file", {{"TOLV_KEY_FILE", home + "/key"}, {"TOLV_KEY", "other"}}, {}, "http://127.0.0.1:1111/api/v1/mcp",
       2, "s3cret"},
      {"the key of the environment", {{"TOLV_KEY", "other"}}, {}, "http://127.0.0.1:1111/api/v1/mcp", 2, "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = home;
    const ConfigResult r = loadConfig(environmentOf(env), c.flags);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.config.base, c.base);
    EXPECT_EQ(r.config.recallCount, c.recallCount);
    EXPECT_EQ(r.config.briefChars, 900u);
    EXPECT_EQ(r.config.key, c.key);
    EXPECT_EQ(r.config.stateDir, home + "/.local/state/tolv");
  }
}

TEST(LoadConfig, WithNoAddressThePerUserFileOfTheService) {
  const ConfigResult r = loadConfig(environmentOf({{"HOME", "/home/ann"}}), {});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.config.base, "");
  EXPECT_EQ(r.config.db, "/home/ann/.local/share/tolv-memory-service/memories.db");
  EXPECT_EQ(r.config.target(), r.config.db);
  const ConfigResult xdg = loadConfig(environmentOf({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data"}}), {});
  EXPECT_EQ(xdg.config.db, "/data/tolv-memory-service/memories.db");
  EXPECT_EQ(loadConfig(environmentOf({{"HOME", "/h"}}), {{"db", "/x.db"}}).config.db, "/x.db");
}

TEST(LoadConfig, RefusesWhatItCannotUseWithoutShowingAKey) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() + "/open") << "k3y-in-the-open\n";
  ::chmod((dir.path() + "/open").c_str(), 0644);
  static const struct {
    std::map<std::string, std::string> env;
    const char* error;
  } kCases[] = {
      {{{"TOLV_URL", "ftp://x"}}, "must start with http:// or https://"},
      {{{"TOLV_KEY_FILE", "/nonexistent/key"}}, "cannot read the key file /nonexistent/key"},
      {{{"TOLV_KEY_FILE", dir.path() + "/open"}}, "can be read by others"},
      {{{"TOLV_RECALL_COUNT", "many"}}, "recall_count must be a number"},
      {{{"TOLV_HOOK_DEADLINE_MS", "10"}}, "deadline_ms must be a number from 50"},
      {{{"TOLV_MIN_COVERAGE", "2"}}, "min_coverage must be a number"},
  };
  for (const auto& c : kCases) {
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = dir.path();
    const ConfigResult r = loadConfig(environmentOf(env), {});
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("k3y-in-the-open"), std::string::npos);
  }
}

TEST(ConfigTarget, NamesNoPasswordOfTheAddress) {
  Config c;
  c.base = "https://ann:secret@memory.example/api/v1/mcp";
  EXPECT_EQ(c.target(), "https://memory.example/api/v1/mcp");
}

}  // namespace
}  // namespace tolv
