// Tests of the HTTP server over real sockets on 127.0.0.1: limits, framing, pipelining,
// timeouts, the connection cap, gzip, logging and a clean stop.
#include "service/http/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/http/loopback_server.h"
#include "tests/support/raw_client.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testsupport::RawAnswer;
using testsupport::RawClient;

// Answers every request with its method, path and body, as JSON-ish text; "/slow" first
// waits 500 ms, a chance for a wrong server to answer the requests behind it first (nothing
// waits for it to happen).
Reply echo(const HttpRequest& request) {
  if (request.path == "/slow") std::this_thread::sleep_for(500ms);
  return Reply{200, request.method + " " + request.path + " " + request.body, {}, "text/plain"};
}

// Holds a handler until the test opens it, and tells the test when the handler is waiting.
class Gate {
 public:
  // In the handler: says it has come, then waits until opened.
  void pass() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // In the test: whether a handler came within `timeout`.
  bool waitForArrival(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Refusals as the service's layers above write them: a JSON error body the test can read.
Reply jsonRefusal(int status, std::string_view message, std::string_view) {
  return Reply{status, nlohmann::ordered_json{{"success", false}, {"error", std::string(message)}}.dump(), {}};
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerSettings settings = {}, RequestHandler handler = echo) {
    if (!settings.refusal) settings.refusal = jsonRefusal;
    port = serveOnLoopback(server, std::move(handler), log.sink(), settings);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    gate.open();    // a test that failed early leaves no handler waiting
    server.stop();  // before the log lines go away
  }

  // The log lines, once at least `count` have been written (or 5 s have passed).
  std::vector<std::string> logAfter(std::size_t count) { return log.after(count); }

  Gate gate;  // before the server, which handlers that pass it run on
  LogRecorder log;  // before the server, which writes to it until it stops
  LoopbackServer server;
  int port = 0;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST_F(HttpServerTest, RefusesAtOnceWithJsonAndCloses) {
  start();
  std::string manyLines;
  for (int i = 0; i < 101; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
  static const struct {
    const char* name;
    std::string request;
    int status;
  } kCases[] = {
      {"101 header lines", get("/", manyLines), 431},
      {"64 KiB of headers", get("/", "X: " + std::string(70000, 'a') + "\r\n"), 431},
      {"request line over 8 KiB", get("/" + std::string(9000, 'a')), 414},
      // Only the head is sent: the answer may not wait for the declared terabyte.
      {"declared body of 10^12 bytes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n", 413},
      {"chunked body past 1 MiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, 'a') +
           "\r\n80000\r\n" + std::string(0x80000, 'a') + "\r\n1\r\n",
       413},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"two lengths in one field", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!", 400},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"malformed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 501},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    const RawAnswer answer = client.read(3s);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body.rfind(R"({"success":false,"error":")", 0), 0u) << answer.body;
    EXPECT_TRUE(client.closedWithin(3s)) << "the connection is closed after the answer";
  }
  // The server still serves.
  RawClient after(port);
  ASSERT_TRUE(after.send(get("/ok")));
  EXPECT_EQ(after.read().body, "GET /ok ");
}

TEST_F(HttpServerTest, BodyOverTheLimitGets413AndTheNextClientIsServed) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
  client.send(std::string(1048577, ' '));  // may fail once the server has closed
  const RawAnswer refused = client.read();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"request body is larger than 1 MiB"})");

  const RawAnswer exact = testsupport::exchange(port, "POST", "/big", {}, std::string(1048576, 'b'));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), std::string("POST /big ").size() + 1048576);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnce) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/slow") + "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                          "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"));
  EXPECT_EQ(client.read().body, "GET /slow ");
  EXPECT_EQ(client.read().body, "POST /two abc");
  EXPECT_EQ(client.read().body, "POST /three xy");
  EXPECT_EQ(client.read(300ms).status, 0) << "no answer twice";
  ASSERT_TRUE(client.send(get("/four")));
  EXPECT_EQ(client.read().body, "GET /four ");
}

