// Tests of the HTTP server with TLS over real sockets on 127.0.0.1, with a throw-away CA:
// requests and keep-alive, a clean close, streamed answers, refused protocols and plain HTTP,
// and the header deadline and the connection cap applied to handshakes.
#include <gtest/gtest.h>

#include <atomic>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/http/loopback_server.h"
#include "service/http/server.h"
#include "service/http/tls.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace service {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A TLS client of 127.0.0.1:port that trusts the test CA only, on an io_context of its own:
// every step runs it for at most a given time, so that a server that never answers fails the
// test rather than hanging it.
class TlsClient {
 public:
  // `version`: 0 lets TLS 1.2 and 1.3 be negotiated; else the one version offered (below 1.2
  // with OpenSSL's security level 0, so that it is really offered).
  TlsClient(int port, const std::string& caFile, int version = 0) : ssl_(asio::ssl::context::tls_client) {
    ssl_.load_verify_file(caFile);
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    if (version != 0) {
      SSL_CTX_set_security_level(ssl_.native_handle(), 0);
      SSL_CTX_set_cipher_list(ssl_.native_handle(), "DEFAULT@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ssl_.native_handle(), version);
      SSL_CTX_set_max_proto_version(ssl_.native_handle(), version);
    }
    stream_ = std::make_unique<asio::ssl::stream<tcp::socket>>(io_, ssl_);
    // The macro SSL_set_tlsext_host_name, without its C cast.
    SSL_ctrl(stream_->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>("localhost"));
    stream_->set_verify_callback(asio::ssl::host_name_verification("localhost"));
    error_code ec;
    stream_->next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    connected_ = !ec;
  }

  // The handshake's outcome: success, or the reason (an alert the server sent, its close).
  error_code handshake(std::chrono::milliseconds timeout = 10s) {
    if (!connected_) return asio::error::not_connected;
    error_code result = asio::error::would_block;
    stream_->async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) { result = ec; });
    run(result, timeout);
    return result;
  }

  bool send(const std::string& bytes, std::chrono::milliseconds timeout = 10s) {
    error_code result = asio::error::would_block;
    asio::async_write(*stream_, asio::buffer(bytes), [&](const error_code& ec, std::size_t) { result = ec; });
    run(result, timeout);
    return !result;
  }

  // One answer framed by Content-Length, or by the close without one; status 0 when none came.
  testsupport::RawAnswer read(std::chrono::milliseconds timeout = 10s) {
    testsupport::RawAnswer answer;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return answer;
    }
    answer.head = buffer_.substr(0, headEnd);
    std::optional<std::size_t> length;
    for (std::size_t at = answer.head.find("\r\n"); at != std::string::npos; at = answer.head.find("\r\n", at + 2)) {
      const std::string line = answer.head.substr(at + 2, answer.head.find("\r\n", at + 2) - at - 2);
      if (line.size() > 16 && strncasecmp(line.c_str(), "Content-Length: ", 16) == 0) length = std::stoul(line.substr(16));
    }
    const std::size_t bodyStart = headEnd + 4;
    if (answer.head.compare(9, 1, "1") == 0) length = 0;  // an interim answer has no body
    if (length) {
      while (buffer_.size() < bodyStart + *length) {
        if (!fill(until)) return answer;
      }
    } else {
      while (fill(until)) {
      }
      if (!ended_) return answer;  // neither a length nor the close in time
      length = buffer_.size() - bodyStart;
    }
    answer.status = std::stoi(answer.head.substr(9, 3));
    answer.body = buffer_.substr(bodyStart, *length);
    buffer_.erase(0, bodyStart + *length);
    return answer;
  }

  // How the server ended the connection, once it has within `timeout`: asio::error::eof after
  // its close_notify, ssl::error::stream_truncated without one; would_block when it has not.
  error_code end(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (fill(until)) {
    }
    return ended_ ? endReason_ : asio::error::would_block;
  }

  tcp::socket& socket() { return stream_->next_layer(); }

 private:
  // Runs the context until `result` is set or `timeout` passed (then the operation is cut).
  void run(error_code& result, std::chrono::milliseconds timeout) {
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (result == asio::error::would_block && std::chrono::steady_clock::now() < until) {
      io_.run_one_for(until - std::chrono::steady_clock::now());
    }
    if (result == asio::error::would_block) {
      error_code ignored;
      stream_->next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      result = asio::error::timed_out;
    }
  }
  // Reads more into the buffer; false at the end of the stream (ended_) or the time.
  bool fill(std::chrono::steady_clock::time_point until) {
    if (ended_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    char chunk[16384];
    std::size_t got = 0;
    error_code result = asio::error::would_block;
    stream_->async_read_some(asio::buffer(chunk), [&](const error_code& ec, std::size_t n) {
      result = ec;
      got = n;
    });
    run(result, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    buffer_.append(chunk, got);
    if (result == asio::error::timed_out) return false;
    if (result) {
      ended_ = true;
      endReason_ = result;
      return false;
    }
    return true;
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream_;
  bool connected_ = false;
  bool ended_ = false;
  error_code endReason_;
  std::string buffer_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Answers with method, path and body; "/big" with 200 KB, many TLS records.
Reply echo(const HttpRequest& request) {
  if (request.path == "/big") return Reply{200, std::string(200000, 'b'), {}, "text/plain"};
  return Reply{200, request.method + " " + request.path + " " + request.body, {}, "text/plain"};
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(testsupport::makeTestCertificates(dir.path(), &certs, &error)) << error;
  }
  void start(HttpServerSettings settings = {}, RequestHandler handler = echo) {
    const TlsLoad tls = loadTlsCredentials(certs.server.certFile, certs.server.keyFile);
    ASSERT_EQ(tls.error, "");
    settings.tls = tls.context;
    port = serveOnLoopback(server, std::move(handler), log.sink(), settings);
    ASSERT_GT(port, 0);
  }
  void TearDown() override { server.stop(); }
  // The log lines, once at least `count` have been written (or 5 s have passed).
  std::vector<std::string> logAfter(std::size_t count) { return log.after(count); }

  testsupport::TempDir dir;
  testsupport::TestCertificates certs;
  LogRecorder log;  // before the server, which writes to it until it stops
  LoopbackServer server;
  int port = 0;
};

TEST_F(TlsServerTest, ServesRequestsKeepAliveAndClosesWithCloseNotify) {
  start();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TlsClient client(port, certs.caFile, version);
    ASSERT_EQ(client.handshake(), error_code());
    ASSERT_TRUE(client.send(get("/one")));
    EXPECT_EQ(client.read().body, "GET /one ");
    // The second request on the same connection; a body larger than one record each way.
    const std::string body(100000, 'x');
    ASSERT_TRUE(client.send("POST /two HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + body));
    EXPECT_EQ(client.read().body, "POST /two " + body);
    ASSERT_TRUE(client.send(get("/big")));
    EXPECT_EQ(client.read().body.size(), 200000u);
    // Expect: 100-continue, and a pipelined pair whose second asks for the close.
    ASSERT_TRUE(client.send("POST /e HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(client.read().status, 100);
    ASSERT_TRUE(client.send("data"));
    EXPECT_EQ(client.read().body, "POST /e data");
    ASSERT_TRUE(client.send(get("/three") + get("/bye", "Connection: close\r\n")));
    EXPECT_EQ(client.read().body, "GET /three ");
    const testsupport::RawAnswer bye = client.read();
    EXPECT_EQ(bye.body, "GET /bye ");
    EXPECT_EQ(bye.header("Connection"), "close");
    EXPECT_EQ(client.end(), asio::error::eof) << "the server's close_notify, then its close";
  }
  EXPECT_EQ(logAfter(12).size(), 12u);
}

// The layers above know a request came over TLS (a session cookie is then Secure) and from whom,
// from its head on.
TEST_F(TlsServerTest, ARequestSaysItCameOverTlsAndFromWhom) {
  HttpServerSettings settings;
  std::atomic<bool> headSecure{false};
  std::atomic<bool> headHasPeer{false};
  settings.headCheck = [&](const HttpRequest& head) -> std::optional<Reply> {
    headSecure = head.secure;
    headHasPeer = head.peer.rfind("127.0.0.1:", 0) == 0;
    return std::nullopt;
  };
  start(settings, [](const HttpRequest& request) {
    return Reply{200, std::string(request.secure ? "secure " : "plain ") + request.peer.substr(0, 10), {}, "text/plain"};
  });
  TlsClient client(port, certs.caFile);
  ASSERT_EQ(client.handshake(), error_code());
  // The body waits for 100 Continue, so the head is looked at on its own.
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(client.read().status, 100);
  ASSERT_TRUE(client.send("ab"));
  EXPECT_EQ(client.read().body, "secure 127.0.0.1:");
  EXPECT_TRUE(headSecure);
  EXPECT_TRUE(headHasPeer);
}

// The lingering close through TLS: after its early answer the server sends close_notify and
// reads and drops the body the client is still sending, so the answer is not lost to a reset.
TEST_F(TlsServerTest, AnEarlyAnswerReachesAClientStillSendingItsBody) {
  HttpServerSettings settings;
  settings.headCheck = [](const HttpRequest&) -> std::optional<Reply> { return Reply{401, "no key", {}, "text/plain"}; };
  start(settings);
  TlsClient client(port, certs.caFile);
  ASSERT_EQ(client.handshake(), error_code());
  ASSERT_TRUE(client.send("POST /store HTTP/1.1\r\nHost: localhost\r\nContent-Length: 900000\r\n\r\n" +
                          std::string(900000, 'b')))
      << "the body is taken though it is never used";
  const testsupport::RawAnswer answer = client.read();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "no key");
  EXPECT_EQ(client.end(), asio::error::eof);
}

TEST_F(TlsServerTest, RefusesOldProtocolsPlainHttpAndGarbageAndServesOthers) {
  start();
  for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    TlsClient old(port, certs.caFile, version);
    const error_code refused = old.handshake();
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(refused.value())), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
        << "the server's protocol_version alert, not the client's own refusal: " << refused.message();
  }
  static const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"plain HTTP", get("/")},
      {"garbage", std::string("\x16\x03\x01\x00\x05hello", 10) + std::string(600, '\xff')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::RawClient raw(port);
    ASSERT_TRUE(raw.send(c.bytes));
    EXPECT_TRUE(raw.closedWithin(10s));
    EXPECT_EQ(raw.read(100ms).status, 0) << "no plain-text answer";
  }
  TlsClient good(port, certs.caFile);
  ASSERT_EQ(good.handshake(), error_code());
  ASSERT_TRUE(good.send(get("/after")));
  EXPECT_EQ(good.read().body, "GET /after ");
  EXPECT_EQ(logAfter(1).size(), 1u) << "failed handshakes are not logged";
}

// As for plain HTTP, the deadline is checked from below, where a loaded machine cannot make
// it early, and from above by a bound far past it.
TEST_F(TlsServerTest, HandshakesAndHeadsAreHeldToTheHeaderDeadline) {
  HttpServerSettings settings;
  settings.headerTimeout = 1s;
  start(settings);
  constexpr auto kFarPast = 10s;

  const auto began = std::chrono::steady_clock::now();
  testsupport::RawClient silent(port);
  // Half a ClientHello: the record announces 512 bytes; one more arrives every 100 ms.
  testsupport::RawClient trickle(port);
  ASSERT_TRUE(trickle.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    trickle.send("r");
    closed = trickle.closedWithin(100ms);
  }
  EXPECT_TRUE(closed) << "the trickled handshake was never cut";
  EXPECT_TRUE(silent.closedWithin(kFarPast));
  EXPECT_GE(std::chrono::steady_clock::now() - began, settings.headerTimeout);

  // After the handshake, a head that stops coming gets its 408 through TLS.
  TlsClient halfHead(port, certs.caFile);
  ASSERT_EQ(halfHead.handshake(), error_code());
  ASSERT_TRUE(halfHead.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n"));
  EXPECT_EQ(halfHead.read(kFarPast).status, 408);
  EXPECT_NE(halfHead.end(kFarPast), asio::error::would_block);
}

TEST_F(TlsServerTest, ConnectionsBeyondTheCapAreClosedBeforeAnyHandshake) {
  HttpServerSettings settings;
  settings.maxConnections = 2;
  start(settings);
  std::vector<std::unique_ptr<TlsClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<TlsClient>(port, certs.caFile));
    ASSERT_EQ(open.back()->handshake(), error_code());
    ASSERT_TRUE(open.back()->send(get("/c")));
    ASSERT_EQ(open.back()->read().status, 200);
  }
  TlsClient extra(port, certs.caFile);
  EXPECT_NE(extra.handshake(), error_code());
  EXPECT_EQ(openConnections(*server.server), 2);
}

