// tolv-memory-service: read the command line, load the key, open the store, serve until SIGINT
// or SIGTERM, close the store. With --list, print the stored memories instead.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/app/database.h"
#include "service/app/options.h"
#include "service/app/service_routes.h"
#include "service/app/table.h"
#include "service/core/key.h"
#include "service/http/server.h"
#include "service/mcp/protocol.h"
#include "service/mcp/stdio_transport.h"
#include "service/oauth/https_client.h"
#include "service/oauth/verifier.h"
#include "service/store/store.h"

namespace {

constexpr const char* kProgram = "tolv-memory-service";

// Write end of the pipe that turns a signal into a byte the shutdown thread reads.
int gSignalPipe = -1;

void onSignal(int signal) {
  const int savedErrno = errno;
  const char byte = signal == SIGINT ? 'I' : 'T';
  [[maybe_unused]] const ssize_t ignored = write(gSignalPipe, &byte, 1);
  errno = savedErrno;
}

void writeLine(FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void fail(const std::string& message) { writeLine(stderr, std::string(kProgram) + ": " + message); }

// Request log lines reach standard error from a thread of their own, so that a slow or stopped
// reader of standard error never holds up the server's I/O thread. Past kMaxQueuedLines
// waiting lines, new ones are dropped and counted. A line is written at most kGatherTime after
// its request was answered, with the lines that came meanwhile.
class LogWriter {
 public:
  static constexpr std::size_t kMaxQueuedLines = 10000;
  static constexpr std::size_t kBatchLines = 256;
  static constexpr auto kGatherTime = std::chrono::milliseconds(20);

  LogWriter() : thread_([this] { run(); }) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter() { finish(); }

  void add(const std::string& line) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (lines_.size() >= kMaxQueuedLines) {
        ++dropped_;
        return;
      }
      lines_.push_back(line);
      // The thread is woken by the first line (it then gathers lines for up to kGatherTime)
      // and by a full batch, not by every line: a wake-up per request costs the server more
      // than writing the line.
      wake = lines_.size() == 1 || lines_.size() == kBatchLines;
    }
    if (wake) wake_.notify_one();
  }

