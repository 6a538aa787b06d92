// Tests of the HTTP layer over a real socket on 127.0.0.1.
#include "service/routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/serving_test_util.h"

namespace service {
namespace {

using nlohmann::json;

constexpr const char* kKey = "k3y-route-test";

std::string rememberBody(const std::string& project) {
  return json{{"server", "dunmere-agent"},
              {"tool", "tolv_remember"},
              {"arguments",
               {{"content", "Deploy steps\n\nRun it."},
                {"type", "observation"},
                {"tags", {"source:memory", "project:" + project}},
                {"confidence", 0.8},
                {"project", project}}}}
      .dump();
}

// One answer read off a raw connection.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// A plain TCP connection to the server, for requests that a client library would not send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  /// Reads one answer whose length is given by Content-Length; status 0 when none arrives.
  RawAnswer read() {
    RawAnswer answer;
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = buffer_.substr(0, end);
        std::size_t length = 0;
        const auto at = head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        if (buffer_.size() >= end + 4 + length) {
          answer.head = head;
          answer.body = buffer_.substr(end + 4, length);
          answer.status = std::stoi(head.substr(9, 3));
          buffer_.erase(0, end + 4 + length);
          return answer;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || poll(&p, 1, 5000) <= 0) return answer;
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return answer;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::string gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

class RoutesTest : public ::testing::Test {
 protected:
  virtual std::string basePath() const { return "/api/v1/mcp"; }

  void SetUp() override {
    ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), "");
    port = serveOnLoopback(server, context, basePath(), [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      logLines.push_back(line);
    }, &listener);
    ASSERT_GT(port, 0);
  }

  void TearDown() override { stopServing(server, &listener); }

