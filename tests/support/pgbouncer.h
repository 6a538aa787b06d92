// A throw-away pgbouncer for tests: Debian's pgbouncer in transaction mode on 127.0.0.1, in front
// of a test cluster (tests/support/postgres_cluster.h), every database of the cluster under its
// own name, with the cluster's superuser and password (scram-sha-256 on both sides). Its
// configuration lives in a temporary folder; it stops with the value. As root it runs as the
// user postgres (pgbouncer -u), since it refuses to run as root.
//
//   PgBouncer& bouncer = sharedPgBouncer();
//   if (!bouncer.ok()) GTEST_SKIP() << bouncer.error();
//   std::string uri = bouncer.uri(cluster.newDatabase());
#pragma once

#include <memory>
#include <string>

#include "tests/support/postgres_cluster.h"
#include "tests/support/run_binary.h"

namespace testsupport {

/// Where Debian's pgbouncer is.
inline constexpr const char* kPgBouncerBinary = "/usr/sbin/pgbouncer";

struct PgBouncerOptions {
  /// Server connections per database and user: the clients beyond it wait for one.
  int poolSize = 4;
};

class PgBouncer {
 public:
  /// Starts pgbouncer in front of `cluster` (which must outlive it) and waits until it answers a
  /// query on the database postgres; ok() says whether it runs.
  explicit PgBouncer(const PostgresCluster& cluster, const PgBouncerOptions& options = {});
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  /// False when it does not run; error() says why (pgbouncer is missing, the cluster does not
  /// run, it did not start).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  /// The URI of the cluster's database `name` through pgbouncer (without the password, which is
  /// the cluster's).
  std::string uri(const std::string& name) const;
  int port() const { return port_; }

 private:
  std::string error_;
  std::unique_ptr<TempDir> folder_;
  std::unique_ptr<Child> process_;
  int port_ = 0;
  int portHolder_ = -1;
};

/// One pgbouncer (pool size 4) in front of sharedPostgresCluster() for the whole test program.
PgBouncer& sharedPgBouncer();

}  // namespace testsupport
