// A throw-away PostgreSQL cluster for tests: initdb in a fresh temporary folder, served on a
// unix socket in that folder (and, with TLS, on TCP at 127.0.0.1), stopped and removed with the
// value. As root, the server's programs run as the `postgres` user (runuser), since PostgreSQL
// refuses to run as root. Every connection needs the superuser's password (scram-sha-256), so
// that the store's password handling is exercised.
//
//   PostgresCluster& cluster = sharedPostgresCluster();
//   if (!cluster.ok()) GTEST_SKIP() << cluster.error();
//   std::string uri = cluster.createDatabase();   // a fresh database of its own
//
//   PostgresCluster& tls = sharedTlsPostgresCluster();   // TLS only over TCP
//   std::string uri = tls.tcpUri(tls.newDatabase()) + "?sslmode=verify-full&sslrootcert=" + tls.caFile();
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct PostgresClusterOptions {
  /// Also serve TCP on 127.0.0.1, on a port of the cluster's own, with TLS only: ssl = on with
  /// a certificate for 127.0.0.1 and localhost that a throw-away CA (caFile()) issued, and
  /// pg_hba.conf taking a TCP connection only as hostssl, so that one without TLS is refused.
  bool tls = false;
};

/// What a cluster with TLS adds to its configuration, with the server's certificate and key
/// files; the man page shows the same lines.
struct PostgresTlsConfig {
  std::vector<std::string> settings;  // postgresql.conf
  std::vector<std::string> hba;       // pg_hba.conf, after the unix socket's line
};
PostgresTlsConfig postgresTlsConfig(const std::string& certFile, const std::string& keyFile);

/// Where Debian's PostgreSQL 15 server programs are.
inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

class PostgresCluster {
 public:
  /// Makes and starts the cluster; ok() says whether it runs.
  PostgresCluster() : PostgresCluster(PostgresClusterOptions{}) {}
  explicit PostgresCluster(const PostgresClusterOptions& options);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  /// False when the cluster does not run; error() says why (the server programs are missing,
  /// initdb failed, …).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  /// A new, empty database; its libpq URI on the unix socket (without the password). Empty
  /// when it failed.
  std::string createDatabase();
  /// The same; the database's name.
  std::string newDatabase();

  /// The URI of the database `name` on the unix socket.
  std::string uri(const std::string& name) const;
  /// The folder of the unix socket (and of the cluster), and the port in the socket's name.
  const std::string& folder() const { return folder_; }
  int socketPort() const { return port_; }

  /// With TLS: the TCP port on 127.0.0.1 (0 without), the URI of the database `name` there
  /// (postgresql://tolv@127.0.0.1:PORT/name, without sslmode), and the CA that issued the
  /// server's certificate.
  int port() const { return tls_ ? port_ : 0; }
  std::string tcpUri(const std::string& name) const;
  const std::string& caFile() const { return caFile_; }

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
  /// The same on the database of the libpq URI `uri` (the password is added).
  std::string queryAt(const std::string& uri, const std::string& sql) const;

 private:
  std::string run(const std::string& program, const std::vector<std::string>& args) const;
  std::string setUpTls();

  std::string folder_;
  std::string password_;
  std::string passwordFile_;
  std::string error_;
  bool running_ = false;
  int databases_ = 0;
  bool tls_ = false;
  int port_ = 5432;  // without TLS only the socket's name: nothing listens on TCP
  // With TLS: a socket bound to the port (not listening) for the cluster's life, so that no
  // other program is given the port while the server is being started or restarted.
  int portHolder_ = -1;
  std::string caFile_;
};

/// A socket bound to a free port on 127.0.0.1 and not listening, its port in *port; -1 when
/// none could be had. Bound with SO_REUSEADDR, as servers bind theirs, so that a server may
/// listen on the port while the socket keeps it from everyone else.
int holdFreePort(int* port);

/// Runs `binary` with `args`, as the user postgres when the test runs as root (through
/// runuser), with `env` added to its environment; returns its error ("NAME failed (status N):
/// …"), empty on success.
std::string runAsServerUser(const std::string& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {});

/// A streaming hot standby of a running cluster: pg_basebackup of it into a temporary folder of
/// its own, with standby.signal and a primary_conninfo naming the primary's unix socket, its
/// superuser and password; served on a unix socket in its own folder only. Stopped and removed
/// with the value, which the primary must outlive.
///
///   PostgresStandby standby(cluster);
///   if (!standby.ok()) GTEST_SKIP() << standby.error();
///   std::string replica = standby.uri(name);
class PostgresStandby {
 public:
  explicit PostgresStandby(const PostgresCluster& primary);
  ~PostgresStandby();
  PostgresStandby(const PostgresStandby&) = delete;
  PostgresStandby& operator=(const PostgresStandby&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  /// The URI of the database `name` on the standby's unix socket.
  std::string uri(const std::string& name) const;
  /// Runs `sql` on the standby's database `name` (PostgresCluster::query).
  std::string query(const std::string& name, const std::string& sql) const;

  /// pg_ctl's stop (`mode` "fast" or "immediate") and start (waits until it takes connections).
  std::string stop(const std::string& mode);
  std::string start();

  /// Waits until the standby has replayed everything the primary had written when asked
  /// (polling, for at most 60 s); false when it did not.
  bool catchUp(const std::string& name) const;
  /// Stops and resumes the replay of what the primary writes (pg_wal_replay_pause/resume).
  bool pauseReplay(const std::string& name) const;
  bool resumeReplay(const std::string& name) const;

 private:
  std::string run(const std::string& program, const std::vector<std::string>& args) const;

  const PostgresCluster& primary_;
  std::string folder_;
  std::string error_;
  bool running_ = false;
};

/// One cluster for the whole test program, started on first use and stopped at its end.
PostgresCluster& sharedPostgresCluster();
/// The same with TLS over TCP (PostgresClusterOptions::tls).
PostgresCluster& sharedTlsPostgresCluster();

}  // namespace testsupport