  // The log lines, once at least `count` have been written (the logger runs after the answer).
  std::vector<std::string> logAfter(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(logMutex);
        if (logLines.size() >= count || std::chrono::steady_clock::now() > deadline) return logLines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  httplib::Headers withKey() const { return {{"Authorization", std::string("Bearer ") + kKey}}; }

  Store store;
  ServiceContext context{kKey, &store};
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

TEST_F(RoutesTest, StoresAndListsOverHttp) {
  httplib::Client client("127.0.0.1", port);
  const auto stored = client.Post("/api/v1/mcp/tools/call", withKey(), rememberBody("shop"), "application/json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->body, R"({"success":true,"id":1})");
  EXPECT_EQ(stored->get_header_value("Content-Type"), "application/json");
  ASSERT_TRUE(client.Post("/api/v1/mcp/tools/call", withKey(), rememberBody("ledger"), "application/json"));

  const auto listed = client.Get("/api/v1/mcp/memories?project=shop&limit=5", withKey());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  const json answer = json::parse(listed->body);
  EXPECT_EQ(answer["count"], 1);
  EXPECT_EQ(answer["memories"][0]["project"], "shop");
  EXPECT_EQ(answer["memories"][0]["content"], "Deploy steps\n\nRun it.");
}

TEST_F(RoutesTest, EveryAnswerIsJson) {
  static const struct {
    const char* request;
    int status;
    const char* error;
  } kCases[] = {
      {"GET /api/v1/mcp/nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "no such endpoint: GET /api/v1/mcp/nothing"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "no such endpoint: GET /"},
      {"GET /api/v1/mcp/tools/call HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method GET is not allowed here; use POST"},
      {"DELETE /api/v1/mcp/memories HTTP/1.1\r\nHost: x\r\n\r\n", 405, "method DELETE is not allowed here; use GET"},
      {"POST /api/v1/mcp/memories HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405,
       "method POST is not allowed here; use GET"},
      {"POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 401,
       "missing API key: send the header \"Authorization: Bearer KEY\""},
      {"POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y-route-test\r\n"
       "Content-Length: 2\r\n\r\n{}",
       400, "\"tool\" is missing"},
      {"GET /api/v1/mcp/memories HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n\r\n", 401, "invalid API key"},
      {"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed HTTP request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.request));
    const RawAnswer answer = connection.read();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.head.find("\r\nContent-Type: application/json"), std::string::npos) << answer.head;
    EXPECT_EQ(answer.body, nlohmann::ordered_json({{"success", false}, {"error", c.error}}).dump());
  }
  EXPECT_EQ(listMemories(store, {}).memories.size(), 0u);
}

TEST_F(RoutesTest, BodyOverOneMebibyteGets413) {
  httplib::Client client("127.0.0.1", port);
  const auto refused =
      client.Post("/api/v1/mcp/tools/call", withKey(), std::string(kMaxBodyBytes + 1, ' '), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"success":false,"error":"request body is larger than 1 MiB"})");
  const auto next = client.Post("/api/v1/mcp/tools/call", withKey(), rememberBody("shop"), "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(RoutesTest, GzipOnlyWhenOffered) {
  const std::string request = "GET /api/v1/mcp/memories HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y-route-test\r\n";
  RawConnection connection(port);
  ASSERT_TRUE(connection.send(request + "Accept-Encoding: gzip\r\n\r\n"));
  const RawAnswer zipped = connection.read();
  EXPECT_EQ(zipped.status, 200);
  EXPECT_NE(zipped.head.find("\r\nContent-Encoding: gzip"), std::string::npos) << zipped.head;
  EXPECT_EQ(gunzip(zipped.body), R"({"success":true,"count":0,"memories":[]})");

  ASSERT_TRUE(connection.send(request + "\r\n"));
  const RawAnswer plain = connection.read();
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos) << plain.head;
  EXPECT_EQ(plain.body, R"({"success":true,"count":0,"memories":[]})");
}

TEST_F(RoutesTest, KeepsTheConnectionOpenAcrossCalls) {
  RawConnection connection(port);
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const std::string body = rememberBody("shop");
    ASSERT_TRUE(connection.send("POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                std::string(kKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    const RawAnswer answer = connection.read();
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"success":true,"id":)" + std::to_string(i) + "}");
    EXPECT_EQ(answer.head.find("Connection: close"), std::string::npos);
  }
}

TEST_F(RoutesTest, LogsMethodPathAndStatusOnly) {
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Get("/api/v1/mcp/memories?project=hidden-value", withKey()));
  ASSERT_TRUE(client.Post("/api/v1/mcp/tools/call", rememberBody("shop"), "application/json"));
  const auto lines = logAfter(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " GET /api/v1/mcp/memories 200");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " POST /api/v1/mcp/tools/call 401");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hidden-value"), std::string::npos);
    EXPECT_EQ(line.find(kKey), std::string::npos);
  }
}

class RootBasePathTest : public RoutesTest {
 protected:
  std::string basePath() const override { return ""; }
};

TEST_F(RootBasePathTest, ServesUnderTheGivenBase) {
  httplib::Client client("127.0.0.1", port);
  const auto stored = client.Post("/tools/call", withKey(), rememberBody("shop"), "application/json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  const auto old = client.Post("/api/v1/mcp/tools/call", withKey(), rememberBody("shop"), "application/json");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 404);
}

TEST(FormatLogLine, OneLinePerRequest) {
  static const struct {
    const char* method;
    std::string path;
    int status;
    const char* line;
  } kCases[] = {
      {"POST", "/api/v1/mcp/tools/call", 200, "T POST /api/v1/mcp/tools/call 200"},
      {"GET", "/a b", 404, "T GET /a\\x20b 404"},
      {"GET", "/x\r\nforged 200", 404, "T GET /x\\x0d\\x0aforged\\x20200 404"},
      {"GET", "/back\\slash", 404, "T GET /back\\x5cslash 404"},
      {"GET", "/\xC3\xA9", 404, "T GET /\\xc3\\xa9 404"},
      {"", "", 400, "T - - 400"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formatLogLine("T", c.method, c.path, c.status), c.line);
  }
}

}  // namespace
}  // namespace service