TEST_F(HttpServerTest, ExpectContinue) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(client.read().status, 100);
  ASSERT_TRUE(client.send("data"));
  const RawAnswer answer = client.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "POST /e data");

  RawClient tooLarge(port);
  ASSERT_TRUE(tooLarge.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n"));
  EXPECT_EQ(tooLarge.read().status, 413) << "no 100 for a body that will be refused";

  RawClient unknown(port);
  ASSERT_TRUE(unknown.send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: coffee\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(unknown.read().status, 417);
}

TEST_F(HttpServerTest, KeepAliveHttp10AndConnectionClose) {
  start();
  RawClient kept(port);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(kept.send(get("/k" + std::to_string(i))));
    const RawAnswer answer = kept.read();
    ASSERT_EQ(answer.body, "GET /k" + std::to_string(i) + " ");
    EXPECT_EQ(answer.header("Connection"), "");
  }

  RawClient old(port);
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  const RawAnswer oldAnswer = old.read();
  EXPECT_EQ(oldAnswer.status, 200);
  EXPECT_EQ(oldAnswer.header("Connection"), "close");
  EXPECT_TRUE(old.closedWithin(3s));

  RawClient oldKept(port);
  ASSERT_TRUE(oldKept.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(oldKept.read().header("Connection"), "keep-alive");
  ASSERT_TRUE(oldKept.send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(oldKept.read().body, "GET /again ");

  RawClient closing(port);
  ASSERT_TRUE(closing.send(get("/bye", "Connection: close\r\n") + get("/never")));
  const RawAnswer bye = closing.read();
  EXPECT_EQ(bye.body, "GET /bye ");
  EXPECT_EQ(bye.header("Connection"), "close");
  EXPECT_TRUE(closing.closedWithin(3s));
  EXPECT_EQ(closing.read(100ms).status, 0) << "nothing after a close was asked";
}

// A handler may answer later, from any thread, without a thread of the server waiting: the
// first answer given goes out, a second is dropped, and a taker let go without an answer is a
// 500; the connection goes on serving either way.
TEST_F(HttpServerTest, AnswersGivenLaterFromAnotherThread) {
  std::mutex mutex;
  std::promise<std::shared_ptr<LaterReply>> held;
  start({}, [&](const HttpRequest& request) {
    Reply reply;
    if (request.path == "/later") {
      reply.later = [&](std::shared_ptr<LaterReply> taker) {
        std::lock_guard lock(mutex);
        held.set_value(std::move(taker));
      };
    } else if (request.path == "/dropped") {
      reply.later = [](std::shared_ptr<LaterReply>) {};
    } else {
      reply = echo(request);
    }
    return reply;
  });
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/later")));
  std::shared_ptr<LaterReply> taker = held.get_future().get();  // the handler has returned
  EXPECT_EQ(client.read(100ms).status, 0) << "nothing is sent before the answer is given";
  std::thread giver([&] { taker->send(Reply{201, "given later", {}, "text/plain"}); });
  giver.join();
  const RawAnswer later = client.read();
  EXPECT_EQ(later.status, 201);
  EXPECT_EQ(later.body, "given later");
  taker->send(Reply{202, "twice", {}, "text/plain"});
  taker.reset();
  ASSERT_TRUE(client.send(get("/dropped")));
  const RawAnswer dropped = client.read();
  EXPECT_EQ(dropped.status, 500);
  EXPECT_NE(dropped.body.find("internal error"), std::string::npos);
  ASSERT_TRUE(client.send(get("/after")));
  EXPECT_EQ(client.read().body, "GET /after ") << "the second answer was dropped; the connection goes on";
}

// A stop lets an answer still to be given later go out, then closes.
TEST_F(HttpServerTest, AStopWaitsForAnAnswerGivenLater) {
  std::promise<std::shared_ptr<LaterReply>> held;
  start({}, [&](const HttpRequest&) {
    Reply reply;
    reply.later = [&](std::shared_ptr<LaterReply> taker) { held.set_value(std::move(taker)); };
    return reply;
  });
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/later")));
  std::shared_ptr<LaterReply> taker = held.get_future().get();
  stopHttpServer(*server.server);
  std::thread giver([taker = std::move(taker)]() mutable {
    taker->send(Reply{200, "given after the stop", {}, "text/plain"});
    taker.reset();
  });
  const RawAnswer answer = client.read();
  EXPECT_EQ(answer.body, "given after the stop");
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_TRUE(client.closedWithin(3s));
  giver.join();
  server.stop();
}

// Requests runsOnIoThread names are handled on the I/O thread itself (where that test runs),
// the others on a worker; an answer given there at once or later goes out alike.
TEST_F(HttpServerTest, RunsNamedRequestsOnTheIoThread) {
  std::mutex mutex;
  std::thread::id ioThread;
  std::vector<std::pair<std::string, bool>> ran;  // path, on the I/O thread
  HttpServerSettings settings;
  settings.runsOnIoThread = [&](const HttpRequest& request) {
    std::lock_guard lock(mutex);
    ioThread = std::this_thread::get_id();
    return request.path.rfind("/here", 0) == 0;
  };
  start(settings, [&](const HttpRequest& request) {
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(request.path, std::this_thread::get_id() == ioThread);
    }
    Reply reply = echo(request);
    if (request.path == "/here/later") {
      reply.later = [](std::shared_ptr<LaterReply> taker) { taker->send(Reply{200, "later", {}, "text/plain"}); };
    }
    return reply;
  });
  RawClient client(port);
  for (const char* path : {"/here", "/pool", "/here/later"}) ASSERT_TRUE(client.send(get(path)));
  EXPECT_EQ(client.read().body, "GET /here ");
  EXPECT_EQ(client.read().body, "GET /pool ");
  EXPECT_EQ(client.read().body, "later");
  std::lock_guard lock(mutex);
  const std::vector<std::pair<std::string, bool>> expected{{"/here", true}, {"/pool", false}, {"/here/later", true}};
  EXPECT_EQ(ran, expected);
}

TEST_F(HttpServerTest, GzipOnlyWhenOfferedAndWorthIt) {
  const std::string large = R"({"success":true,"memories":[)" + std::string(kGzipMinBytes, 'x') + "]}";
  start({}, [&](const HttpRequest& request) {
    return Reply{200, request.path == "/small" ? std::string(R"({"success":true,"id":12})") : large, {}};
  });
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/m", "Accept-Encoding: gzip, deflate\r\n")));
  const RawAnswer zipped = client.read();
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  EXPECT_EQ(testsupport::gunzip(zipped.body), large);
  ASSERT_TRUE(client.send(get("/m")));
  const RawAnswer plain = client.read();
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, large);
  ASSERT_TRUE(client.send(get("/small", "Accept-Encoding: gzip\r\n")));
  const RawAnswer small = client.read();
  EXPECT_EQ(small.header("Content-Encoding"), "") << "too short to gain from it";
  EXPECT_EQ(small.body, R"({"success":true,"id":12})");
}