TEST_F(TlsServerTest, StreamsWhileTheClientSends) {
  std::promise<std::shared_ptr<ReplyStream>> opened;
  start({}, [&opened](const HttpRequest&) {
    Reply reply{200, "first\n", {}, "text/event-stream"};
    reply.stream = [&opened](std::shared_ptr<ReplyStream> stream) { opened.set_value(std::move(stream)); };
    return reply;
  });
  TlsClient client(port, certs.caFile);
  ASSERT_EQ(client.handshake(), error_code());
  ASSERT_TRUE(client.send(get("/stream")));
  const std::shared_ptr<ReplyStream> stream = opened.get_future().get();
  // What the client sends meanwhile is read (and dropped) while the stream is written.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client.send(std::string(5000, 'c')));
    EXPECT_TRUE(stream->write("part " + std::to_string(i) + "\n"));
  }
  stream->write(std::string(100000, 's') + "\n");
  stream->close();
  const testsupport::RawAnswer answer = client.read();
  EXPECT_EQ(answer.status, 200);
  std::string expected = "first\n";
  for (int i = 0; i < 20; ++i) expected += "part " + std::to_string(i) + "\n";
  expected += std::string(100000, 's') + "\n";
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(client.end(), asio::error::eof);
}

// A body of chunks decoded; empty when it does not end with its last chunk.
std::string unchunked(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) return {};
    const std::size_t size = std::stoul(std::string(body.substr(0, lineEnd)), nullptr, 16);
    body.remove_prefix(lineEnd + 2);
    if (size == 0) return body == "\r\n" ? out : std::string();
    if (body.size() < size + 2) return {};
    out += body.substr(0, size);
    body.remove_prefix(size + 2);
  }
}

