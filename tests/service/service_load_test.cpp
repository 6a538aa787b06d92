// The built service under many connections at once: idle and trickling connections do not
// slow a working client, hostile senders and clients that never read their answers do not grow
// its memory, and a stop is quick.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "service/core/limits.h"
#include "service/http/server.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"

// Under AddressSanitizer the service's memory is the sanitizer's: shadow and quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawClient;

constexpr const char* kBinary = TOLV_MEMORY_SERVICE_BINARY;

std::string rememberRequest(int n) {
  const std::string body = nlohmann::json{{"server", "dunmere-agent"},
                                          {"tool", "tolv_remember"},
                                          {"arguments",
                                           {{"content", "Load note " + std::to_string(n) + "\n\nKept under load."},
                                            {"type", "observation"},
                                            {"tags", {"source:memory"}},
                                            {"confidence", 0.8}}}}
                               .dump();
  return "POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A figure from /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long statusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

class ServiceLoad : public ::testing::Test {
 protected:
  void SetUp() override { raiseOpenFileLimit(); }

  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--db", dir.path() + "/memories.db", "--no-key"};
    args.insert(args.end(), extra.begin(), extra.end());
    service = std::make_unique<testsupport::Child>(kBinary, args);
    port = testsupport::listeningPort(service->readLine());
    ASSERT_GT(port, 0);
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Child> service;
  int port = 0;
};

// 1,000 idle keep-alive connections and 200 that send their headers one byte a second, all at
// once; meanwhile a new client stores memories one after another. Every call is answered (the
// latencies are printed; bench/http_load.py measures them at full scale), the trickling
// connections are cut at the header time and the idle ones stay.
TEST_F(ServiceLoad, IdleAndTricklingConnectionsDoNotStallAClient) {
  constexpr int kIdle = 1000;
  constexpr int kTrickling = 200;
  constexpr auto kHeaderTimeout = 4s;
  constexpr auto kRun = 6s;
  start({"--header-timeout", "4"});

  std::vector<RawClient> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().send("GET /api/v1/mcp/memories?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (auto& client : idle) ASSERT_EQ(client.read(10s).status, 200);

  std::vector<RawClient> trickling;
  trickling.reserve(kTrickling);
  for (int i = 0; i < kTrickling; ++i) trickling.emplace_back(port);
  const std::string slowHead =
      "POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n";
  std::atomic<bool> done{false};
  const auto began = Clock::now();
  std::thread trickler([&] {
    for (std::size_t at = 0; !done && at < slowHead.size(); ++at) {
      for (auto& client : trickling) client.send(slowHead.substr(at, 1));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  RawClient worker(port);
  std::vector<double> latenciesMs;
  int answered = 0;
  int failed = 0;
  for (int n = 0; Clock::now() - began < kRun && failed == 0; ++n) {
    const auto sent = Clock::now();
    const testsupport::RawAnswer answer = worker.send(rememberRequest(n)) ? worker.read(10s) : testsupport::RawAnswer{};
    latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    EXPECT_EQ(answer.status, 200) << answer.body;
    answer.status == 200 ? ++answered : ++failed;
  }
  done = true;
  trickler.join();
  ASSERT_EQ(failed, 0);

  const double p50 = percentile(latenciesMs, 0.5);
  const double p99 = percentile(latenciesMs, 0.99);
  std::printf("remember under %d idle + %d trickling connections: %d calls, p50 %.2f ms, p99 %.2f ms\n", kIdle,
              kTrickling, answered, p50, p99);
  RecordProperty("remember_p99_ms", std::to_string(p99));
  EXPECT_GT(answered, 10);
  // A stall of the old kind (a thread tied to each connection) shows as seconds.
  EXPECT_LT(p99, 1000.0);

  // Cut at the header time, counted from their first byte.
  const auto cutBy = began + kHeaderTimeout + 3s;
  for (auto& client : trickling) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cutBy - Clock::now());
    EXPECT_TRUE(client.closedWithin(std::max(left, std::chrono::milliseconds(0))));
  }
  // The idle ones are still served.
  for (int i = 0; i < kIdle; i += 97) {
    ASSERT_TRUE(idle[static_cast<std::size_t>(i)].send("GET /api/v1/mcp/memories?limit=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(idle[static_cast<std::size_t>(i)].read().status, 200);
  }
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

// Header floods, endless lines, bodies held just under the limit and a declared terabyte, from
// hundreds of connections at once: the resident memory of the service stays under 200 MB.
TEST_F(ServiceLoad, MemoryStaysBoundedUnderFloods) {
  start({});
  const pid_t pid = service->pid();
  std::atomic<bool> done{false};
  std::vector<std::thread> attackers;

  // Endless header lines, as fast as the socket takes them; a new connection after each 431.
  for (int t = 0; t < 8; ++t) {
    attackers.emplace_back([&] {
      std::string lines;
      for (int i = 0; i < 2000; ++i) lines += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
      while (!done) {
        RawClient client(port);
        client.send("GET /api/v1/mcp/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        for (int i = 0; i < 20 && !done && client.send(lines); ++i) {
        }
      }
    });
  }
  // One endless header line.
  for (int t = 0; t < 4; ++t) {
    attackers.emplace_back([&] {
      const std::string run(65536, 'a');
      while (!done) {
        RawClient client(port);
        client.send("GET /api/v1/mcp/memories HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ");
        for (int i = 0; i < 50 && !done && client.send(run); ++i) {
        }
      }
    });
  }
  // A declared terabyte, streamed.
  for (int t = 0; t < 4; ++t) {
    attackers.emplace_back([&] {
      const std::string run(1 << 20, 'b');
      while (!done) {
        RawClient client(port);
        client.send("POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n");
        for (int i = 0; i < 20 && !done && client.send(run); ++i) {
        }
      }
    });
  }
  // 400 connections that each send all but the last byte of a 1 MiB body, then wait.
  std::vector<RawClient> holders;
  holders.reserve(400);
  const std::string almost(1048575, 'c');
  for (int i = 0; i < 400; ++i) {
    holders.emplace_back(port);
    RawClient& client = holders.back();
    client.send("POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n");
    // The server may stop reading once its budget is spent; the rest waits in the socket.
    const int fd = client.fd();
    std::size_t sent = 0;
    while (sent < almost.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5) <= 0) break;
      const ssize_t n = ::send(fd, almost.data() + sent, almost.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  long peakKib = 0;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    peakKib = std::max(peakKib, statusKib(pid, "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  for (auto& attacker : attackers) attacker.join();
  const long hwmKib = statusKib(pid, "VmHWM");
  std::printf("resident memory under floods: sampled peak %ld KiB, high-water mark %ld KiB\n", peakKib, hwmKib);
  EXPECT_GT(peakKib, 0);
  if (!kSanitized) {
    EXPECT_LT(peakKib, 200 * 1024);
    EXPECT_LT(hwmKib, 200 * 1024);
  }

  // Once the holders are gone the service answers as before.
  holders.clear();
  const testsupport::RawAnswer answer = testsupport::exchange(port, "GET", "/api/v1/mcp/memories");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

// Some 10 MB of memories: `count` of about `bytes` each, distinct, of words that gzip shrinks
// about threefold, stored through the import in bodies under the 1 MiB limit.
void storeLargeMemories(int port, int count, std::size_t bytes) {
  static const char* const kWords[] = {"cache", "deploy", "index", "schema", "retry", "token", "queue",
                                       "shard", "build", "merge", "trace", "lock",   "batch", "quota"};
  std::mt19937 random(7);
  std::string body;
  const auto flush = [&] {
    if (body.empty()) return;
    const testsupport::RawAnswer answer =
        testsupport::exchange(port, "POST", "/api/v1/mcp/import", {"Content-Type: application/x-ndjson"}, body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    body.clear();
  };
  for (int n = 0; n < count; ++n) {
    std::string content = "Large note " + std::to_string(n) + "\n\n";
    while (content.size() < bytes) {
      content += kWords[random() % std::size(kWords)];
      content += random() % 9 == 0 ? ".\n" : " ";
    }
    const std::string line = nlohmann::json{{"server", "dunmere-agent"},
                                            {"type", "observation"},
                                            {"project", "large"},
                                            {"tags", {"source:memory"}},
                                            {"confidence", 0.8},
                                            {"content", content}}
                                 .dump() +
                             "\n";
    if (body.size() + line.size() > 1000 * 1000) flush();
    body += line;
  }
  flush();
}

// 64 clients ask for answers of about 10 MB each (the listing at its 8 MiB bound, the whole
// export, half of them gzipped) and never read them: the service makes each answer only as its
// client takes it, so the memory it holds stays within the buffer budget and a margin, another
// client is answered at once meanwhile, and the memory is given back once the 64 are gone.
TEST_F(ServiceLoad, AnswersNobodyReadsHoldLittleMemory) {
  start({});
  const pid_t pid = service->pid();
  constexpr int kMemories = 400;
  storeLargeMemories(port, kMemories, 25 * 1024);
  // Each kind of answer read once whole: the store's file is in memory as it will be below.
  const testsupport::RawAnswer listing = testsupport::exchange(port, "GET", "/api/v1/mcp/memories?limit=1000");
  ASSERT_EQ(listing.status, 200);
  EXPECT_GT(listing.body.size(), 8u << 20);
  EXPECT_TRUE(nlohmann::json::parse(listing.body).contains("next_before_id"));
  const testsupport::RawAnswer exported = testsupport::exchange(port, "GET", "/api/v1/mcp/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), kMemories);
  // And many at once, so that every connection of the store has read and cached what it will.
  std::vector<std::thread> warmers;
  for (int i = 0; i < 16; ++i) {
    warmers.emplace_back([this, i] {
      testsupport::exchange(port, "GET", i % 2 == 0 ? "/api/v1/mcp/memories?limit=1000" : "/api/v1/mcp/export");
    });
  }
  for (auto& warmer : warmers) warmer.join();
  std::this_thread::sleep_for(1500ms);  // and the memory of their answers given back
  const long beforeKib = statusKib(pid, "VmRSS");
  const long beforeAnonKib = statusKib(pid, "RssAnon");

  constexpr int kHoarders = 64;
  std::vector<RawClient> hoarders;
  hoarders.reserve(kHoarders);
  for (int i = 0; i < kHoarders; ++i) {
    hoarders.emplace_back(port, 16 * 1024);
    const std::string target = i % 2 == 0 ? "/api/v1/mcp/memories?limit=1000" : "/api/v1/mcp/export";
    const std::string gzip = i % 4 < 2 ? "Accept-Encoding: gzip\r\n" : "";
    ASSERT_TRUE(hoarders.back().send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + gzip + "\r\n"));
  }
  // A call sent with them waits for the handlers of those before it (each listing reads its
  // 8 MiB once to count them), then is answered.
  RawClient other(port);
  const std::string smallListing = "GET /api/v1/mcp/memories?limit=3&chars=40 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto burstSent = Clock::now();
  ASSERT_TRUE(other.send(smallListing));
  ASSERT_EQ(other.read(30s).status, 200);
  const double burstMs = std::chrono::duration<double, std::milli>(Clock::now() - burstSent).count();
  // Once every one of the 64 has the start of its answer waiting in its socket, the answers
  // are made and held (as far as the clients took them); then another client's calls must be
  // answered promptly (a bound of liveness, far above what they take).
  for (auto& hoarder : hoarders) {
    pollfd p{hoarder.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "an answer did not start";
  }
  constexpr auto kPrompt = 2s;
  long peakKib = 0;
  long peakAnonKib = 0;
  double slowestMs = 0;
  long stored = 0;
  const auto sample = [&] {
    peakKib = std::max(peakKib, statusKib(pid, "VmRSS"));
    peakAnonKib = std::max(peakAnonKib, statusKib(pid, "RssAnon"));
  };
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      sample();
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto until = Clock::now() + 4s;
  for (int n = 0; Clock::now() < until; ++n) {
    const auto sent = Clock::now();
    const std::string request = n % 2 == 0 ? smallListing : rememberRequest(n);
    ASSERT_TRUE(other.send(request));
    const testsupport::RawAnswer answer = other.read(10s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    slowestMs = std::max(slowestMs, ms);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) break;
    if (n % 2 == 1) ++stored;
    std::this_thread::sleep_for(50ms);
  }
  sampling = false;
  sampler.join();
  sample();
  hoarders.clear();
  // Given back once the service has seen them go.
  long afterAnonKib = statusKib(pid, "RssAnon");
  for (const auto giveUp = Clock::now() + 10s; afterAnonKib > beforeAnonKib + 16 * 1024 && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(100ms);
    afterAnonKib = statusKib(pid, "RssAnon");
  }
  const long afterKib = statusKib(pid, "VmRSS");
  std::printf("64 answers of ~10 MB not read: resident %ld KiB before, peak %ld KiB, %ld KiB after they closed; "
              "anonymous %ld KiB before, peak %ld KiB, %ld KiB after; another call sent with them %.1f ms, "
              "the slowest while they hold their answers %.1f ms\n",
              beforeKib, peakKib, afterKib, beforeAnonKib, peakAnonKib, afterAnonKib, burstMs, slowestMs);
  RecordProperty("unread_answers_peak_anonymous_kib", std::to_string(peakAnonKib));
  const double promptMs = std::chrono::duration<double, std::milli>(kPrompt).count();
  EXPECT_LT(slowestMs, promptMs) << "another client waited";
  EXPECT_LT(burstMs, 5 * promptMs) << "a call sent with them waited for more than their handlers";
  // What answers hold is anonymous memory (the heap): the resident figure also counts the
  // database's file once for each store connection that has read it through its memory map,
  // pages the kernel shares with its cache and may drop.
  if (!kSanitized) {
    const long ceilingKib = static_cast<long>((limits::kBufferBudget.bytes() + 100 * 1024 * 1024) / 1024);
    EXPECT_LT(peakAnonKib, ceilingKib);
    EXPECT_LT(afterAnonKib, beforeAnonKib + 16 * 1024) << "not given back";
  }
  // The answers come whole to a client that reads them: the export as before, and the memories
  // the other client stored meanwhile after it.
  const testsupport::RawAnswer again = testsupport::exchange(port, "GET", "/api/v1/mcp/export", {"Accept-Encoding: gzip"});
  ASSERT_EQ(again.status, 200);
  const std::string unzipped = testsupport::gunzip(again.body);
  EXPECT_EQ(std::count(unzipped.begin(), unzipped.end(), '\n'), kMemories + stored);
  EXPECT_TRUE(unzipped.compare(0, exported.body.size(), exported.body) == 0);
  EXPECT_EQ(service->stop(SIGTERM), 0);
}

TEST_F(ServiceLoad, StopsWithinTwoSecondsWithIdleConnectionsOpen) {
  start({});
  std::vector<RawClient> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().send("GET /api/v1/mcp/memories HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(idle.back().read().status, 200);
  }
  std::vector<RawClient> halfway;
  for (int i = 0; i < 50; ++i) {
    halfway.emplace_back(port);
    halfway.back().send("POST /api/v1/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  }
  const auto began = Clock::now();
  EXPECT_EQ(service->stop(SIGTERM), 0);
  EXPECT_LT(Clock::now() - began, 2s);
  const std::string err = service->errors();
  EXPECT_NE(err.find("stopping on SIGTERM\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\ntolv-memory-service: stopped\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace service