TEST_F(HttpServerTest, LogsMethodPathAndStatusOnly) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/memories?project=hidden-value", "Authorization: Bearer secret-key\r\n")));
  EXPECT_EQ(client.read().status, 200);
  ASSERT_TRUE(client.send("POST /tools/call HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nhidden-body!"));
  EXPECT_EQ(client.read().status, 200);
  ASSERT_TRUE(client.send(get("/x", "X: " + std::string(70000, 'a') + "\r\n")));
  EXPECT_EQ(client.read().status, 431);
  const auto lines = logAfter(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " GET /memories 200");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " POST /tools/call 200");
  EXPECT_EQ(lines[2].substr(lines[2].find(' ')), " GET /x 431");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hidden"), std::string::npos);
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

// Each deadline is checked from below, where a loaded machine cannot make it early, and from
// above by a bound far past it: a server that never cuts fails, one that is slow to do so passes.
TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  HttpServerSettings settings;
  settings.headerTimeout = 1s;
  settings.idleTimeout = 2s;
  settings.bodyTimeout = 1s;
  start(settings);
  constexpr auto kFarPast = 10s;

  // One byte every 100 ms, never a whole head: cut at 1 s from the accept, though bytes
  // keep coming.
  const auto began = std::chrono::steady_clock::now();
  RawClient trickle(port);
  const std::string head = get("/slow-client", "X-Pad: " + std::string(100, 'p') + "\r\n");
  bool closed = false;
  for (std::size_t i = 0; i < head.size() - 2 && !closed; ++i) {
    trickle.send(head.substr(i, 1));
    closed = trickle.closedWithin(100ms);
  }
  EXPECT_TRUE(closed) << "the trickle was never cut";
  EXPECT_GE(std::chrono::steady_clock::now() - began, settings.headerTimeout);

  // A connection that never sends is closed after the header time too.
  RawClient silent(port);
  EXPECT_TRUE(silent.closedWithin(kFarPast));

  // A body that stops coming.
  RawClient halfBody(port);
  const auto bodyBegan = std::chrono::steady_clock::now();
  ASSERT_TRUE(halfBody.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  EXPECT_EQ(halfBody.read(kFarPast).status, 408);
  EXPECT_GE(std::chrono::steady_clock::now() - bodyBegan, settings.bodyTimeout);
  EXPECT_TRUE(halfBody.closedWithin(kFarPast));

  // Idle after an answer: kept for the idle time (longer than the header time), then closed.
  RawClient idle(port);
  const auto idleBegan = std::chrono::steady_clock::now();  // before the answer: the idle time starts after it
  ASSERT_TRUE(idle.send(get("/once")));
  EXPECT_EQ(idle.read().status, 200);
  EXPECT_TRUE(idle.closedWithin(kFarPast));
  EXPECT_GE(std::chrono::steady_clock::now() - idleBegan, settings.idleTimeout)
      << "an idle connection outlives the header time";
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosed) {
  HttpServerSettings settings;
  settings.maxConnections = 3;
  start(settings);
  std::vector<RawClient> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back(port);
    ASSERT_TRUE(open.back().send(get("/c")));
    ASSERT_EQ(open.back().read().status, 200);
  }
  RawClient extra(port);
  EXPECT_TRUE(extra.closedWithin(10s));
  EXPECT_EQ(openConnections(*server.server), 3);
  open.pop_back();
  // The server counts the closed connection out once its I/O thread has seen the close.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openConnections(*server.server) > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(openConnections(*server.server), 2);
  RawClient next(port);
  ASSERT_TRUE(next.send(get("/next")));
  EXPECT_EQ(next.read().status, 200);
}

