// The throw-away PostgreSQL cluster of the tests.
#include "tests/support/postgres_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "tests/support/run_binary.h"

namespace testsupport {

namespace {

// The socket is named after this port; nothing listens on TCP.
constexpr const char* kPort = "5432";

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

}  // namespace

std::string PostgresCluster::run(const std::string& program, const std::vector<std::string>& args) const {
  const std::string binary = std::string(kPostgresBin) + "/" + program;
  std::vector<std::string> all;
  std::string runner = binary;
  if (::geteuid() == 0) {
    runner = "/usr/sbin/runuser";
    all = {"-u", "postgres", "--", binary};
  }
  all.insert(all.end(), args.begin(), args.end());
  RunOptions options;
  options.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  options.timeoutSeconds = 120;
  const RunResult result = runBinary(runner, all, options);
  if (result.exitStatus == 0) return {};
  return program + " failed (status " + std::to_string(result.exitStatus) + "): " + result.err + result.out;
}

PostgresCluster::PostgresCluster() {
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
  error_ = start();
}

PostgresCluster::~PostgresCluster() {
  if (running_) stop("immediate");
  if (!passwordFile_.empty()) std::filesystem::remove(passwordFile_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string PostgresCluster::start() {
  // fsync off: the tests end processes, never the machine; a commit still waits for its WAL
  // write (synchronous_commit), which is what a killed server must not lose.
  const std::string options = "-c listen_addresses='' -k " + folder_ + " -p " + kPort +
                              " -c fsync=off -c max_connections=200 -c shared_buffers=64MB";
  std::string error =
      run("pg_ctl", {"-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w", "-t", "60", "-o", options, "start"});
  if (error.empty()) running_ = true;
  return error;
}

std::string PostgresCluster::stop(const std::string& mode) {
  std::string error = run("pg_ctl", {"-D", folder_ + "/data", "-m", mode, "-w", "-t", "60", "stop"});
  if (error.empty()) running_ = false;
  return error;
}

std::string PostgresCluster::uri(const std::string& name) const {
  return "postgresql://tolv@/" + name + "?host=" + folder_ + "&port=" + kPort;
}

std::string PostgresCluster::query(const std::string& name, const std::string& sql) const {
  const char* keywords[] = {"dbname", "password", nullptr};
  const std::string target = uri(name);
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

std::string PostgresCluster::createDatabase() {
  if (!ok()) return {};
  const std::string name = "tolv_test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
  if (query("postgres", "CREATE DATABASE " + name).starts_with("error")) return {};
  return uri(name);
}

PostgresCluster& sharedPostgresCluster() {
  static PostgresCluster cluster;
  return cluster;
}

}  // namespace testsupport
