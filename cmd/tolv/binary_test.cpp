// Tests of the built tolv as Claude Code runs its hooks: against a service the test starts, with
// that service stopped, with a wrong key, and against one that never answers (the deadline).
// Every hook exits 0 with nothing on standard output when it fails, and says why in one line of
// its log, never with the key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/tolv/config.h"
#include "tests/support/run_binary.h"

namespace {

using nlohmann::json;

constexpr const char* kKey = "tolv-binary-test-key-6f0e3c1d9b8a7f6e5d4c3b2a19";

class TolvBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() + "/home";
    cwd = home + "/Code/shop";
    ASSERT_TRUE(tolv::makeFolders(cwd));
    const std::string memory = home + "/.claude/projects/" + folderOf(cwd) + "/memory";
    ASSERT_TRUE(tolv::makeFolders(memory));
    std::ofstream(memory + "/checkout.md") << "## Webhook retries\nStripe retried a webhook and charged twice.\n";
    std::ofstream(dir.path() + "/key") << kKey << "\n";
    ::chmod((dir.path() + "/key").c_str(), 0600);
  }
  static std::string folderOf(const std::string& path) {
    std::string folder;
    for (const char c : path) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return folder;
  }
  std::vector<std::string> env(const std::string& url, const std::string& keyFile = "", int deadlineMs = 1500) {
    std::vector<std::string> e = {"HOME=" + home, "PATH=/usr/bin:/bin",
                                  "TOLV_HOOK_DEADLINE_MS=" + std::to_string(deadlineMs)};
    if (!url.empty()) e.push_back("CLAUDE_PLUGIN_OPTION_SERVICE_URL=" + url);
    if (!keyFile.empty()) e.push_back("CLAUDE_PLUGIN_OPTION_KEY_FILE=" + keyFile);
    return e;
  }
  testsupport::RunResult hook(const std::string& event, const std::vector<std::string>& environment,
                              json input = json::object()) {
    input["hook_event_name"] = event;
    input["cwd"] = cwd;
    testsupport::RunOptions options;
    options.env = environment;
    options.input = input.dump();
    options.timeoutSeconds = 30;
    return testsupport::runBinary(TOLV_BINARY, {"hook", event}, options);
  }
  std::vector<std::string> logLines() {
    std::ifstream in(home + "/.local/state/tolv/hooks.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testsupport::TempDir dir;
  std::string home, cwd;
};

TEST_F(TolvBinaryTest, HooksAgainstARunningServiceThenAStoppedOne) {
  testsupport::RunOptions serviceOptions;
  serviceOptions.env = {"HOME=" + home, std::string("TOLV_MEMORY_SERVICE_KEY=") + kKey};
  auto service = std::make_unique<testsupport::Child>(
      TOLV_SERVICE_BINARY, std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", dir.path() + "/service.db"},
      serviceOptions);
  const int port = testsupport::listeningPort(service->readLine());
  ASSERT_GT(port, 0) << service->errors();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto withKey = env(url, dir.path() + "/key");

  const testsupport::RunResult stop = hook("Stop", withKey);
  EXPECT_EQ(stop.exitStatus, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_TRUE(logLines().empty()) << logLines().front();
  const testsupport::RunResult prompt =
      hook("UserPromptSubmit", withKey, {{"prompt", "why did stripe charge the webhook twice"}});
  EXPECT_EQ(prompt.exitStatus, 0);
  ASSERT_NE(prompt.out, "");
  const json answer = json::parse(prompt.out);
  EXPECT_NE(answer["hookSpecificOutput"]["additionalContext"].get<std::string>().find("Stripe retried"),
            std::string::npos);

  // A wrong key: nothing, one line, no key in it.
  std::ofstream(dir.path() + "/wrong") << "wrong-key-of-nobody-at-all-4c3b2a19f0e\n";
  ::chmod((dir.path() + "/wrong").c_str(), 0600);
  const testsupport::RunResult refused =
      hook("UserPromptSubmit", env(url, dir.path() + "/wrong"), {{"prompt", "stripe webhook"}});
  EXPECT_EQ(refused.exitStatus, 0);
  EXPECT_EQ(refused.out, "");
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_NE(logLines()[0].find("UserPromptSubmit: invalid API key"), std::string::npos) << logLines()[0];

  // The service stopped: the prompt's hook ends at once with nothing, and one more line.
  EXPECT_EQ(service->stop(SIGTERM), 0);
  service.reset();
  const testsupport::RunResult away = hook("UserPromptSubmit", withKey, {{"prompt", "stripe webhook"}});
  EXPECT_EQ(away.exitStatus, 0);
  EXPECT_EQ(away.out, "");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("cannot reach the memory service at " + url), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find(kKey), std::string::npos);
}

TEST_F(TolvBinaryTest, AServiceThatNeverAnswersEndsTheHookAtItsDeadline) {
  // A listening socket that accepts nothing: the connection is made, no answer ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const auto environment = env(url, "", 300);
  const testsupport::RunResult r = hook("UserPromptSubmit", environment, {{"prompt", "stripe webhook"}});
  ::close(listener);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("deadline of 300 ms") != std::string::npos ||
              lines[0].find("cannot reach the memory service") != std::string::npos)
      << lines[0];
}

TEST_F(TolvBinaryTest, McpWithNoAddressIsTheServiceOnThePerUserFile) {
  testsupport::RunOptions options;
  options.env = env("");
  options.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tolv_remember","arguments":)"
      R"({"content":"Deploys run at noon.","type":"convention","project":"shop"}}})"
      "\n";
  options.timeoutSeconds = 30;
  const testsupport::RunResult r = testsupport::runBinary(TOLV_BINARY, {"mcp"}, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find(R"("id":2)"), std::string::npos) << r.out;
  // Stored in the service's own default file, where the hooks read.
  EXPECT_TRUE(std::ifstream(home + "/.local/share/tolv-memory-service/memories.db").good());
  testsupport::RunOptions list;
  list.env = env("");
  const testsupport::RunResult listed = testsupport::runBinary(TOLV_BINARY, {"list"}, list);
  EXPECT_NE(listed.out.find("Deploys run at noon"), std::string::npos) << listed.out << listed.err;
}

TEST_F(TolvBinaryTest, ACommandLineKeyIsRefusedAndHooksTolerateBadSettings) {
  const testsupport::RunResult key = testsupport::runBinary(TOLV_BINARY, {"--key", kKey, "list"}, {});
  EXPECT_EQ(key.exitStatus, 2);
  EXPECT_EQ(key.err.find(kKey), std::string::npos);
  // A hook with settings it cannot use exits 0 at once with its reason logged.
  auto environment = env("ftp://nowhere");
  const testsupport::RunResult r = hook("SessionStart", environment);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_NE(logLines()[0].find("http:// or https://"), std::string::npos);
  const testsupport::RunResult version = testsupport::runBinary(TOLV_BINARY, {"--version"}, {});
  EXPECT_EQ(version.out.rfind("tolv ", 0), 0u);
}

}  // namespace