// Large bodies that have spent the budget leave the reserve to small requests: a connection
// whose declared body is large takes only a little of it, so a GET is still answered while
// hundreds of them wait with their bodies half sent.
TEST_F(HttpServerTest, SmallRequestsGetThroughWhileLargeBodiesHoldTheBudget) {
  raiseOpenFileLimit();
  HttpServerSettings settings;
  settings.bufferBudgetBytes = 1 << 20;  // spent by a few bodies; the reserve beyond it is 16 MiB
  start(settings);
  constexpr int kHolders = 300;
  const std::string head = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  std::vector<RawClient> holders;
  holders.reserve(kHolders);
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back(port);
    ASSERT_TRUE(holders.back().send(head + std::string(60000, 'b')));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openConnections(*server.server) < kHolders && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(openConnections(*server.server), kHolders);
  RawClient small(port);
  ASSERT_TRUE(small.send(get("/small")));
  EXPECT_EQ(small.read(10s).body, "GET /small ");
}

TEST_F(HttpServerTest, AHeadCheckAnswersBeforeTheBodyIsRead) {
  HttpServerSettings settings;
  settings.headCheck = [](const HttpRequest& head) -> std::optional<Reply> {
    const std::string* key = findHeader(head, "X-Key");
    if (key != nullptr && *key == "k") return std::nullopt;
    return Reply{401, "no key", {}, "text/plain"};
  };
  start(settings);
  // The body is announced and never sent: the answer cannot wait for it.
  RawClient refused(port);
  ASSERT_TRUE(refused.send("POST /store HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n"));
  const RawAnswer answer = refused.read(3s);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "no key");
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_TRUE(refused.closedWithin(3s));

  RawClient keyed(port);
  ASSERT_TRUE(keyed.send("POST /store HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(keyed.read(300ms).status, 0) << "with the key the body is waited for";
  ASSERT_TRUE(keyed.send("data"));
  EXPECT_EQ(keyed.read().body, "POST /store data");
}

TEST_F(HttpServerTest, WritesWaitingDoNotHoldTheThreadsOfReads) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServerSettings settings;
  settings.workers = 1;
  settings.isWrite = [](const HttpRequest& request) { return request.method == "POST"; };
  start(settings, [&](const HttpRequest& request) {
    if (request.method == "POST") {
      entered.set_value();
      released.wait();  // a write stuck on a stalled disk
    }
    return echo(request);
  });
  RawClient writer(port);
  ASSERT_TRUE(writer.send("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"));
  entered.get_future().wait();
  RawClient reader(port);
  ASSERT_TRUE(reader.send(get("/r")));
  EXPECT_EQ(reader.read(3s).body, "GET /r ") << "a read is answered while the write waits";
  release.set_value();
  EXPECT_EQ(writer.read().body, "POST /w x");
}

