// Tests of the stdio transport: the loop over pipes in-process, then the built binary with
// --stdio on a temporary database.
#include "service/mcp/stdio_transport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <chrono>

#include <cerrno>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "service/mcp/subscriptions.h"
#include "service/mcp/mcp_test_support.h"
#include "service/store/store.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

using json = nlohmann::json;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Everything read from `fd` until its end.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

using mcptest::writeAll;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Runs the loop in-process with `input` on a pipe; returns what it wrote.
std::string serve(const std::string& input, std::size_t maxLineBytes = kMaxStdioLineBytes) {
  Store store;
  EXPECT_EQ(openStore(store, ":memory:", OpenMode::readWrite), "");
  McpContext context{&store, 2000};
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread writer([&] {
    writeAll(in[1], input);
    close(in[1]);
  });
  std::string written;
  std::thread reader([&] { written = readAll(out[0]); });
  EXPECT_EQ(serveStdio(in[0], out[1], context, maxLineBytes), "");
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  return written;
}

TEST(StdioLoop, AnswersEachRequestOnALineOfItsOwn) {
  const std::string input = std::string(kInitialize) + "\n" + kInitialized + "\r\n\n   \n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n" + "{broken\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";  // no final line end
  const auto answers = lines(serve(input));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(json::parse(answers[0])["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(json::parse(answers[1]), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_EQ(json::parse(answers[2])["error"]["code"], -32700);
  EXPECT_EQ(json::parse(answers[3])["result"]["tools"].size(), 5u);
}

TEST(StdioLoop, SkipsAnOversizedLineAndGoesOn) {
  const std::string huge =
      R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(300000, 'x') + "\"}}";
  const std::string input =
      std::string(kInitialize) + "\n" + huge + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const auto answers = lines(serve(input, 100000));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(json::parse(answers[1])["error"]["code"], -32700);
  EXPECT_TRUE(json::parse(answers[1])["id"].is_null());
  EXPECT_EQ(json::parse(answers[2])["id"], 2);
}

// Tool calls that write are all handed to the store without one waiting for another's commit
// (here none can commit: another program holds the write lock); the message after them waits
// for their answers and sees what they stored; every call is answered once.
TEST(StdioLoop, WritesGoToTheStoreTogetherAndTheNextMessageSeesThem) {
  constexpr int kWrites = 20;
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  StoreSettings settings;
  settings.busyTimeoutMs = 120000;
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, settings), "");
  mcptest::HeldWriteLock lock(path);
  ASSERT_TRUE(lock.held());

  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  std::string input;
  for (int n = 0; n < kWrites; ++n) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
             R"(,"method":"tools/call","params":{"name":"tolv_remember","arguments":{"content":"note )" +
             std::to_string(n) + R"(","type":"plan"},)" + meta + "}}\n";
  }
  input += R"({"jsonrpc":"2.0","id":"list","method":"tools/call","params":{"name":"tolv_list","arguments":{},)" +
           meta + "}}\n";
  McpContext context{&store, 2000};
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  writeAll(in[1], input);
  close(in[1]);
  std::thread loop([&] {
    EXPECT_EQ(serveStdio(in[0], out[1], context), "");
    close(out[1]);
  });
  const std::size_t reached = mcptest::waitForUnanswered(store, kWrites, std::chrono::seconds(30));
  lock.release();
  const auto answers = lines(readAll(out[0]));
  loop.join();
  close(in[0]);
  close(out[0]);
  EXPECT_EQ(reached, static_cast<std::size_t>(kWrites)) << "a write waited for the commit of another";

  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kWrites + 1));
  std::set<json> ids;
  for (int n = 0; n < kWrites; ++n) {
    const json answer = json::parse(answers[static_cast<std::size_t>(n)]);
    EXPECT_EQ(answer["result"]["isError"], false) << answer;
    ids.insert(answer["id"]);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWrites));
  const json listed = json::parse(answers.back());
  EXPECT_EQ(listed["id"], "list");
  EXPECT_EQ(listed["result"]["structuredContent"]["count"], kWrites) << "the list saw every write before it";
}

