// The throw-away pgbouncer of the tests.
#include "tests/support/pgbouncer.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace testsupport {

namespace {

// True when a query through pgbouncer on the database postgres is answered.
bool answers(const std::string& uri, const std::string& password) {
  const char* keywords[] = {"dbname", "password", "connect_timeout", nullptr};
  const char* values[] = {uri.c_str(), password.c_str(), "2", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  bool ok = false;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, "SELECT 1");
    ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
  }
  PQfinish(conn);
  return ok;
}

}  // namespace

PgBouncer::PgBouncer(const PostgresCluster& cluster, const PgBouncerOptions& options) {
  if (::access(kPgBouncerBinary, X_OK) != 0) {
    error_ = std::string("pgbouncer is not installed (no ") + kPgBouncerBinary + "); run tools/deps.sh";
    return;
  }
  if (!cluster.ok()) {
    error_ = "no PostgreSQL cluster: " + cluster.error();
    return;
  }
  portHolder_ = holdFreePort(&port_);
  if (portHolder_ < 0) {
    error_ = "cannot find a free port on 127.0.0.1";
    return;
  }
  folder_ = std::make_unique<TempDir>();
  const std::string dir = folder_->path();
  // The clients' password and the one pgbouncer logs in to the server with: the cluster's.
  folder_->write("users.txt", "\"tolv\" \"" + cluster.password() + "\"\n");
  folder_->write("pgbouncer.ini",
                 "[databases]\n"
                 "* = host=" + cluster.folder() + " port=" + std::to_string(cluster.socketPort()) +
                     "\n"
                     "[pgbouncer]\n"
                     "listen_addr = 127.0.0.1\n"
                     "listen_port = " + std::to_string(port_) +
                     "\n"
                     "unix_socket_dir =\n"
                     "auth_type = scram-sha-256\n"
                     "auth_file = " + dir + "/users.txt\n"
                     "pool_mode = transaction\n"
                     "default_pool_size = " + std::to_string(options.poolSize) +
                     "\n"
                     "max_client_conn = 2000\n"
                     "max_db_connections = 0\n"
                     "server_check_delay = 0\n"
                     "logfile =\n"
                     "pidfile =\n");
  ::chmod((dir + "/users.txt").c_str(), 0600);
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    // pgbouncer refuses to run as root; its files are the user postgres's.
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) {
      error_ = "running as root and there is no user postgres to run pgbouncer as";
      return;
    }
    for (const std::string& path : {dir, dir + "/users.txt", dir + "/pgbouncer.ini"}) {
      if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        error_ = "cannot give " + path + " to the user postgres";
        return;
      }
    }
    args = {"-u", "postgres"};
  }
  args.push_back(dir + "/pgbouncer.ini");
  RunOptions run;
  run.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  process_ = std::make_unique<Child>(kPgBouncerBinary, args, run);
  if (!process_->started()) {
    error_ = "cannot start pgbouncer";
    return;
  }
  // Ready once it answers; a pgbouncer that ended says why on its standard error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answers(uri("postgres"), cluster.password())) {
    if (process_->waitFor(std::chrono::milliseconds(20))) {
      error_ = "pgbouncer ended (status " + std::to_string(process_->exitStatus()) + "): " + process_->errors();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "pgbouncer did not answer within 60 s: " + process_->errors();
      return;
    }
  }
}

PgBouncer::~PgBouncer() {
  if (process_ != nullptr && process_->running()) process_->stop(SIGTERM);
  if (portHolder_ >= 0) ::close(portHolder_);
}

std::string PgBouncer::uri(const std::string& name) const {
  return "postgresql://tolv@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

PgBouncer& sharedPgBouncer() {
  static PgBouncer bouncer(sharedPostgresCluster());
  return bouncer;
}

}  // namespace testsupport
