// The fault matrix: the memory pass against a local service that refuses, resets, stalls,
// trickles, answers huge bodies, redirects in circles or to other schemes, corrupts its gzip,
// or dies part way through a run and comes back. Every row runs in-process with a client of a
// short time limit; some rows also run through the built binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/http_client.h"
#include "client/remember.h"
#include "cmd/tolv-seed/options.h"
#include "cmd/tolv-seed/passes.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Answer;
using testsupport::Fault;
using testsupport::TempDir;
using testsupport::TestServer;

const std::string kBinary = TOLV_SEED_BINARY;
const std::string kKey = "sekret-KEY-123";
const std::string kSuccess = "{\"success\":true}";
constexpr std::size_t kTenMiB = std::size_t{10} << 20;
/// Long enough that only the client's time limit or the server's stop ends the stall.
constexpr int kLongStallMs = 10000;

const std::string kMemoryDir = ".claude/projects/-Users-ann-Code-shop/memory/";

/// The memory files of every run, in discovery order; "empty" has no sections.
const struct {
  const char* name;
  const char* text;
} kFiles[] = {
    {"a", "# Alpha\nAlpha body.\n\n# Beta\nBeta body.\n"},
    {"b", "# Gamma\nGamma body.\n"},
    {"c", "# Delta\nDelta body.\n\n## Epsilon\nEpsilon body.\n"},
    {"empty", "\n  \n"},
};

/// The sections those files give, in order; none holds a keyword, so all are observations.
const struct {
  const char* file;
  const char* heading;
} kSections[] = {{"a", "Alpha"}, {"a", "Beta"}, {"b", "Gamma"}, {"c", "Delta"}, {"c", "Epsilon"}};
constexpr std::int64_t kSectionCount = std::size(kSections);

void writeTree(const TempDir& home) {
  for (const auto& f : kFiles) home.write(kMemoryDir + f.name + ".md", f.text);
}

Answer reply(int status, std::string body = kSuccess) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer broken(Fault fault, int status = 200, std::string body = kSuccess, int partialBytes = -1,
              int stallMs = kLongStallMs) {
  Answer a = reply(status, std::move(body));
  a.fault = fault;
  a.partialBytes = partialBytes;
  a.stallMs = stallMs;
  return a;
}

Answer redirect(int status, const std::string& location) {
  Answer a = reply(status, "");
  a.headers = {{"Location", location}};
  return a;
}

/// A 10 MiB body without line breaks: `start`, a repeated pattern, then `end`.
std::string tenMiB(std::string_view start, std::string_view end = "") {
  std::string s(start);
  while (s.size() + end.size() < kTenMiB) s += "0123456789abcdef";
  s.resize(kTenMiB - end.size());
  return s + std::string(end);
}