TEST_F(HttpServerTest, ClientsThatDoNotReadTheirAnswersDoNotStallOthers) {
  HttpServerSettings settings;
  settings.bufferBudgetBytes = 4 * 1024 * 1024;
  start(settings, [](const HttpRequest& request) {
    if (request.path == "/big") return Reply{200, std::string(32 * 1024 * 1024, 'x'), {}, "text/plain"};
    return echo(request);
  });
  // Each asks for answers far larger than the budget and socket buffers, and never reads.
  std::vector<RawClient> hoarders;
  for (int i = 0; i < 4; ++i) {
    hoarders.emplace_back(port);
    ASSERT_TRUE(hoarders.back().send(get("/big") + get("/big")));
  }
  RawClient other(port);
  ASSERT_TRUE(other.send(get("/small")));
  EXPECT_EQ(other.read(10s).body, "GET /small ") << "answers not taken are given up while others wait";
}

TEST_F(HttpServerTest, StopsWithinTwoSecondsAndFinishesAnswersInProgress) {
  start({}, [this](const HttpRequest& request) {
    if (request.path == "/busy") gate.pass();
    return echo(request);
  });
  std::vector<RawClient> idle;
  for (int i = 0; i < 50; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().send(get("/i")));
    ASSERT_EQ(idle.back().read().status, 200);
  }
  RawClient partial(port);
  ASSERT_TRUE(partial.send("GET /half HTTP/1.1\r\nHo"));
  RawClient busy(port);
  ASSERT_TRUE(busy.send(get("/busy")));
  ASSERT_TRUE(gate.waitForArrival(10s));

  // The stop closes what has no request in progress while the handler still runs.
  const auto began = std::chrono::steady_clock::now();
  stopHttpServer(*server.server);
  for (auto& client : idle) EXPECT_TRUE(client.closedWithin(10s));
  EXPECT_TRUE(partial.closedWithin(10s));
  gate.open();
  server.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

  const RawAnswer answer = busy.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "GET /busy ");
  EXPECT_EQ(answer.header("Connection"), "close");
  RawClient late(port);
  EXPECT_FALSE(late.connected() && late.send(get("/late")) && late.read(500ms).status != 0);
}

TEST_F(HttpServerTest, StopBeforeServingReturns) {
  HttpServerStart started = startHttpServer({}, echo, nullptr);
  ASSERT_EQ(started.error, "");
  stopHttpServer(*started.server);
  serveHttp(*started.server);  // returns at once
}

// A streamed reply: the head without a length, its body, then what the writer gives, until the
// writer ends it; a writer that would queue more than the backlog is closed instead.
TEST_F(HttpServerTest, StreamsWhatTheWriterGivesUntilItEnds) {
  std::promise<std::shared_ptr<ReplyStream>> opened;
  start({}, [&opened](const HttpRequest&) {
    Reply reply{200, "first\n", {}, "text/event-stream"};
    reply.stream = [&opened](std::shared_ptr<ReplyStream> stream) { opened.set_value(std::move(stream)); };
    return reply;
  });
  RawClient client(port);
  ASSERT_TRUE(client.send(get("/stream", "Accept-Encoding: gzip\r\n")));
  const std::shared_ptr<ReplyStream> stream = opened.get_future().get();
  EXPECT_TRUE(stream->isOpen());
  EXPECT_TRUE(stream->write("second\n"));
  stream->close();
  EXPECT_FALSE(stream->write("too late\n"));
  const RawAnswer answer = client.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), "");
  EXPECT_EQ(answer.header("Content-Encoding"), "") << "a stream is never compressed";
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(answer.body, "first\nsecond\n");
  EXPECT_TRUE(client.closedWithin(5s));

  std::promise<std::shared_ptr<ReplyStream>> again;
  opened = std::move(again);
  RawClient slow(port);
  ASSERT_TRUE(slow.send(get("/stream")));
  const std::shared_ptr<ReplyStream> flooded = opened.get_future().get();
  EXPECT_FALSE(flooded->write(std::string(kStreamBacklogBytes + 1, 'x'))) << "more than the backlog at once";
  EXPECT_FALSE(flooded->isOpen());
  EXPECT_TRUE(slow.closedWithin(5s));
}

