// Tests of the change notifications as clients get them: over HTTP (server-sent events from a
// loopback server) and over stdio (lines from the loop over pipes), for a 2026-07-28
// subscriptions/listen request and a 2025 session's resources/subscribe, on SQLite and on
// PostgreSQL, with the change made by the serving process's store or by another handle on the
// same database (another process).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "service/http/loopback_server.h"
#include "service/mcp/http_binding.h"
#include "service/mcp/memory_uri.h"
#include "service/mcp/stdio_transport.h"
#include "service/mcp/mcp_test_support.h"
#include "service/store/store.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string listenRequest(const std::string& uri) {
  return R"({"jsonrpc":"2.0","id":"watch","method":"subscriptions/listen","params":{)" + std::string(kStatelessMeta) +
         R"(,"notifications":{"resourceSubscriptions":[")" + uri + R"("]}}})";
}

std::string subscribeRequest(const std::string& uri) {
  return R"({"jsonrpc":"2.0","id":2,"method":"resources/subscribe","params":{"uri":")" + uri + R"("}})";
}

using mcptest::LineReader;
using mcptest::writeAll;

// A client that has subscribed to one memory, as one transport and era make it.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The next message the server sends; nothing when none comes by `until`.
  virtual std::optional<json> next(Clock::time_point until) = 0;

  // True when notifications/resources/updated for `uri` comes within `within`.
  bool hearsUpdated(const std::string& uri, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (const auto message = next(until)) {
      if (message->value("method", "") == "notifications/resources/updated" && (*message)["params"]["uri"] == uri) {
        return true;
      }
    }
    return false;
  }
};

// The binding served on a loopback port, with no key asked for.
class HttpService {
 public:
  explicit HttpService(Store& store) {
    mcp_.protocol = McpContext{&store, 2000};
    port_ = serveOnLoopback(
        server_, [this](const HttpRequest& request) { return handleMcpHttp(mcp_, Caller::owner(), request); },
        [](const std::string&) {});
  }
  int port() const { return port_; }

  // A POST of `body` with the headers a client of `stateless` sends besides.
  testsupport::RawAnswer post(const std::string& body, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("Accept: application/json, text/event-stream");
    return testsupport::exchange(port_, "POST", "/mcp", headers, body);
  }

  // Opens a stream (the request `head` with `body`); the client reads it from its descriptor.
  testsupport::RawClient stream(const std::string& head, const std::string& body) {
    testsupport::RawClient client(port_);
    client.send(head + "Host: 127.0.0.1:" + std::to_string(port_) +
                "\r\nAccept: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client;
  }

 private:
  McpHttpContext mcp_;
  LoopbackServer server_;
  int port_ = 0;
};

// Server-sent events read off a stream: the data of each event.
class HttpSubscriber : public Subscriber {
 public:
  explicit HttpSubscriber(testsupport::RawClient client)
      : client_(std::move(client)), lines_(client_.fd()) {}
  std::optional<json> next(Clock::time_point until) override {
    while (const auto line = lines_.next(until)) {
      if (line->rfind("data: ", 0) == 0) return json::parse(line->substr(6));
    }
    return std::nullopt;
  }
  // True once the stream's first comment line (a 2025 session's stream starts with one) came.
  bool opened(Clock::time_point until) {
    while (const auto line = lines_.next(until)) {
      if (*line == ":") return true;
    }
    return false;
  }