TEST(StdioLoop, EndsQuietlyOnEmptyInput) { EXPECT_EQ(serve(""), ""); }

// The built binary with --stdio: `input` on its standard input, then end of input. The child
// ends at the end of its input; one that does not within 30 s has failed.
testsupport::RunResult runStdioBinary(const std::vector<std::string>& args, const std::string& input) {
  testsupport::RunOptions options;
  options.input = input;
  options.timeoutSeconds = 30;
  return testsupport::runBinary(TOLV_MEMORY_SERVICE_BINARY, args, options);
}

TEST(StdioBinary, RemembersRecallsAndForgetsWithOnlyProtocolOnStdout) {
  testsupport::TempDir dir;
  const std::string db = dir.path() + "/memories.db";
  const std::string input =
      std::string(kInitialize) + "\n" + kInitialized + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tolv_remember","arguments":)"
      R"({"content":"The cache is warmed by a cron job at 04:00.","type":"observation","tags":["ops"],"confidence":0.7}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tolv_recall","arguments":{"query":"cron"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"tolv_forget","arguments":{"id":1}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"tolv_recall","arguments":{"query":"cron"}}})"
      "\n"
      "not json\n";
  const testsupport::RunResult run = runStdioBinary({"--stdio", "--db", db}, input);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<std::string> answers;
  for (const auto& line : lines(run.out)) {
    // The session is told of the store's changes between the answers: set those apart.
    const json message = json::parse(line);
    if (message.contains("id")) {
      answers.push_back(line);
    } else {
      EXPECT_EQ(message["method"], "notifications/resources/list_changed") << line;
    }
  }
  ASSERT_EQ(answers.size(), 6u) << run.out;
  for (const auto& line : answers) {
    const json message = json::parse(line);  // throws, failing the test, on anything else
    EXPECT_EQ(message["jsonrpc"], "2.0");
  }
  EXPECT_EQ(json::parse(answers[1])["result"]["structuredContent"]["id"], 1) << answers[1];
  const json found = json::parse(answers[2])["result"]["structuredContent"];
  ASSERT_EQ(found["count"], 1) << answers[2];
  EXPECT_EQ(found["results"][0]["id"], 1);
  EXPECT_EQ(json::parse(answers[3])["result"]["isError"], false);
  EXPECT_EQ(json::parse(answers[4])["result"]["structuredContent"]["count"], 0);
  EXPECT_EQ(json::parse(answers[5])["error"]["code"], -32700);
  EXPECT_NE(run.err.find("standard input"), std::string::npos) << "the start-up line goes to standard error";
}