// Makes `parts` parts of `bytes` each, the n-th all of the letter 'a' + n % 26; counts its calls
// and whether it is still there, and throws when asked for part `failAt`.
class LetterParts : public BodyProducer {
 public:
  struct Counts {
    std::atomic<int> calls{0};
    std::atomic<int> alive{0};
  };
  LetterParts(int parts, std::size_t bytes, Counts& counts, int failAt = -1)
      : parts_(parts), bytes_(bytes), failAt_(failAt), counts_(counts) {
    ++counts_.alive;
  }
  ~LetterParts() override { --counts_.alive; }
  bool next(std::string& out) override {
    ++counts_.calls;
    if (made_ == failAt_) throw std::runtime_error("the store went away");
    out.append(bytes_, static_cast<char>('a' + made_ % 26));
    return ++made_ < parts_;
  }
  static std::string whole(int parts, std::size_t bytes) {
    std::string out;
    for (int n = 0; n < parts; ++n) out.append(bytes, static_cast<char>('a' + n % 26));
    return out;
  }

 private:
  int parts_;
  std::size_t bytes_;
  int failAt_;
  int made_ = 0;
  Counts& counts_;
};

// An answer made by a producer goes out whole with its length when it ends within
// kAnswerWholeBytes, else in chunks (gzipped as one stream when offered; to HTTP/1.0 up to the
// close; to HEAD its head alone), with the same body either way.
TEST_F(HttpServerTest, LongAnswersGoOutInChunks) {
  LetterParts::Counts counts;
  // "/N/BYTES": N parts of BYTES each, after the body "[".
  start({}, [&counts](const HttpRequest& request) {
    const std::size_t slash = request.path.find('/', 1);
    Reply reply{200, "[", {}, "text/plain"};
    reply.headers.emplace_back("X-Kind", "parts");
    reply.producer = std::make_shared<LetterParts>(std::stoi(request.path.substr(1, slash - 1)),
                                                   std::stoul(request.path.substr(slash + 1)), counts);
    return reply;
  });
  static const struct {
    const char* name;
    int parts;
    std::size_t bytes;
    std::string head;  // the request's line and headers, without the blank line
    const char* length;  // Content-Length expected, "" for none
    bool chunked;
    bool gzipped;
    bool closes;
  } kCases[] = {
      {"short: whole", 3, 1000, "GET /3/1000 HTTP/1.1\r\nHost: x", "3001", false, false, false},
      {"short, gzip: whole, one gzip", 3, 1000, "GET /3/1000 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip", "",
       false, true, false},
      {"as long as an answer made whole", 1, kAnswerWholeBytes - 1,
       "GET /1/" + std::to_string(kAnswerWholeBytes - 1) + " HTTP/1.1\r\nHost: x",
       "262144", false, false, false},
      {"long: chunks", 12, 100 * 1024, "GET /12/102400 HTTP/1.1\r\nHost: x", "", true, false, false},
      {"long, gzip: one gzip in chunks", 12, 100 * 1024, "GET /12/102400 HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip",
       "", true, true, false},
      {"long, one large part", 2, 3 * kAnswerWholeBytes, "GET /2/" + std::to_string(3 * kAnswerWholeBytes) + " HTTP/1.1\r\nHost: x",
       "", true, false, false},
      {"long to HTTP/1.0: up to the close", 12, 100 * 1024, "GET /12/102400 HTTP/1.0\r\nHost: x", "", false, false,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.head + "\r\n\r\n"));
    const RawAnswer answer = client.read(10s);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("X-Kind"), "parts");
    EXPECT_EQ(answer.header("Transfer-Encoding"), c.chunked ? "chunked" : "");
    const bool sized = !c.chunked && !c.closes;
    EXPECT_EQ(answer.header("Content-Length"), c.gzipped && sized ? std::to_string(answer.body.size()) : c.length);
    EXPECT_EQ(answer.header("Content-Encoding"), c.gzipped ? "gzip" : "");
    const std::string expected = "[" + LetterParts::whole(c.parts, c.bytes);
    EXPECT_EQ(c.gzipped ? testsupport::gunzip(answer.body) : answer.body, expected);
    EXPECT_EQ(answer.header("Connection"), c.closes ? "close" : "");
    if (c.closes) {
      EXPECT_TRUE(client.closedWithin(5s));
    } else {
      ASSERT_TRUE(client.send(get("/1/5")));
      EXPECT_EQ(client.read().body, "[aaaaa") << "the connection goes on after the answer";
    }
  }
  RawClient head(port);
  ASSERT_TRUE(head.send("HEAD /12/102400 HTTP/1.1\r\nHost: x\r\n\r\n" + get("/1/5")));
  const RawAnswer headOnly = head.readHead();
  EXPECT_EQ(headOnly.status, 200);
  EXPECT_EQ(headOnly.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.read().body, "[aaaaa") << "HEAD has no body";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (counts.alive > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counts.alive, 0) << "every producer is let go once its answer is sent";
}