// A long answer made in parts goes over TLS in chunks (to HTTP/1.0, up to the close), whole.
TEST_F(TlsServerTest, LongAnswersMadeInPartsGoInChunks) {
  class InParts : public BodyProducer {
   public:
    bool next(std::string& out) override {
      out += std::string(50000, static_cast<char>('a' + made_));
      return ++made_ < 10;
    }

   private:
    int made_ = 0;
  };
  start({}, [](const HttpRequest&) {
    Reply reply{200, "[", {}, "text/plain"};
    reply.producer = std::make_shared<InParts>();
    return reply;
  });
  std::string expected = "[";
  for (int i = 0; i < 10; ++i) expected += std::string(50000, static_cast<char>('a' + i));
  for (const bool http10 : {false, true}) {
    SCOPED_TRACE(http10 ? "HTTP/1.0" : "HTTP/1.1");
    TlsClient client(port, certs.caFile);
    ASSERT_EQ(client.handshake(), error_code());
    ASSERT_TRUE(client.send(http10 ? "GET /long HTTP/1.0\r\nHost: x\r\n\r\n"
                                   : "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const testsupport::RawAnswer answer = client.read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Transfer-Encoding"), http10 ? "" : "chunked");
    EXPECT_EQ(answer.header("Content-Length"), "");
    EXPECT_TRUE((http10 ? answer.body : unchunked(answer.body)) == expected);
    EXPECT_EQ(client.end(), asio::error::eof) << "closed with close_notify";
  }
}

}  // namespace
}  // namespace service
