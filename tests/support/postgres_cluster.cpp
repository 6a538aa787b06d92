// The throw-away PostgreSQL cluster of the tests.
#include "tests/support/postgres_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/run_binary.h"
#include "tests/support/test_server.h"

namespace testsupport {

namespace {

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string randomHex(int bytes) {
  std::random_device device;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < bytes; ++i) {
    const unsigned value = device() & 0xff;
    out += digits[value >> 4];
    out += digits[value & 0xf];
  }
  return out;
}

// The last lines of the server's log, which say why a start failed.
std::string logTail(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

bool giveToServerUser(const std::string& path) {
  if (::geteuid() != 0) return true;
  const passwd* user = ::getpwnam("postgres");
  return user != nullptr && ::chown(path.c_str(), user->pw_uid, user->pw_gid) == 0;
}

// pg_ctl's start of the cluster in `data`, on a unix socket in `socket` with `port` in its name
// (with `tcp`, also on postgresql.conf's addresses, else on no TCP at all); waits until it accepts
// connections. fsync off: the tests end processes, never the machine; a commit still waits for
// its WAL write (synchronous_commit), which is what a killed server must not lose. A failed start
// shows the end of the log of the `who`.
std::string startServer(const std::string& data, const std::string& socket, int port, bool tcp,
                        const std::string& who) {
  const std::string options = std::string(tcp ? "" : "-c listen_addresses='' ") + "-k " + socket + " -p " +
                              std::to_string(port) + " -c fsync=off -c max_connections=200 -c shared_buffers=64MB";
  const std::string log = socket + "/" + who + ".log";
  std::string error = runAsServerUser(std::string(kPostgresBin) + "/pg_ctl",
                                      {"-D", data, "-l", log, "-w", "-t", "60", "-o", options, "start"});
  if (!error.empty()) error += "; the " + who + "'s log ends with:\n" + logTail(log);
  return error;
}

std::string stopServer(const std::string& data, const std::string& mode) {
  return runAsServerUser(std::string(kPostgresBin) + "/pg_ctl", {"-D", data, "-m", mode, "-w", "-t", "60", "stop"});
}

}  // namespace

int holdFreePort(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string runAsServerUser(const std::string& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  std::vector<std::string> all;
  std::string runner = binary;
  if (::geteuid() == 0) {
    runner = "/usr/sbin/runuser";
    all = {"-u", "postgres", "--", binary};
  }
  all.insert(all.end(), args.begin(), args.end());
  RunOptions options;
  options.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.timeoutSeconds = 120;
  const RunResult result = runBinary(runner, all, options);
  if (result.exitStatus == 0) return {};
  const std::string program = binary.substr(binary.rfind('/') + 1);
  return program + " failed (status " + std::to_string(result.exitStatus) + "): " + result.err + result.out;
}

PostgresTlsConfig postgresTlsConfig(const std::string& certFile, const std::string& keyFile) {
  return {{"listen_addresses = '127.0.0.1'", "ssl = on", "ssl_cert_file = '" + certFile + "'",
           "ssl_key_file = '" + keyFile + "'"},
          {"hostssl all tolv all scram-sha-256"}};
}

std::string PostgresCluster::run(const std::string& program, const std::vector<std::string>& args) const {
  return runAsServerUser(std::string(kPostgresBin) + "/" + program, args);
}

PostgresCluster::PostgresCluster(const PostgresClusterOptions& options) : tls_(options.tls) {
  for (const char* program : {"initdb", "pg_ctl", "postgres"}) {
    if (!isExecutable(std::string(kPostgresBin) + "/" + program)) {
      error_ = std::string("PostgreSQL 15's server programs are not installed (no ") + kPostgresBin + "/" + program +
               "); run tools/deps.sh";
      return;
    }
  }
  if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
    error_ = "running as root and there is no user postgres to run the server as";
    return;
  }
  char folderTemplate[] = "/tmp/tolv-pg-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  folder_ = folderTemplate;
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (::chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      error_ = "cannot give " + folder_ + " to the user postgres";
      return;
    }
  }
  password_ = "pw-" + randomHex(12);
  // The server's copy of the password, readable by the server's user only; the store's copy
  // (passwordFile_) is the test's own.
  const std::string serverPassword = folder_ + "/initdb-password";
  {
    std::ofstream out(serverPassword);
    out << password_ << "\n";
  }
  ::chmod(serverPassword.c_str(), 0600);
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    [[maybe_unused]] const int ignored = ::chown(serverPassword.c_str(), user->pw_uid, user->pw_gid);
  }
  if (auto error = run("initdb", {"-D", folder_ + "/data", "-U", "tolv", "--pwfile=" + serverPassword, "-A",
                                  "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"});
      !error.empty()) {
    error_ = error;
    return;
  }
  std::filesystem::remove(serverPassword);
  char fileTemplate[] = "/tmp/tolv-pg-password-XXXXXX";
  const int fd = ::mkstemp(fileTemplate);
  if (fd < 0) {
    error_ = "cannot write the password file";
    return;
  }
  passwordFile_ = fileTemplate;
  const std::string line = password_ + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (tls_) {
    error_ = setUpTls();
    if (!error_.empty()) return;
  }
  error_ = start();
}

