// Tests of the hooks' answers on a store of their own: the brief, the prompt's memories, the
// mirror of a project's files, and what a failure leaves.
#include "cmd/tolv/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/tolv/project_files.h"
#include "tests/support/run_binary.h"

namespace tolv {
namespace {

using nlohmann::json;

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path();
    config.home = home;
    config.codeRoot = home + "/Code";
    config.stateDir = home + "/state";
    config.db = home + "/memories.db";
    // What these tests check is what a hook answers, not its deadline (tested from outside, on
    // the built binary): a loaded machine must not turn an answer into a missed deadline.
    config.deadlineMs = 30000;
    cwd = home + "/Code/shop";
    makeFolders(cwd);
    memoryDir = home + "/.claude/projects/" + placeOf(config, cwd, "").folder + "/memory";
    makeFolders(memoryDir);
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  HookOutcome hook(const std::string& event, json input = json::object()) {
    input["hook_event_name"] = event;
    if (!input.contains("cwd")) input["cwd"] = cwd;
    return runHook(event, input.dump(), config,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(config.deadlineMs));
  }
  std::vector<service::StoredMemory> live() {
    std::string error;
    auto memories = openMemories(config, Access::read, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                 error);
    EXPECT_EQ(error, "");
    std::vector<service::StoredMemory> rows;
    if (memories) memories->list({}, rows);
    return rows;
  }

  testsupport::TempDir dir;
  std::string home, cwd, memoryDir;
  Config config;
};

TEST_F(HookTest, TheSessionsFilesAreMirroredAndRecalled) {
  write(memoryDir + "/checkout.md",
        "## Webhook retries\nStripe retried a webhook and charged twice; the handler is idempotent now.\n\n"
        "## Coding style\nWe use snake_case columns, a convention of the team.\n");
  EXPECT_EQ(hook("Stop").failure, "");
  ASSERT_EQ(live().size(), 2u);
  // The brief names the convention with its id; the prompt's memory comes whole.
  const HookOutcome brief = hook("SessionStart", {{"source", "startup"}});
  EXPECT_EQ(brief.failure, "");
  EXPECT_NE(brief.context.find("Coding style"), std::string::npos) << brief.context;
  EXPECT_NE(brief.context.find("memory://"), std::string::npos);
  EXPECT_LE(brief.context.size(), config.briefChars);
  const HookOutcome prompt = hook("UserPromptSubmit", {{"prompt", "why did stripe charge the webhook twice?"}});
  EXPECT_NE(prompt.context.find("Stripe retried a webhook"), std::string::npos) << prompt.context;
  EXPECT_LE(prompt.context.size(), config.recallChars);
  EXPECT_EQ(hook("UserPromptSubmit", {{"prompt", "write a haiku about autumn leaves"}}).context, "");
  const std::string answer = hookAnswer("UserPromptSubmit", prompt.context);
  EXPECT_EQ(json::parse(answer)["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_EQ(hookAnswer("UserPromptSubmit", ""), "");

  // Edited and a section deleted during the session: after the session ends, the new text once.
  write(memoryDir + "/checkout.md",
        "## Webhook retries\nStripe retried a webhook and charged twice; the handler keys on the event id.\n");
  EXPECT_EQ(hook("SessionEnd").failure, "");
  const auto rows = live();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].memory.content.find("keys on the event id"), std::string::npos);
  // The file deleted: its memories retire.
  ::unlink((memoryDir + "/checkout.md").c_str());
  EXPECT_EQ(hook("Stop").failure, "");
  EXPECT_TRUE(live().empty());
}

TEST_F(HookTest, AnUnchangedFileIsNotSentAgain) {
  write(memoryDir + "/notes.md", "## Deploys\nDeploys run at noon.\n");
  std::string error;
  auto memories = openMemories(config, Access::write, std::chrono::steady_clock::now() + std::chrono::seconds(5), error);
  ASSERT_TRUE(memories) << error;
  const ProjectPlace place = placeOf(config, cwd, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  MirrorReport first = mirrorProject(*memories, config, place, cwd, false, deadline);
  EXPECT_EQ(first.sent, 1);
  MirrorReport second = mirrorProject(*memories, config, place, cwd, false, deadline);
  EXPECT_EQ(second.sent, 0);
  EXPECT_EQ(second.unchanged, 1);
  // The state lost (or another session's mirror since): the memories' digest is taken and the
  // file sent again on it, with nothing duplicated.
  ::unlink((config.stateDir + "/mirror/" + place.folder + ".json").c_str());
  MirrorReport again = mirrorProject(*memories, config, place, cwd, false, deadline);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.sent, 1);
  EXPECT_EQ(again.added, 0);
}

TEST_F(HookTest, FailuresAnswerNothingAndSayWhy) {
  static const struct {
    const char* name;
    std::string event;
    std::string input;
    const char* failure;
  } kCases[] = {
      {"not JSON", "UserPromptSubmit", "{", "not a JSON object"},
      {"no folder", "UserPromptSubmit", R"({"prompt":"x"})", "names no folder"},
      {"an unknown event", "Notification", R"({"cwd":"/tmp"})", "no such hook event"},
      {"no database yet", "UserPromptSubmit", R"({"cwd":"/tmp","prompt":"stripe webhooks"})", "no memories yet"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HookOutcome outcome =
        runHook(c.event, c.input, config, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(outcome.context, "");
    EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
  }
  logHookFailure(config, "Stop", "one\nline");
  std::ifstream log(config.stateDir + "/hooks.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find(" Stop: one line"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolv
