#pragma once
// A PostgreSQL server of the test's own: a cluster that initdb makes in a temporary directory,
// listening on a free port of 127.0.0.1 and on a unix socket in that directory, with a role and
// a database made for the test. The server refuses to run as root, so when the test runs as
// root every server program runs as the postgres user.
//
// Connections from 127.0.0.1 need the role's password (SCRAM), which a password file holds;
// the unix socket, reachable by the server's user alone, lets the superuser in for set-up.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::test {

/// A running PostgreSQL cluster for one test binary. Every method throws std::runtime_error
/// (with the server's log) when a server program fails.
class PostgresServer {
 public:
  /// Why no server can run here (no PostgreSQL binaries, no user to run them as), or empty.
  static std::string Unavailable();

  /// Makes the cluster, starts it and creates the role and the database.
  PostgresServer();
  /// Stops the server and removes the cluster.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  /// postgresql://ROLE@127.0.0.1:PORT/DATABASE, its password in the password file.
  std::string Uri() const;
  /// Uri() with libpq's passfile parameter naming the password file.
  std::string UriWithPassfile() const;
  /// Uri() and UriWithPassfile() naming `database` instead of the server's own.
  std::string Uri(const std::string& database) const;
  std::string UriWithPassfile(const std::string& database) const;
  /// A fresh empty database owned by the role, named PREFIX_PID_N; returns its name.
  std::string CreateDatabase(const std::string& prefix);
  int port() const { return port_; }
  const std::string& role() const { return role_; }
  const std::string& password() const { return password_; }
  /// A libpq password file (mode 0600) with the role's password for this server.
  const std::filesystem::path& passfile() const { return passfile_; }

  /// Runs `sql` through psql as the superuser on the unix socket; returns psql's output.
  std::string Superuser(const std::string& sql) const;

  /// Restarts the server (fast shutdown: sessions are ended, then it starts again).
  void Restart();
  /// Stops the server (fast shutdown).
  void Stop();
  /// Starts the stopped server again on the same port.
  void Start();
  bool running() const { return running_; }

 private:
  // `argv` with the server user's runuser prefix when running as root.
  std::vector<std::string> asServerUser(std::vector<std::string> argv) const;
  // Runs a server program; throws with its output and the server's log when it fails.
  std::string run(std::vector<std::string> argv, const std::string& input = {}) const;
  std::string bin(const std::string& program) const;

  TempDir dir_;
  std::filesystem::path bindir_;
  std::filesystem::path data_;
  std::filesystem::path log_;
  std::filesystem::path passfile_;
  std::string role_ = "tamrix_test";
  std::string database_ = "tamrix_test";
  std::string password_;
  int port_ = 0;
  bool running_ = false;
  int databases_ = 0;
};

/// The test binary's one server, started on first use and removed at exit; null when
/// PostgresServer::Unavailable(). Throws, on every call, when it is there but fails to start.
PostgresServer* SharedPostgres();
/// SharedPostgres(), started again when a test left it stopped; null with `*why` saying why
/// when no server can run here.
PostgresServer* RunningPostgres(std::string* why);

}  // namespace tamrix::test