// A client that does not read holds up its answer's producer: parts are made only as the socket
// takes them, and the producer goes with the connection.
TEST_F(HttpServerTest, APartIsMadeOnlyOnceTheClientTakesTheOneBefore) {
  static constexpr int kParts = 4000;  // 250 MiB in parts of 64 KiB
  LetterParts::Counts counts;
  start({}, [&counts](const HttpRequest&) {
    Reply reply{200, "", {}, "text/plain"};
    reply.producer = std::make_shared<LetterParts>(kParts, kAnswerPartBytes, counts);
    return reply;
  });
  RawClient stalled(port, 16 * 1024);
  ASSERT_TRUE(stalled.send(get("/never-read")));
  // The parts made settle once the kernel's buffers are full.
  int made = -1;
  for (int i = 0; i < 100 && made != counts.calls; ++i) {
    made = counts.calls;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(made, counts.calls) << "parts are still being made for a client that reads nothing";
  // What the socket buffers take (a few MiB on loopback), and not the answer.
  EXPECT_LT(made, kParts / 10);
  EXPECT_EQ(counts.alive, 1);
  stalled.close();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counts.alive > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counts.alive, 0) << "the producer goes with the connection";
  EXPECT_LT(counts.calls, kParts / 10);
}

// A producer that fails before anything is sent gives a 500; one that fails later breaks the
// answer off: the body ends before its last chunk, and the connection closes.
TEST_F(HttpServerTest, AProducerThatFailsBreaksItsAnswerOff) {
  LetterParts::Counts counts;
  start({}, [&counts](const HttpRequest& request) {
    Reply reply{200, "", {}, "text/plain"};
    reply.producer = std::make_shared<LetterParts>(20, 100 * 1024, counts, request.path == "/early" ? 0 : 8);
    return reply;
  });
  RawClient early(port);
  ASSERT_TRUE(early.send(get("/early")));
  const RawAnswer refused = early.read();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind(R"({"success":false,"error":")", 0), 0u) << refused.body;

  RawClient late(port);
  ASSERT_TRUE(late.send(get("/late")));
  EXPECT_EQ(late.read(5s).status, 0) << "no whole answer";
  EXPECT_TRUE(late.closedWithin(5s));
  RawClient after(port);
  ASSERT_TRUE(after.send(get("/early")));
  EXPECT_EQ(after.read().status, 500) << "the server goes on";
}

TEST_F(HttpServerTest, ReportsAnAddressInUse) {
  start();
  HttpServerSettings settings;
  settings.port = port;
  const HttpServerStart second = startHttpServer(settings, echo, nullptr);
  EXPECT_EQ(second.server, nullptr);
  EXPECT_NE(second.error, "");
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