std::string PostgresCluster::setUpTls() {
  portHolder_ = holdFreePort(&port_);
  if (portHolder_ < 0) return "cannot find a free port on 127.0.0.1";
  // The server's certificate and key, for its user: the key owned by it, mode 0600, as
  // PostgreSQL demands.
  const std::string tlsFolder = folder_ + "/tls";
  std::error_code failed;
  std::filesystem::create_directory(tlsFolder, failed);
  if (failed) return "cannot make " + tlsFolder;
  TestCertificates certs;
  std::string error;
  if (!makeTestCertificates(tlsFolder, &certs, &error, true)) return error;
  if (!giveToServerUser(certs.server.certFile) || !giveToServerUser(certs.server.keyFile)) {
    return "cannot give the server's certificate and key to the user postgres";
  }
  caFile_ = certs.caFile;
  const PostgresTlsConfig config = postgresTlsConfig(certs.server.certFile, certs.server.keyFile);
  {
    std::ofstream conf(folder_ + "/data/postgresql.conf", std::ios::app);
    for (const auto& line : config.settings) conf << line << "\n";
    if (!conf) return "cannot write postgresql.conf";
  }
  // The unix socket for query(); TCP only as hostssl.
  std::ofstream hba(folder_ + "/data/pg_hba.conf", std::ios::trunc);
  hba << "local all all scram-sha-256\n";
  for (const auto& line : config.hba) hba << line << "\n";
  if (!hba) return "cannot write pg_hba.conf";
  return {};
}