 private:
  testsupport::RawClient client_;
  LineReader lines_;
};

// subscriptions/listen over HTTP: subscribed once the acknowledgement has come.
std::unique_ptr<Subscriber> httpListen(HttpService& service, const std::string& uri) {
  const std::string body = listenRequest(uri);
  auto subscriber = std::make_unique<HttpSubscriber>(
      service.stream("POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                     "Mcp-Method: subscriptions/listen\r\n",
                     body));
  const auto ack = subscriber->next(Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(ack && (*ack)["method"] == "notifications/subscriptions/acknowledged");
  return subscriber;
}

// A 2025 session over HTTP with its GET stream open, subscribed once resources/subscribe is
// answered.
std::unique_ptr<Subscriber> httpSession(HttpService& service, const std::string& uri) {
  const testsupport::RawAnswer opened = service.post(kInitialize, {});
  const std::string session = opened.header("Mcp-Session-Id");
  EXPECT_EQ(session.size(), 32u) << opened.head;
  EXPECT_EQ(service.post(kInitialized, {"Mcp-Session-Id: " + session}).status, 202);
  auto subscriber = std::make_unique<HttpSubscriber>(
      service.stream("GET /mcp HTTP/1.1\r\nMcp-Session-Id: " + session + "\r\n", ""));
  EXPECT_TRUE(subscriber->opened(Clock::now() + std::chrono::seconds(10)));
  const testsupport::RawAnswer subscribed = service.post(subscribeRequest(uri), {"Mcp-Session-Id: " + session});
  EXPECT_EQ(subscribed.status, 200) << subscribed.body;
  EXPECT_TRUE(json::parse(subscribed.body).contains("result")) << subscribed.body;
  return subscriber;
}

// The stdio loop over pipes in a thread of its own.
class StdioSubscriber : public Subscriber {
 public:
  explicit StdioSubscriber(Store& store) : context_{&store, 2000} {
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
    lines_ = std::make_unique<LineReader>(out_[0]);
    loop_ = std::thread([this] {
      EXPECT_EQ(serveStdio(in_[0], out_[1], context_), "");
      close(out_[1]);
    });
  }
  ~StdioSubscriber() override {
    close(in_[1]);
    loop_.join();
    close(in_[0]);
    close(out_[0]);
  }
  void send(const std::string& line) { writeAll(in_[1], line + "\n"); }
  std::optional<json> next(Clock::time_point until) override {
    if (const auto line = lines_->next(until)) return json::parse(*line);
    return std::nullopt;
  }

 private:
  McpContext context_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<LineReader> lines_;
  std::thread loop_;
};

std::unique_ptr<Subscriber> stdioListen(Store& store, const std::string& uri) {
  auto subscriber = std::make_unique<StdioSubscriber>(store);
  subscriber->send(listenRequest(uri));
  const auto ack = subscriber->next(Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(ack && (*ack)["method"] == "notifications/subscriptions/acknowledged");
  return subscriber;
}

std::unique_ptr<Subscriber> stdioSession(Store& store, const std::string& uri) {
  auto subscriber = std::make_unique<StdioSubscriber>(store);
  subscriber->send(kInitialize);
  EXPECT_TRUE(subscriber->next(Clock::now() + std::chrono::seconds(10)));
  subscriber->send(kInitialized);
  subscriber->send(subscribeRequest(uri));
  for (auto message = subscriber->next(Clock::now() + std::chrono::seconds(10)); message;
       message = subscriber->next(Clock::now() + std::chrono::seconds(10))) {
    if (message->contains("id")) {
      EXPECT_EQ((*message)["id"], 2);
      EXPECT_TRUE(message->contains("result")) << *message;
      break;
    }
  }
  return subscriber;
}

enum class Transport { http, stdio };
enum class Era { listen, session };
enum class Writer { served, other };

struct Case {
  Transport transport;
  Era era;
  Writer writer;
};

std::string caseName(const Case& c) {
  return std::string(c.transport == Transport::http ? "Http" : "Stdio") + (c.era == Era::listen ? "Listen" : "Session") +
         (c.writer == Writer::served ? "SameStore" : "OtherStore");
}

// Subscribes to a memory as `c` says and changes it at once: the change is told within two
// seconds (the watch looks once a second), however soon after the acknowledgement it came.
void expectChangeRightAfterSubscribingIsTold(Store& served, Store& other, const Case& c) {
  SCOPED_TRACE(caseName(c));
  const InsertResult memory =
      insertMemory(other, Memory{"s", "bug", "watched: " + caseName(c), {}, std::nullopt, 0.5}, "2026-01-01T00:00:00Z");
  ASSERT_EQ(memory.error.message, "");
  const std::string uri = memoryUri(memory.id);
  std::unique_ptr<HttpService> http;
  if (c.transport == Transport::http) {
    http = std::make_unique<HttpService>(served);
    ASSERT_NE(http->port(), 0);
  }
  std::unique_ptr<Subscriber> subscriber =
      c.transport == Transport::http ? (c.era == Era::listen ? httpListen(*http, uri) : httpSession(*http, uri))
                                     : (c.era == Era::listen ? stdioListen(served, uri) : stdioSession(served, uri));
  MemoryChange change;
  change.content = "watched and changed at once: " + caseName(c);
  ASSERT_TRUE(updateMemory(c.writer == Writer::served ? served : other, memory.id, change).error.empty());
  EXPECT_TRUE(subscriber->hearsUpdated(uri, std::chrono::seconds(2))) << "no notifications/resources/updated";
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

constexpr Case kCases[] = {
    {Transport::http, Era::listen, Writer::served},   {Transport::http, Era::listen, Writer::other},
    {Transport::http, Era::session, Writer::served},  {Transport::http, Era::session, Writer::other},
    {Transport::stdio, Era::listen, Writer::served},  {Transport::stdio, Era::listen, Writer::other},
    {Transport::stdio, Era::session, Writer::served}, {Transport::stdio, Era::session, Writer::other},
};

class ChangeRightAfterSubscribing : public ::testing::TestWithParam<Case> {};

TEST_P(ChangeRightAfterSubscribing, IsToldOnSqlite) {
  testsupport::TempDir dir;
  Store served;
  Store other;
  ASSERT_EQ(openStore(served, dir.path() + "/memories.db", OpenMode::readWrite), "");
  ASSERT_EQ(openStore(other, dir.path() + "/memories.db", OpenMode::readWrite), "");
  expectChangeRightAfterSubscribingIsTold(served, other, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeRightAfterSubscribing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return caseName(param.param); });

// The same cases on one PostgreSQL database, one after another (the cluster is started once).
TEST(ChangeRightAfterSubscribingOnPostgres, IsToldInEveryCase) {
  testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
  if (!cluster.ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.error();
  const std::string uri = cluster.createDatabase();
  ASSERT_NE(uri, "");
  StoreSettings settings;
  settings.password = cluster.password();
  Store served;
  Store other;
  ASSERT_EQ(openStore(served, uri, OpenMode::readWrite, settings), "");
  ASSERT_EQ(openStore(other, uri, OpenMode::readWrite, settings), "");
  for (const Case& c : kCases) expectChangeRightAfterSubscribingIsTold(served, other, c);
}

}  // namespace
}  // namespace service