/// A value for messages: long texts are cut, so that a failure never prints 10 MiB.
std::string shown(std::string_view s) {
  if (s.size() <= 300) return std::string(s);
  return std::string(s.substr(0, 200)) + "... (" + std::to_string(s.size()) + " bytes)";
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

/// The memory service of one row: a test server on 127.0.0.1 that can also die while it holds
/// a request (its connections cut and its listener closed) and come back on the same port.
class Service {
 public:
  Service() : first_(std::make_unique<TestServer>()), port_(first_->port()) {}

  ~Service() {
    finish();
    first_->stop();  // before the members its handler uses go away
    if (placeholder_ >= 0) close(placeholder_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  TestServer& first() { return *first_; }
  int port() const { return port_; }
  std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/mcp"; }

  /// Stops the server for good: from now on connections to its port are refused.
  void refuse() {
    first_->stop();
    std::lock_guard<std::mutex> lock(mu_);
    holdPortLocked();
  }

  /// Request number `request` (counted from 1) kills the server while it holds that request.
  /// The server comes back on the same port before call number `backBeforeCall` (counted
  /// from 0) of an in-process run, or right after dying with setComeBackAtOnce(). Set up
  /// before the run.
  void dieAt(int request, int backBeforeCall) {
    dieAt_ = request;
    backBeforeCall_ = backBeforeCall;
    first().setHandler([this](const testsupport::RecordedRequest&) {
      if (++handled_ != dieAt_) return Answer{};
      {
        std::lock_guard<std::mutex> lock(mu_);
        dying_ = true;
      }
      changed_.notify_all();
      return broken(Fault::stallBeforeHeaders);  // cut short when the server stops
    });
    // The server cannot stop itself from its own handler, which runs on one of its threads.
    watcher_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return dying_ || quit_; });
      if (!dying_) return;
      lock.unlock();
      first().stop();
      lock.lock();
      holdPortLocked();
      dead_ = true;
      if (comeBackAtOnce_) comeBackLocked();
      changed_.notify_all();
    });
  }

  /// For end-to-end runs: the server comes back right after dying.
  void setComeBackAtOnce() { comeBackAtOnce_ = true; }

  /// Called before every remember call of an in-process run: holds the calls that follow the
  /// fatal request until the server is really gone, and brings it back when its turn comes.
  void beforeCall(int call) {
    if (dieAt_ == 0 || call < dieAt_) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return dead_; })) {
      error_ = "the server did not die";
      return;
    }
    if (call == backBeforeCall_) comeBackLocked();
  }

  /// Ends the watcher; afterwards the servers no longer change.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  /// What went wrong in the service's own machinery; empty when nothing did.
  std::string error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

  /// The requests of both servers, in order.
  std::vector<testsupport::RecordedRequest> requests() const {
    std::vector<testsupport::RecordedRequest> all = first_->requests();
    const auto later = laterRequests();
    all.insert(all.end(), later.begin(), later.end());
    return all;
  }
  /// How many connections carried requests. (A connection that libcurl opens to send a
  /// request again after a reused one died, and then leaves unused, does not count.)
  int connectionsUsed() const {
    std::set<int> before;
    for (const auto& r : first_->requests()) before.insert(r.connection);
    std::set<int> after;
    for (const auto& r : laterRequests()) after.insert(r.connection);
    return static_cast<int>(before.size() + after.size());
  }
  /// The requests of the server that came back (empty if it did not).
  std::vector<testsupport::RecordedRequest> laterRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return back_ ? back_->requests() : std::vector<testsupport::RecordedRequest>{};
  }

 private:
  // While the service is gone its port stays bound, without listening: connections are
  // refused, and no other server (of a test running in parallel) is given the port meanwhile.
  void holdPortLocked() {
    placeholder_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(placeholder_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (placeholder_ < 0 || bind(placeholder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = std::string("cannot hold the port: ") + std::strerror(errno);
    }
  }

  void comeBackLocked() {
    if (back_) return;
    if (placeholder_ >= 0) close(placeholder_);
    placeholder_ = -1;
    back_ = std::make_unique<TestServer>(port_);
    if (!back_->ok()) error_ = "cannot come back: " + back_->error();
  }

  const std::unique_ptr<TestServer> first_;
  const int port_;
  int dieAt_ = 0;
  int backBeforeCall_ = -1;
  bool comeBackAtOnce_ = false;
  std::atomic<int> handled_{0};
  std::thread watcher_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unique_ptr<TestServer> back_;  // the server that came back on the same port
  int placeholder_ = -1;              // holds the port while nothing listens on it
  bool dying_ = false;
  bool dead_ = false;
  bool quit_ = false;
  std::string error_;
};

/// What a section's line must say.
struct Outcome {
  enum Kind {
    ok,
    fail,
    outage,  // the service is gone: FAIL with "http: "; end to end, where the outage
             // lasts as long as it happens to, the line may be ok instead
    back,    // the service is back: ok; end to end it may still be gone
  };
  Kind kind;
  std::string text;        // fail: the error text, or its beginning
  bool exact = false;      // fail: `text` is the whole error text
  std::size_t length = 0;  // fail: when not 0, the length of the whole error text
};

Outcome ok() { return {Outcome::ok, ""}; }
Outcome fails(std::string prefix, std::size_t length = 0) { return {Outcome::fail, std::move(prefix), false, length}; }
Outcome failsWith(std::string text) { return {Outcome::fail, std::move(text), true}; }
Outcome outage() { return {Outcome::outage, "http: "}; }
Outcome back() { return {Outcome::back, ""}; }

struct FaultCase {
  const char* name;
  /// Scripts the service (answers in request order, then the default success).
  void (*script)(Service&);
  std::chrono::milliseconds timeLimit;  // of the in-process client
  std::vector<Outcome> sections;        // one per entry of kSections
  tolvseed::Counters want;              // end to end an outage may shift sections between
                                        // imported and errors
  int requests;                         // requests the service received, redirect hops included
  int connections;                      // connections that carried those requests
  bool endToEnd;                        // also run through the built binary
  const char* neverPrinted = nullptr;   // a text no output may hold, besides the key
};

using namespace std::chrono_literals;

const std::vector<FaultCase>& faultCases() {
  static const std::vector<FaultCase> cases = {
      {"refused connection",
       [](Service& s) { s.refuse(); },
       5s,
       {fails("http: "), fails("http: "), fails("http: "), fails("http: "), fails("http: ")},
       {0, 1, 5},
       0,
       0,
       true},
      {"reset after the request, on a fresh and on a reused connection",
       [](Service& s) {
         s.first().enqueue(broken(Fault::resetAfterRequest));
         s.first().enqueue(reply(200));
         s.first().enqueue(broken(Fault::resetAfterRequest));
       },
       5s,
       {fails("http: "), ok(), fails("http: "), ok(), ok()},
       {3, 1, 2},
       5,
       3,
       true},
      {"stall before the headers",
       [](Service& s) {
         s.first().enqueue(reply(200));
         s.first().enqueue(broken(Fault::stallBeforeHeaders));
       },
       700ms,
       {ok(), fails("http: "), ok(), ok(), ok()},
       {4, 1, 1},
       5,
       2,
       false},
      {"stall in the body: the bytes read until the limit are the body",
       [](Service& s) {
         s.first().enqueue(broken(Fault::stallInBody, 200, kSuccess, 5));
         s.first().enqueue(reply(200));
         s.first().enqueue(broken(Fault::stallInBody, 500, "service unavailable", 7));
       },
       700ms,
       {fails("decode: "), ok(), failsWith("HTTP 500: service"), ok(), ok()},
       {3, 1, 2},
       5,
       3,
       false},
      {"slow trickle: within the limit, and past it before the headers",
       [](Service& s) {
         s.first().enqueue(broken(Fault::trickle, 200, kSuccess, -1, 1));
         s.first().enqueue(broken(Fault::trickle, 200, kSuccess, -1, 30));
       },
       700ms,
       {ok(), fails("http: "), ok(), ok(), ok()},
       {4, 1, 1},
       5,
       2,
       false},
      {"10 MiB answers",
       [](Service& s) {
         s.first().enqueue(reply(200, tenMiB("<html>")));
         s.first().enqueue(reply(500, tenMiB("<html>", "</html>")));
         s.first().enqueue(reply(200, tenMiB("{\"success\":true,\"pad\":\"", "\"}")));
       },
       5s,
       {fails("decode: "), fails("HTTP 500: <html>0123", 10 + kTenMiB), ok(), ok(), ok()},
       {3, 1, 2},
       5,
       1,
       true},
      {"redirect loop: the tenth redirect in a row ends the call",
       [](Service& s) {
         for (int i = 0; i < 10; ++i) s.first().enqueue(redirect(302, "/loop/" + std::to_string(i)));
         for (int i = 0; i < 9; ++i) s.first().enqueue(redirect(302, "/loop/" + std::to_string(i)));
         s.first().enqueue(reply(200));
         for (int i = 0; i < 10; ++i) s.first().enqueue(redirect(307, "/loop/" + std::to_string(i)));
       },
       5s,
       {fails("http: "), ok(), fails("http: "), ok(), ok()},
       {3, 1, 2},
       32,
       1,
       false},
      {"redirect to another scheme: nothing is followed",
       [](Service& s) {
         s.first().enqueue(redirect(302, "ftp://127.0.0.1:" + std::to_string(s.port()) + "/tools/call"));
         s.first().enqueue(redirect(307, "file:///etc/passwd"));
         s.first().enqueue(reply(200));
         s.first().enqueue(redirect(308, "data:application/json," + kSuccess));
       },
       5s,
       {fails("http: "), fails("http: "), ok(), fails("http: "), ok()},
       {2, 1, 3},
       5,
       1,
       false,
       "root:"},
      {"corrupt gzip body: the bytes decoded until then are the body",
       [](Service& s) {
         s.first().enqueue(broken(Fault::corruptGzip, 200, kSuccess, 5));
         s.first().enqueue(broken(Fault::corruptGzip, 200, kSuccess, static_cast<int>(kSuccess.size())));
         s.first().enqueue(broken(Fault::corruptGzip, 502, "gateway timeout", 7));
         Answer gzipped = reply(200);
         gzipped.gzip = true;
         s.first().enqueue(gzipped);
       },
       5s,
       {fails("decode: "), ok(), failsWith("HTTP 502: gateway"), ok(), ok()},
       {3, 1, 2},
       5,
       4,
       false},
      {"connection closed in the middle of the body",
       [](Service& s) {
         s.first().enqueue(broken(Fault::closeMidBody, 200, kSuccess, 6));
         s.first().enqueue(reply(200));
         s.first().enqueue(broken(Fault::closeMidBody, 502, "Bad gateway", 3));
       },
       5s,
       {fails("decode: "), ok(), failsWith("HTTP 502: Bad"), ok(), ok()},
       {3, 1, 2},
       5,
       3,
       false},
      {"server errors",
       [](Service& s) {
         s.first().enqueue(reply(500, "upstream down"));
         s.first().enqueue(reply(200));
         s.first().enqueue(reply(500, ""));
         s.first().enqueue(reply(503, "{\"success\":true}"));
       },
       5s,
       {failsWith("HTTP 500: upstream down"), ok(), failsWith("HTTP 500: "), failsWith("HTTP 503: " + kSuccess), ok()},
       {2, 1, 3},
       5,
       1,
       true},
      {"service dies in the middle of the run and comes back",
       [](Service& s) { s.dieAt(2, 3); },
       5s,
       {ok(), fails("http: "), outage(), back(), back()},
       {3, 1, 2},
       4,
       2,
       true},
  };
  return cases;
}

/// How the relaxed sections of an end-to-end outage turned out.
struct Tally {
  int outageOk = 0;    // `outage` sections that found the service back already
  int backFailed = 0;  // `back` sections that found it still gone
};

/// Checks the text from the memory pass header to the end against the row.
void checkPassOutput(const std::string& text, const FaultCase& c, bool endToEnd, Tally* tally) {
  std::string_view rest = text;
  auto nextLine = [&rest]() {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
  };
  ASSERT_TRUE(startsWith(rest, "\n--- Memory Files ---\n")) << shown(text);
  rest.remove_prefix(std::string_view("\n--- Memory Files ---\n").size());

  ASSERT_EQ(c.sections.size(), std::size(kSections));
  bool backSeen = false;  // end to end: a relaxed section found the service back
  for (std::size_t i = 0; i < c.sections.size(); ++i) {
    const Outcome& want = c.sections[i];
    SCOPED_TRACE(kSections[i].heading);
    const std::string_view line = nextLine();
    const std::string okLine =
        std::string("  ok   shop/") + kSections[i].file + " :: " + kSections[i].heading + " (observation)";
    const std::string failHead =
        std::string("  FAIL shop/") + kSections[i].file + " :: " + kSections[i].heading + " — ";

    Outcome::Kind kind = want.kind;
    if (kind == Outcome::outage || kind == Outcome::back) {
      if (!endToEnd) {
        kind = kind == Outcome::outage ? Outcome::fail : Outcome::ok;
      } else {
        // Once the service is back it stays back.
        const bool isOk = line == okLine;
        EXPECT_TRUE(isOk || startsWith(line, failHead + "http: ")) << shown(line);
        EXPECT_FALSE(backSeen && !isOk) << shown(line);
        backSeen = backSeen || isOk;
        if (want.kind == Outcome::outage && isOk) ++tally->outageOk;
        if (want.kind == Outcome::back && !isOk) ++tally->backFailed;
        continue;
      }
    }
    if (kind == Outcome::ok) {
      EXPECT_TRUE(line == okLine) << shown(line);
      continue;
    }
    ASSERT_TRUE(startsWith(line, failHead)) << shown(line);
    const std::string_view error = line.substr(failHead.size());
    if (want.exact) {
      EXPECT_TRUE(error == want.text) << shown(error);
    } else {
      EXPECT_TRUE(startsWith(error, want.text)) << shown(error);
    }
    if (want.length != 0) {
      EXPECT_EQ(error.size(), want.length);
    }
  }

  const std::int64_t imported = c.want.imported + tally->outageOk - tally->backFailed;
  const std::int64_t errors = c.want.errors - tally->outageOk + tally->backFailed;
  EXPECT_EQ(imported + errors, kSectionCount);
  EXPECT_EQ(nextLine(), "  skip shop/empty (no sections)");
  EXPECT_EQ(std::string(rest), "\n" + std::string(55, '=') + "\nImported: " + std::to_string(imported) +
                                   " | Skipped: " + std::to_string(c.want.skipped) +
                                   " | Errors: " + std::to_string(errors) + "\n");
}

/// Checks what the service saw: how many requests over how many connections, and the key.
void checkService(const Service& service, const FaultCase& c, const Tally& tally) {
  EXPECT_EQ(service.error(), "");
  const auto requests = service.requests();
  EXPECT_EQ(static_cast<int>(requests.size()), c.requests + tally.outageOk - tally.backFailed);
  // End to end, a service may come back only after the last section.
  const bool outageRow =
      std::any_of(c.sections.begin(), c.sections.end(), [](const Outcome& o) { return o.kind == Outcome::back; });
  EXPECT_EQ(service.connectionsUsed(), c.connections - (outageRow && service.laterRequests().empty() ? 1 : 0));
  if (!requests.empty()) {
    EXPECT_EQ(requests.front().header("Authorization"), "Bearer " + kKey);
  }
}

void checkNothingLeaks(const std::string& printed, const FaultCase& c) {
  EXPECT_EQ(printed.find(kKey), std::string::npos);
  if (c.neverPrinted != nullptr) {
    EXPECT_EQ(printed.find(c.neverPrinted), std::string::npos);
  }
}

std::string readAll(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(FaultMatrix, MemoryPassInProcess) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.name);
    TempDir home;
    writeTree(home);
    std::vector<std::string> files;
    for (const auto& f : kFiles) files.push_back(home.path() + "/" + kMemoryDir + f.name + ".md");

    Service service;
    ASSERT_TRUE(service.first().ok()) << service.first().error();
    c.script(service);

    client::HttpClientSettings settings;
    settings.timeLimit = c.timeLimit;
    client::HttpClient http(settings);
    tolvseed::Options options;
    options.apiURL = service.apiURL();
    options.apiKey = kKey;
    const client::RememberConfig config{options.apiURL, options.apiKey, options.server};
    int call = 0;
    const client::RememberFn remember = [&](const std::string& content, const std::string& memType,
                                            const std::vector<std::string>& tags, const std::string& project,
                                            double confidence) {
      service.beforeCall(call++);
      return client::callTolvRemember(http, config, content, memType, tags, project, confidence);
    };

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    tolvseed::Counters counters;
    tolvseed::runPass(tolvseed::PassKind::memory, files, options, remember, &counters, out);
    tolvseed::printSummary(counters, false, out);
    const std::string printed = readAll(out);
    std::fclose(out);
    service.finish();

    EXPECT_EQ(counters.imported, c.want.imported);
    EXPECT_EQ(counters.skipped, c.want.skipped);
    EXPECT_EQ(counters.errors, c.want.errors);
    EXPECT_EQ(counters.imported + counters.errors, kSectionCount);
    Tally tally;
    checkPassOutput(printed, c, false, &tally);
    checkService(service, c, tally);
    checkNothingLeaks(printed, c);
  }
}

TEST(FaultMatrix, WholeRunsOfTheBinary) {
  for (const FaultCase& c : faultCases()) {
    if (!c.endToEnd) continue;
    SCOPED_TRACE(c.name);
    TempDir home;
    writeTree(home);
    Service service;
    ASSERT_TRUE(service.first().ok()) << service.first().error();
    service.setComeBackAtOnce();
    c.script(service);

    testsupport::RunOptions options;
    options.env = {"HOME=" + home.path()};
    options.timeoutSeconds = 60;
    const testsupport::RunResult r =
        testsupport::runBinary(kBinary, {"-api=" + service.apiURL(), "-api-key=" + kKey}, options);
    service.finish();

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t header = r.out.find("\n--- Memory Files ---\n");
    ASSERT_NE(header, std::string::npos) << shown(r.out);
    EXPECT_TRUE(r.out.substr(0, header).ends_with("\nFound 4 memory files\n")) << shown(r.out);
    Tally tally;
    checkPassOutput(r.out.substr(header), c, true, &tally);
    checkService(service, c, tally);
    checkNothingLeaks(r.out, c);
    checkNothingLeaks(r.err, c);
  }
}

}  // namespace