PostgresCluster::~PostgresCluster() {
  if (running_) stop("immediate");
  if (portHolder_ >= 0) ::close(portHolder_);
  if (!passwordFile_.empty()) std::filesystem::remove(passwordFile_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string PostgresCluster::start() {
  std::string error = startServer(folder_ + "/data", folder_, port_, tls_, "server");
  running_ = error.empty();
  return error;
}

std::string PostgresCluster::stop(const std::string& mode) {
  std::string error = stopServer(folder_ + "/data", mode);
  if (error.empty()) running_ = false;
  return error;
}

std::string PostgresCluster::uri(const std::string& name) const {
  return "postgresql://tolv@/" + name + "?host=" + folder_ + "&port=" + std::to_string(port_);
}

std::string PostgresCluster::tcpUri(const std::string& name) const {
  return "postgresql://tolv@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string PostgresCluster::query(const std::string& name, const std::string& sql) const {
  return queryAt(uri(name), sql);
}

std::string PostgresCluster::queryAt(const std::string& target, const std::string& sql) const {
  const char* keywords[] = {"dbname", "password", nullptr};
  const char* values[] = {target.c_str(), password_.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("error: ") + PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
      out = PQgetvalue(result, 0, 0);
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      out = std::string("error: ") + PQresultErrorMessage(result);
    }
    PQclear(result);
  }
  PQfinish(conn);
  return out;
}

std::string PostgresCluster::newDatabase() {
  if (!ok()) return {};
  const std::string name = "tolv_test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  if (query("postgres", "CREATE DATABASE " + name).starts_with("error")) return {};
  return name;
}

std::string PostgresCluster::createDatabase() {
  const std::string name = newDatabase();
  return name.empty() ? std::string() : uri(name);
}

PostgresStandby::PostgresStandby(const PostgresCluster& primary) : primary_(primary) {
  if (!primary.ok()) {
    error_ = "no PostgreSQL cluster: " + primary.error();
    return;
  }
  if (!isExecutable(std::string(kPostgresBin) + "/pg_basebackup")) {
    error_ = std::string("PostgreSQL 15's pg_basebackup is not installed (no ") + kPostgresBin + "/pg_basebackup)";
    return;
  }
  char folderTemplate[] = "/tmp/tolv-pg-standby-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    error_ = "cannot make a temporary folder";
    return;
  }
  folder_ = folderTemplate;
  if (!giveToServerUser(folder_)) {
    error_ = "cannot give " + folder_ + " to the user postgres";
    return;
  }
  // The primary's initdb allows replication connections on its unix socket (pg_hba.conf's
  // "local replication all"), with the superuser's password.
  const std::string primaryConn =
      "host=" + primary.folder() + " port=" + std::to_string(primary.socketPort()) + " user=tolv";
  if (auto error = runAsServerUser(std::string(kPostgresBin) + "/pg_basebackup",
                                   {"-D", folder_ + "/data", "-d", primaryConn, "-X", "stream", "-c", "fast",
                                    "--no-sync", "-R"},
                                   {"PGPASSWORD=" + primary.password()});
      !error.empty()) {
    error_ = error;
    return;
  }
  // -R wrote standby.signal; the connection to the primary is written out whole here.
  {
    std::ofstream conf(folder_ + "/data/postgresql.auto.conf", std::ios::app);
    conf << "primary_conninfo = '" << primaryConn << " password=" << primary.password() << "'\n";
    if (!conf) {
      error_ = "cannot write the standby's postgresql.auto.conf";
      return;
    }
  }
  error_ = start();
}

PostgresStandby::~PostgresStandby() {
  if (running_) stop("immediate");
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string PostgresStandby::run(const std::string& program, const std::vector<std::string>& args) const {
  return runAsServerUser(std::string(kPostgresBin) + "/" + program, args);
}

std::string PostgresStandby::start() {
  // As the primary runs, on a socket of its own (and no TCP, whatever the copied
  // postgresql.conf says).
  std::string error = startServer(folder_ + "/data", folder_, primary_.socketPort(), false, "standby");
  running_ = error.empty();
  return error;
}

std::string PostgresStandby::stop(const std::string& mode) {
  std::string error = stopServer(folder_ + "/data", mode);
  if (error.empty()) running_ = false;
  return error;
}

std::string PostgresStandby::uri(const std::string& name) const {
  return "postgresql://tolv@/" + name + "?host=" + folder_ + "&port=" + std::to_string(primary_.socketPort());
}

std::string PostgresStandby::query(const std::string& name, const std::string& sql) const {
  return primary_.queryAt(uri(name), sql);
}

bool PostgresStandby::catchUp(const std::string& name) const {
  const std::string written = primary_.query(name, "SELECT pg_current_wal_lsn()");
  if (written.empty() || written.starts_with("error")) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (query(name, "SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn") != "t") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool PostgresStandby::pauseReplay(const std::string& name) const {
  if (query(name, "SELECT pg_wal_replay_pause()").starts_with("error")) return false;
  // Paused once the startup process has seen the request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (query(name, "SELECT pg_get_wal_replay_pause_state()") != "paused") {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool PostgresStandby::resumeReplay(const std::string& name) const {
  return !query(name, "SELECT pg_wal_replay_resume()").starts_with("error");
}

PostgresCluster& sharedPostgresCluster() {
  static PostgresCluster cluster;
  return cluster;
}

PostgresCluster& sharedTlsPostgresCluster() {
  static PostgresCluster cluster(PostgresClusterOptions{.tls = true});
  return cluster;
}

}  // namespace testsupport
