// Tests of the stdio transport: the loop over pipes in-process, then the built binary with
// --stdio on a temporary database.
#include "service/mcp/stdio_transport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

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

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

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
  EXPECT_EQ(json::parse(answers[3])["result"]["tools"].size(), 3u);
}

TEST(StdioLoop, SkipsAnOversizedLineAndGoesOn) {
  const std::string huge = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(300000, 'x') +
                           "\"}}";
  const std::string input = std::string(kInitialize) + "\n" + huge + "\n" +
                            R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n";
  const auto answers = lines(serve(input, 100000));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(json::parse(answers[1])["error"]["code"], -32700);
  EXPECT_TRUE(json::parse(answers[1])["id"].is_null());
  EXPECT_EQ(json::parse(answers[2])["id"], 2);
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
  const auto answers = lines(run.out);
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

}  // namespace
}  // namespace service