  /// Writes what is waiting, for at most a second (standard error may be stuck), then stops.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    wake_.notify_one();
    std::unique_lock lock(mutex_);
    if (finished_.wait_for(lock, std::chrono::seconds(1), [this] { return ended_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();  // blocked on standard error; the process ends without it
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !lines_.empty(); });
      if (lines_.empty() && done_) break;
      wake_.wait_for(lock, kGatherTime, [this] { return done_ || lines_.size() >= kBatchLines; });
      std::deque<std::string> batch;
      batch.swap(lines_);
      const std::size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      std::string text;
      for (const auto& line : batch) text += line + "\n";
      if (dropped > 0) text += std::string(kProgram) + ": " + std::to_string(dropped) + " log lines dropped\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      lock.lock();
    }
    ended_ = true;
    finished_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  bool done_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Writes the whole table: a memory may hold any byte, and the table shows them escaped.
void printTable(const std::string& table) { std::fwrite(table.data(), 1, table.size(), stdout); }

// Opens the store of --db with the settings of the command line; the error is printed.
bool openFromOptions(service::Store& store, const service::ServiceOptions& options, service::OpenMode mode) {
  service::StoreSettingsResult settings = service::storeSettingsFrom(options);
  if (!settings.error.empty()) {
    fail(settings.error);
    return false;
  }
  settings.settings.warn = [](const std::string& line) { fail(line); };
  settings.settings.notice = [](const std::string& line) { fail(line); };
  if (auto error = service::openStore(store, options.db, mode, settings.settings); !error.empty()) {
    fail(error);
    return false;
  }
  return true;
}

int runList(const service::ServiceOptions& options) {
  service::Store store;
  if (!openFromOptions(store, options, service::OpenMode::readOnly)) return 1;
  service::ListFilter filter;
  filter.viewer = service::Viewer::all();  // whoever reads the database file reads it all
  filter.project = options.listProject;
  filter.type = options.listType;
  filter.limit = options.listLimit;
  service::ListResult listed = service::listMemories(store, filter);
  if (!listed.error.empty()) {
    fail(listed.error.message);
    return 1;
  }
  // The table reads in the order the memories were stored.
  std::reverse(listed.memories.begin(), listed.memories.end());
  printTable(service::formatMemoryTable(listed.memories));
  return 0;
}

int runSearch(const service::ServiceOptions& options) {
  service::Store store;
  if (!openFromOptions(store, options, service::OpenMode::readOnly)) return 1;
  service::SearchFilter filter;
  filter.viewer = service::Viewer::all();
  filter.query = options.search.value_or("");
  filter.project = options.listProject;
  filter.type = options.listType;
  filter.limit = options.listLimit;
  const service::SearchResult found = service::searchMemories(store, filter);
  if (!found.error.empty()) {
    fail(found.error.message);
    return 1;
  }
  // Best match first.
  std::vector<service::StoredMemory> rows;
  rows.reserve(found.hits.size());
  for (const auto& hit : found.hits) rows.push_back(hit.row);
  printTable(service::formatMemoryTable(rows));
  return 0;
}

// Copies the database into a new file, consistent even while a service writes to it.
int runBackup(const service::ServiceOptions& options) {
  if (auto error = service::backupDatabase(options.db, options.backupTo); !error.empty()) {
    fail(error);
    return 1;
  }
  writeLine(stdout, "backed up " + options.db + " to " + options.backupTo);
  return 0;
}

// Puts a backup in place of the database; refused while anything has the database open.
int runRestore(const service::ServiceOptions& options) {
  if (auto error = service::restoreDatabase(options.db, options.restoreFrom); !error.empty()) {
    fail(error);
    return 1;
  }
  writeLine(stdout, "restored " + options.db + " from " + options.restoreFrom);
  return 0;
}

// Speaks MCP on standard input and output until the input ends. Only protocol messages go to
// standard output; every other line goes to standard error. No key: only the client that
// started this process can reach it.
int runStdio(const service::ServiceOptions& options) {
  // A client that closes its end early makes writes fail, which ends the loop; no signal.
  std::signal(SIGPIPE, SIG_IGN);
  service::Store store;
  if (!openFromOptions(store, options, service::OpenMode::readWrite)) return 1;
  const service::McpContext context{&store, options.recallChars};
  fail("serving MCP on standard input and output; database " + service::displayedDatabase(options.db));
  const std::string error = service::serveStdio(STDIN_FILENO, STDOUT_FILENO, context, service::kMaxStdioLineBytes,
                                                [](const std::string& line) { fail(line); });
  service::closeStore(store);
  if (!error.empty()) {
    fail(error);
    return 1;
  }
  return 0;
}

bool installSignalHandlers(int pipeFds[2]) {
  if (pipe(pipeFds) != 0) return false;
  gSignalPipe = pipeFds[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return false;
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

// The transport's settings from the command line; the limits keep their defaults.
service::HttpServerSettings serverSettings(const service::ServiceOptions& options) {
  service::HttpServerSettings settings;
  settings.host = options.listen.host;
  settings.port = options.listen.port;
  settings.headerTimeout = std::chrono::seconds(options.headerTimeoutSeconds);
  settings.idleTimeout = std::chrono::seconds(options.idleTimeoutSeconds);
  settings.maxConnections = options.maxConnections;
  settings.workers = options.workers;
  return settings;
}

int runService(const service::ServiceOptions& options) {
  service::KeyResult key;
  if (!options.noKey) {
    key = service::loadKey(std::getenv(service::kKeyEnvironmentVariable), options.keyFile);
    if (!key.error.empty()) {
      fail(key.error);
      return 1;
    }
  }
  // Read once, the key leaves the environment (and what /proc shows of it).
  service::forgetKeyEnvironment();
  service::TlsLoad tls;
  if (!options.tlsCertFile.empty()) {
    tls = service::loadTlsCredentials(options.tlsCertFile, options.tlsKeyFile);
    if (!tls.error.empty()) {
      fail(tls.error);
      return 1;
    }
  }
  int signalPipe[2] = {-1, -1};
  if (!installSignalHandlers(signalPipe)) {
    fail(std::string("cannot set up signal handling: ") + std::strerror(errno));
    return 1;
  }
  service::raiseOpenFileLimit();
  // Large buffers (answers, bodies) are mapped on their own and given back to the system when
  // freed, so that a burst of large answers does not leave the process large after it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Access tokens of identity providers: their keys are asked for now, so that a provider that
  // cannot be reached shows at the start (tokens are refused until its keys can be had).
  std::unique_ptr<service::oauth::TokenVerifier> verifier;
  if (!options.oauthIssuers.empty()) {
    const service::oauth::HttpsClient providers({.caFile = options.oauthCaFile});
    verifier = std::make_unique<service::oauth::TokenVerifier>(
        service::oauth::VerifierSettings{options.oauthIssuers, options.oauthResource, options.oauthMemberClaim},
        providers.fetcher());
    for (const auto& issuer : options.oauthIssuers) {
      const auto found = verifier->provider(issuer)->keys({});
      fail(found.keys ? "OAuth: accepting access tokens of " + issuer + " for " + options.oauthResource + " (" +
                            std::to_string(found.keys->size()) + " signing keys)"
                      : "warning: " + found.error);
    }
  }

  // The page's sign-in with the first provider, as its client.
  service::PageOidc pageOidc;
  if (!options.oidcClientId.empty()) {
    std::string secret;
    if (!options.oidcClientSecretFile.empty()) {
      service::PrivateFile file =
          service::readPrivateFile(options.oidcClientSecretFile, "the OpenID Connect client's secret", 4096);
      if (!file.error.empty()) {
        fail(file.error);
        return 1;
      }
      secret = std::move(file.text);
      // One line end, as left by editors and `echo`, is not part of the secret.
      if (!secret.empty() && secret.back() == '\n') secret.pop_back();
      if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    }
    const std::string& issuer = options.oauthIssuers.front();
    pageOidc = {verifier.get(),
                issuer,
                options.oidcClientId,
                std::move(secret),
                service::oauth::originOf(options.oauthResource) + std::string(service::kOidcCallbackPath),
                options.oauthMemberClaim == "email" ? "openid email" : "openid",
                options.oauthAddMembers,
                service::oauth::hostOf(issuer),
                service::oauth::HttpsClient({.caFile = options.oauthCaFile}).poster(),
                [](const std::string& line) { fail(line); }};
  }

  service::Store store;
  if (!openFromOptions(store, options, service::OpenMode::readWrite)) return 1;
  // Every request is decided once, at the front door, from the one route table.
  const service::ServiceRoutes routes({&store, std::move(key.key), !options.noKey, options.basePath,
                                       {options.listen.host, options.allowedHosts}, options.recallChars, true,
                                       [](const std::string& line) { fail(line); }, verifier.get(),
                                       options.oauthAddMembers, std::move(pageOidc), options.importScope});

  LogWriter logWriter;
  service::HttpServerSettings settings = serverSettings(options);
  settings.tls = tls.context;
  routes.door().configure(settings);
  const service::HttpServerStart started = service::startHttpServer(
      settings, [&routes](const service::HttpRequest& request) { return routes.door().handle(request); },
      [&logWriter](const std::string& line) { logWriter.add(line); });
  const std::string& host = options.listen.host;
  if (!started.error.empty()) {
    fail("cannot listen on " + service::formatListenAddress(host, options.listen.port) + ": " + started.error);
    service::closeStore(store);
    return 1;
  }
  const std::string address = service::formatListenAddress(host, started.port);
  // What the name resolved to decides, not how it is written.
  if (options.noKey && !started.loopback) {
    fail("--no-key is allowed only on a loopback address; " + address + " is bound to one that is not");
    service::stopHttpServer(*started.server);
    service::closeStore(store);
    return 1;
  }
  writeLine(stdout, "listening on " + address);
  if (started.tls) fail("TLS on (TLS 1.2 and 1.3), certificate " + options.tlsCertFile);
  if (!started.loopback) {
    fail("warning: " + address + " is not a loopback address; other machines may reach this service");
  }
  fail("serving POST " + options.basePath + "/tools/call and GET " + options.basePath +
       "/memories, the page at " + (started.tls ? "https://" : "http://") + address + "/; database " + service::displayedDatabase(options.db));

  // The shutdown thread waits for a signal's byte (or the wake-up after the server ended on its
  // own) and asks the server to stop.
  service::HttpServer& server = *started.server;
  std::thread shutdown([&] {
    char byte = 0;
    while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte != 'I' && byte != 'T') return;
    fail(std::string("stopping on ") + (byte == 'I' ? "SIGINT" : "SIGTERM"));
    service::stopHttpServer(server);
    // Refusals held back to slow a guesser go out now rather than hold the stop.
    routes.door().flushDelayedAnswers();
  });

  service::serveHttp(server);
  const char wake = 'D';
  [[maybe_unused]] const ssize_t ignored = write(signalPipe[1], &wake, 1);
  shutdown.join();

  logWriter.finish();
  service::closeStore(store);
  fail("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "members") {
    return service::runMembers(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr);
  }
  const service::OptionsResult parsed = service::parseServiceOptions(args);
  if (!parsed.error.empty()) {
    fail(parsed.error);
    writeLine(stderr, std::string("Run \"") + kProgram + " --help\" for the options.");
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(service::serviceUsage().c_str(), stdout);
    return 0;
  }
  if (parsed.options.version) {
    std::fputs(service::serviceVersionLine().c_str(), stdout);
    return 0;
  }
  service::ServiceOptions options = parsed.options;
  if (options.db.empty()) {
    options.db = service::defaultDatabasePath(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    // Missing folders on the way are made for the user alone (0700), as the data folder
    // convention asks; a failure shows when the database is opened.
    for (auto slash = options.db.find('/', 1); slash != std::string::npos; slash = options.db.find('/', slash + 1)) {
      ::mkdir(options.db.substr(0, slash).c_str(), 0700);
    }
  }
  if (!options.backupTo.empty()) return runBackup(options);
  if (!options.restoreFrom.empty()) return runRestore(options);
  if (options.search) return runSearch(options);
  if (options.list) return runList(options);
  if (options.stdio) return runStdio(options);
  return runService(options);
}
