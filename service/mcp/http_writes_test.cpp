// Tests of MCP's tool calls that write, over a real socket: they are answered once the store has
// committed them, and no thread of the server waits for a commit meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/http/loopback_server.h"
#include "service/mcp/http_binding.h"
#include "service/mcp/mcp_test_support.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

using json = nlohmann::json;

// One stateless tools/call of tolv_remember, as a client sends it.
std::string rememberRequest(int port, int n) {
  const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
                           R"(,"method":"tools/call","params":{"name":"tolv_remember","arguments":{"content":"note )" +
                           std::to_string(n) +
                           R"(","type":"observation"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: tolv_remember\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 64 remembers sent at once to a server whose pool for writes has one thread, while another
// program holds the database's write lock: every call reaches the store although none can be
// committed (so no thread waits for a commit), and once the lock is let go every call is answered
// and stored.
TEST(McpHttpWrites, ManyRemembersOnAOneThreadWritePoolAllReachTheStoreAndAreAnswered) {
  constexpr int kCalls = 64;
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  StoreSettings settings;
  settings.busyTimeoutMs = 120000;  // the writer waits for the lock below
  Store store;
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite, settings), "");
  McpHttpContext mcp;
  mcp.protocol = McpContext{&store, 2000};
  HttpServerSettings http;
  http.workers = 1;
  http.isWrite = [](const HttpRequest&) { return true; };  // every call on the one write thread
  // Room for every answer still to come (the server counts 1 MiB for each, and would otherwise
  // hand on no more than 47 at a time).
  http.bufferBudgetBytes = 256 * 1024 * 1024;
  LoopbackServer server;
  const int port = serveOnLoopback(
      server, [&mcp](const HttpRequest& request) { return handleMcpHttp(mcp, Caller::owner(), request); },
      [](const std::string&) {}, http);
  ASSERT_NE(port, 0);

  mcptest::HeldWriteLock lock(path);
  ASSERT_TRUE(lock.held());

  std::vector<testsupport::RawAnswer> answers(kCalls);
  std::vector<std::thread> clients;
  for (int n = 0; n < kCalls; ++n) {
    clients.emplace_back([&answers, port, n] {
      testsupport::RawClient client(port);
      if (client.send(rememberRequest(port, n))) answers[static_cast<std::size_t>(n)] = client.read(std::chrono::seconds(120));
    });
  }
  // Every call handed to the store while none can be committed.
  const std::size_t reached = mcptest::waitForUnanswered(store, kCalls, std::chrono::seconds(30));
  lock.release();
  for (auto& client : clients) client.join();
  EXPECT_EQ(reached, static_cast<std::size_t>(kCalls)) << "calls waited for a commit on the write thread";

  std::set<std::int64_t> ids;
  for (int n = 0; n < kCalls; ++n) {
    SCOPED_TRACE(n);
    const testsupport::RawAnswer& answer = answers[static_cast<std::size_t>(n)];
    ASSERT_EQ(answer.status, 200) << answer.head;
    const json message = json::parse(answer.body);
    EXPECT_EQ(message["id"], n);
    EXPECT_EQ(message["result"]["isError"], false) << answer.body;
    ids.insert(message["result"]["structuredContent"]["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  ListFilter all;
  all.limit = 1000;
  EXPECT_EQ(listMemories(store, all).memories.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace service
