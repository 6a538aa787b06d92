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
#include "service/app/recall_by_meaning.h"
#include "service/app/service_routes.h"
#include "service/app/table.h"
#include "service/core/clock.h"
#include "service/core/key.h"
#include "service/core/text.h"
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
  const char byte = signal == SIGINT ? 'I' : signal == SIGHUP ? 'H' : 'T';
  [[maybe_unused]] const ssize_t ignored = write(gSignalPipe, &byte, 1);
  errno = savedErrno;
}

// How the service's own lines on standard error are written: as they always were, or with
// --log-format json as JSON objects like the request lines. Set once, before any thread starts.
service::LogFormat gLogFormat = service::LogFormat::text;

void writeLine(FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One of the service's own lines on standard error.
std::string messageLine(const std::string& message) {
  if (gLogFormat == service::LogFormat::text) return std::string(kProgram) + ": " + message;
  return service::dumpJson(nlohmann::ordered_json{{"time", service::currentTimestamp()}, {"message", message}});
}

void fail(const std::string& message) { writeLine(stderr, messageLine(message)); }

// Request log lines reach standard error from a thread of their own, so that a slow or stopped
// reader of standard error never holds up the server's I/O thread: the I/O thread hands each
// answered request over as a record, and this thread makes its line (text or JSON). Past
// kMaxQueuedLines waiting records, new ones are dropped and counted. A line is written at most
// kGatherTime after its request was answered, with the lines that came meanwhile.
class LogWriter {
 public:
  static constexpr std::size_t kMaxQueuedLines = 10000;
  static constexpr std::size_t kBatchLines = 256;
  static constexpr auto kGatherTime = std::chrono::milliseconds(20);

  explicit LogWriter(service::LogFormat format) : format_(format), thread_([this] { run(); }) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter() { finish(); }

  void add(service::RequestRecord record) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (records_.size() >= kMaxQueuedLines) {
        ++dropped_;
        return;
      }
      records_.push_back(std::move(record));
      // The thread is woken by the first record (it then gathers records for up to
      // kGatherTime) and by a full batch, not by every one: a wake-up per request costs the
      // server more than writing the line.
      wake = records_.size() == 1 || records_.size() == kBatchLines;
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
      wake_.wait(lock, [this] { return done_ || !records_.empty(); });
      if (records_.empty() && done_) break;
      wake_.wait_for(lock, kGatherTime, [this] { return done_ || records_.size() >= kBatchLines; });
      std::deque<service::RequestRecord> batch;
      batch.swap(records_);
      const std::size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      std::string text;
      for (const auto& record : batch) {
        text += format_ == service::LogFormat::json ? service::formatJsonLogLine(record) : service::formatLogLine(record);
        text += '\n';
      }
      if (dropped > 0) text += messageLine(std::to_string(dropped) + " log lines dropped") + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      lock.lock();
    }
    ended_ = true;
    finished_.notify_all();
  }

  const service::LogFormat format_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<service::RequestRecord> records_;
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
  service::RecallByMeaning meaning(store, options, [](const std::string& line) { fail(line); });
  meaning.start();
  const std::string error = service::serveStdio(STDIN_FILENO, STDOUT_FILENO, context, service::kMaxStdioLineBytes,
                                                [](const std::string& line) { fail(line); });
  meaning.stop();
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
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0 ||
      sigaction(SIGHUP, &action, nullptr) != 0) {
    return false;
  }
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

// On SIGHUP: the key file read again, its keys the owner's from now on (one, or two during a
// rotation); a key no longer in it is retired, and the page sessions it signed in end. A file
// that cannot be read, or holds a key refused, changes nothing. The line says what changed,
// never a key.
void reloadKeys(const service::ServiceOptions& options, service::ServiceRoutes& routes) {
  if (options.noKey || options.keyFile.empty()) {
    fail(std::string("SIGHUP: nothing to read again (the owner's key came from ") +
         (options.noKey ? "nowhere: --no-key" : service::kKeyEnvironmentVariable) + ")");
    return;
  }
  service::KeyResult key = service::loadKey(nullptr, options.keyFile);
  if (!key.error.empty()) {
    fail("SIGHUP: the keys stay as they were: " + key.error);
    return;
  }
  fail("SIGHUP: " + routes.replaceOwnerKeys(std::move(key.keys)));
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
  service::ServiceRoutes routes({&store, std::move(key.key), !options.noKey, options.basePath,
                                 {options.listen.host, options.allowedHosts}, options.recallChars, true,
                                 [](const std::string& line) { fail(line); }, verifier.get(),
                                 options.oauthAddMembers, std::move(pageOidc), std::move(key.keys),
                                 options.importScope});
  if (routes.ownerKeys().current()->keys.size() > 1) fail("the owner's keys: 2 accepted (" + options.keyFile + ")");

  LogWriter logWriter(options.logFormat);
  service::HttpServerSettings settings = serverSettings(options);
  settings.tls = tls.context;
  routes.door().configure(settings);
  const service::HttpServerStart started = service::startHttpServer(
      settings, [&routes](const service::HttpRequest& request) { return routes.door().handle(request); },
      [&logWriter](service::RequestRecord record) { logWriter.add(std::move(record)); });
  const std::string& host = options.listen.host;
  if (!started.error.empty()) {
    fail("cannot listen on " + service::formatListenAddress(host, options.listen.port) + ": " + started.error);
    service::closeStore(store);
    return 1;
  }
  const std::string address = service::formatListenAddress(host, started.port);
  routes.operations().connections = [server = started.server] { return service::openConnections(*server); };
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
  service::RecallByMeaning meaning(store, options, [](const std::string& line) { fail(line); });
  meaning.start();

  // The shutdown thread waits for a signal's byte (or the wake-up after the server ended on its
  // own) and asks the server to stop; on SIGHUP it reads the key file again.
  service::HttpServer& server = *started.server;
  std::thread shutdown([&] {
    char byte = 0;
    for (;;) {
      byte = 0;
      while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte != 'H') break;
      reloadKeys(options, routes);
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
  routes.stop();
  meaning.stop();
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
  gLogFormat = options.logFormat;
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
