// A throw-away PostgreSQL cluster for tests: initdb in a fresh temporary folder, served on a
// unix socket in that folder only (no TCP listener), stopped and removed with the value. As
// root, the server's programs run as the `postgres` user (runuser), since PostgreSQL refuses to
// run as root. Every connection needs the superuser's password (scram-sha-256), so that the
// store's password handling is exercised.
//
//   PostgresCluster& cluster = sharedPostgresCluster();
//   if (!cluster.ok()) GTEST_SKIP() << cluster.error();
//   std::string uri = cluster.createDatabase();   // a fresh database of its own
#pragma once

#include <string>
#include <vector>

namespace testsupport {

/// Where Debian's PostgreSQL 15 server programs are.
inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

class PostgresCluster {
 public:
  /// Makes and starts the cluster; ok() says whether it runs.
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  /// False when the cluster does not run; error() says why (the server programs are missing,
  /// initdb failed, …).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  /// A new, empty database; its libpq URI (without the password). Empty when it failed.
  std::string createDatabase();

  /// The URI of the database `name`.
  std::string uri(const std::string& name) const;

  /// The superuser's password, and a file holding it (mode 0600) for --db-password-file.
  const std::string& password() const { return password_; }
  const std::string& passwordFile() const { return passwordFile_; }

  /// Stops the server with pg_ctl's `mode` ("fast" or "immediate"); returns pg_ctl's error.
  std::string stop(const std::string& mode);
  /// Starts it again (waits until it accepts connections); returns pg_ctl's error.
  std::string start();

  /// Runs `sql` as the superuser on database `name`; returns the first column of the first row
  /// (empty when none), or "error: …".
  std::string query(const std::string& name, const std::string& sql) const;

 private:
  std::string run(const std::string& program, const std::vector<std::string>& args) const;

  std::string folder_;
  std::string password_;
  std::string passwordFile_;
  std::string error_;
  bool running_ = false;
  int databases_ = 0;
};

/// One cluster for the whole test program, started on first use and stopped at its end.
PostgresCluster& sharedPostgresCluster();

}  // namespace testsupport