TEST(StdioBinary, NeedsNoKeyAndEndsAtOnceOnEmptyInput) {
  testsupport::TempDir dir;
  const testsupport::RunResult run = runStdioBinary({"--stdio", "--db", dir.path() + "/m.db"}, "");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

// subscriptions/listen on stdio: acknowledged first, then told of memories stored and changed
// through another connection to the same database, as another service process would.
// The loop on a database file in a thread of its own, with a second store on the same file
// that stands for another process; `send` writes a line, `next` reads the next one.
class WatchedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir.path() + "/memories.db";
    ASSERT_EQ(openStore(served, path, OpenMode::readWrite), "");
    ASSERT_EQ(openStore(other, path, OpenMode::readWrite), "");
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    loop = std::thread([this] {
      EXPECT_EQ(serveStdio(in[0], out[1], context), "");
      close(out[1]);
    });
  }
  void TearDown() override {
    if (!loop.joinable()) return;
    close(in[1]);
    EXPECT_FALSE(output().next(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    loop.join();
    close(in[0]);
    close(out[0]);
  }
  void send(const std::string& line) { writeAll(in[1], line + "\n"); }
  // The next line, waited for up to 20 s (so that a missing line fails the test instead of
  // hanging it).
  json next() { return json::parse(output().next(std::chrono::steady_clock::now() + std::chrono::seconds(20)).value_or("")); }
  mcptest::LineReader& output() {
    if (!lines) lines = std::make_unique<mcptest::LineReader>(out[0]);
    return *lines;
  }

  testsupport::TempDir dir;
  Store served;
  Store other;
  McpContext context{&served, 2000};
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  std::unique_ptr<mcptest::LineReader> lines;
  std::thread loop;
};

TEST_F(WatchedLoop, ListenersHearOfChangesMadeElsewhere) {
  Memory memory{"s", "bug", "the first memory", {}, std::string("shop"), 0.5};
  const InsertResult first = insertMemory(other, memory, "2026-01-01T00:00:00Z");
  ASSERT_EQ(first.error.message, "");
  const std::string uri = "memory://" + std::to_string(first.id);
  send(R"({"jsonrpc":"2.0","id":"watch","method":"subscriptions/listen","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}},)"
       R"("notifications":{"resourcesListChanged":true,"toolsListChanged":true,"resourceSubscriptions":[")" +
       uri + R"(","file:///elsewhere"]}}})");
  const json ack = next();
  EXPECT_EQ(ack["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(ack["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], "watch");
  EXPECT_EQ(ack["params"]["notifications"], json({{"resourcesListChanged", true}, {"resourceSubscriptions", {uri}}}))
      << "only what this server honours";

  memory.content = "stored by another process";
  ASSERT_EQ(insertMemory(other, memory, "2026-01-01T00:00:01Z").error.message, "");
  const json listChanged = next();
  EXPECT_EQ(listChanged["method"], "notifications/resources/list_changed");
  EXPECT_EQ(listChanged["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], "watch");

  MemoryChange change;
  change.content = "the first memory, changed";
  ASSERT_TRUE(updateMemory(other, first.id, change).error.empty());
  const json again = next();
  EXPECT_EQ(again["method"], "notifications/resources/list_changed");
  const json updated = next();
  EXPECT_EQ(updated["method"], "notifications/resources/updated");
  EXPECT_EQ(updated["params"]["uri"], uri);
  EXPECT_EQ(updated["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], "watch");

  // Cancelled, the subscription says nothing more; requests are still answered.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"watch"}})");
  ASSERT_EQ(insertMemory(other, Memory{"s", "bug", "unheard", {}, std::nullopt, 0.5}, "2026-01-01T00:00:02Z")
                .error.message,
            "");
  send(R"({"jsonrpc":"2.0","id":7,"method":"server/discover","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
  const json discovered = next();
  EXPECT_EQ(discovered["id"], 7) << discovered;
  EXPECT_EQ(discovered["result"]["capabilities"]["resources"]["subscribe"], true);
}

// Ended listen requests give their memories up: after many have come and gone, a new one still
// hears of its memory's change.
TEST_F(WatchedLoop, EndedListensLeaveRoomForNewOnes) {
  const InsertResult watched =
      insertMemory(other, Memory{"s", "bug", "watched later", {}, std::nullopt, 0.5}, "2026-01-01T00:00:00Z");
  ASSERT_EQ(watched.error.message, "");
  const auto listen = [&](const std::string& id, const std::vector<std::string>& uris) {
    json request = {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "subscriptions/listen"},
                    {"params",
                     {{"_meta",
                       {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                        {"io.modelcontextprotocol/clientCapabilities", json::object()}}},
                      {"notifications", {{"resourceSubscriptions", uris}}}}}};
    send(request.dump());
    EXPECT_EQ(next()["method"], "notifications/subscriptions/acknowledged");
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> uris;
    for (std::size_t i = 0; i < kMaxMcpSubscriptions; ++i)
      uris.push_back("memory://" + std::to_string(1000000 + round * 1000 + static_cast<int>(i)));
    const std::string id = "gone" + std::to_string(round);
    listen(id, uris);
    send(json({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}).dump());
  }
  const std::string uri = "memory://" + std::to_string(watched.id);
  listen("now", {uri});
  MemoryChange change;
  change.content = "watched, and changed";
  ASSERT_TRUE(updateMemory(other, watched.id, change).error.empty());
  const json updated = next();
  EXPECT_EQ(updated["method"], "notifications/resources/updated") << updated;
  EXPECT_EQ(updated["params"]["uri"], uri);
}

}  // namespace
}  // namespace service
