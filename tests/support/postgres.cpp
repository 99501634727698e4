/*
 * Builds and drives a throwaway PostgreSQL cluster by running initdb, pg_ctl and psql as child
 * processes. The constructor runs initdb, then makes postgresql.conf include tamrix_test.conf,
 * which holds a probed free port. It starts the server, creates the role and database over the
 * unix socket and writes a password file. Every program goes through run, which adds runuser under
 * root, strips PG* variables and throws with the log's tail. SharedPostgres keeps one server per
 * process, built on the first call.
 */
#include "tests/support/postgres.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace tamrix::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerUser = "postgres";
// Any one server program; initdb and a start take a second or two on an idle machine.
constexpr std::chrono::seconds kProgramLimit{120};

// The newest Debian cluster binaries, else the directory of an initdb on PATH.
fs::path findBinDir() {
  fs::path best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries count, which also keeps stoi from throwing. If both 15 and 16 hold
    // bin/initdb, 16/bin wins; a missing /usr/lib/postgresql sets ec and yields no entries.
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!fs::exists(entry.path() / "bin" / "initdb")) continue;
    if (const int version = std::stoi(name); version > best_version) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  if (!best.empty()) return best;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // The min turns npos into the end of the string, so the last entry is visited too: "a::b" yields
  // a, an empty entry that is skipped, and b. A directory counts only when both initdb and pg_ctl
  // in it are executable.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir / "initdb").c_str(), X_OK) == 0 &&
        access((dir / "pg_ctl").c_str(), X_OK) == 0)
      return dir;
    start = end + 1;
  }
  return {};
}

bool runningAsRoot() { return geteuid() == 0; }

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    char buf[3];
    // Two hex digits per byte, so 12 bytes give 24 characters.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rd() & 0xFF));
    out += buf;
  }
  return out;
}

std::string tail(const std::string& s, size_t n) {
  // Keeps the last n characters behind "...", so an error carries the end of a long server log.
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

}  // namespace

std::string PostgresServer::Unavailable() {
  if (findBinDir().empty())
    return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb and no initdb on "
           "PATH; Debian package postgresql)";
  if (runningAsRoot()) {
    if (getpwnam(kServerUser) == nullptr)
      return std::string("running as root and there is no user ") + kServerUser +
             " to run the server as (the server refuses root)";
    if (!HaveProgram("runuser")) return "running as root and runuser is missing";
  }
  return {};
}

PostgresServer::PostgresServer() : bindir_(findBinDir()) {
  if (const std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
  data_ = dir_.path() / "data";
  log_ = dir_.path() / "server.log";
  passfile_ = dir_.path() / "passfile";
  if (runningAsRoot()) {
    const passwd* pw = getpwnam(kServerUser);
    // The server's account must own the directory to create the cluster and its socket there. pw
    // is non-null because Unavailable has just checked that the account exists.
    if (chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot give " + dir_.path().string() + " to " + kServerUser);
  }
  // Local socket logins are trusted for the superuser's set-up, while TCP logins need a SCRAM
  // password. --no-sync skips flushing files to disk.
  run({bin("initdb"), "--pgdata=" + data_.string(), "--username=postgres", "--encoding=UTF8",
       "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync",
       "--no-instructions"});
  // Settings in a file of their own, so that restarts keep them; durability is not wanted
  // from a cluster that is removed at the end.
  std::ofstream(data_ / "postgresql.conf", std::ios::app)
      << "\ninclude_if_exists = 'tamrix_test.conf'\n";
  // Up to three attempts, each probing a new port and rewriting tamrix_test.conf with it. A failed
  // start is retried only when the log says the bind failed; any other failure is thrown at once.
  for (int attempt = 1;; ++attempt) {
    close(ListenOnLoopback(&port_));
    std::ofstream(data_ / "tamrix_test.conf", std::ios::trunc)
        << "listen_addresses = '127.0.0.1'\n"
        << "port = " << port_ << "\n"
        << "unix_socket_directories = '" << dir_.path().string() << "'\n"
        << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
        << "shared_buffers = 16MB\nmax_connections = 40\n";
    try {
      Start();
      break;
    } catch (const std::runtime_error&) {
      // Another program may have taken the free port between the probe and the start.
      if (attempt == 3 || ReadFile(log_).find("could not bind") == std::string::npos) throw;
    }
  }
  // Hex digits contain no quote, so the password can go straight into the SQL string literal
  // below.
  password_ = randomHex(12);
  Superuser("CREATE ROLE " + role_ + " LOGIN PASSWORD '" + password_ + "';\nCREATE DATABASE " +
            database_ + " OWNER " + role_ + ";\n");
  {
    std::ofstream out(passfile_, std::ios::trunc);
    // The line follows libpq's host:port:database:user:password layout, and * matches any
    // database, so URIs for databases made by CreateDatabase find it too.
    out << "127.0.0.1:" << port_ << ":*:" << role_ << ":" << password_ << "\n";
  }
  // libpq ignores a password file that group or others can read.
  chmod(passfile_.c_str(), 0600);
}

PostgresServer::~PostgresServer() {
  // Stop has already brought the server down. The destructor calls Run rather than run, which
  // throws, so a failing pg_ctl cannot throw from here.
  if (!running_) return;
  // The cluster is removed right after: no need for a clean shutdown.
  RunOptions options;
  options.cwd = dir_.path();
  options.timeout = kProgramLimit;
  Run(asServerUser({bin("pg_ctl"), "--pgdata=" + data_.string(), "--mode=immediate", "--wait",
                    "--silent", "stop"}),
      options);
}

std::string PostgresServer::Uri() const { return Uri(database_); }

std::string PostgresServer::UriWithPassfile() const { return UriWithPassfile(database_); }

std::string PostgresServer::Uri(const std::string& database) const {
  // No password is embedded; the existing '?' query lets UriWithPassfile append its parameter with
  // '&'.
  return "postgresql://" + role_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database +
         "?sslmode=disable";
}

std::string PostgresServer::UriWithPassfile(const std::string& database) const {
  return Uri(database) + "&passfile=" + passfile_.string();
}

std::string PostgresServer::CreateDatabase(const std::string& prefix) {
  // The counter keeps names unique per server object: prefix audit in pid 4242 gives audit_4242_0,
  // then audit_4242_1.
  const std::string name =
      prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(databases_++);
  Superuser("CREATE DATABASE " + name + " OWNER " + role_ + ";\n");
  return name;
}

std::string PostgresServer::Superuser(const std::string& sql) const {
  // The host is the socket directory, where trust lets postgres in without a password.
  // ON_ERROR_STOP makes psql exit non-zero at the first failing statement, so run throws. --file=-
  // reads the SQL given as input.
  return run(
      {bin("psql"), "--no-psqlrc", "--quiet", "--no-align", "--tuples-only",
       "--set=ON_ERROR_STOP=1", "--host=" + dir_.path().string(), "--port=" + std::to_string(port_),
       "--username=postgres", "--dbname=postgres", "--file=-"},
      sql);
}

void PostgresServer::Restart() {
  run({bin("pg_ctl"), "--pgdata=" + data_.string(), "--log=" + log_.string(), "--mode=fast",
       "--wait", "--timeout=60", "--silent", "restart"});
  // running_ changes only after pg_ctl succeeded, because run throws otherwise; Stop and Start
  // follow the same order.
  running_ = true;
}

void PostgresServer::Stop() {
  run({bin("pg_ctl"), "--pgdata=" + data_.string(), "--mode=fast", "--wait", "--timeout=60",
       "--silent", "stop"});
  running_ = false;
}

void PostgresServer::Start() {
  run({bin("pg_ctl"), "--pgdata=" + data_.string(), "--log=" + log_.string(), "--wait",
       "--timeout=60", "--silent", "start"});
  running_ = true;
}

std::vector<std::string> PostgresServer::asServerUser(std::vector<std::string> argv) const {
  if (runningAsRoot()) argv.insert(argv.begin(), {"runuser", "-u", kServerUser, "--"});
  return argv;
}

std::string PostgresServer::run(std::vector<std::string> argv, const std::string& input) const {
  RunOptions options;
  options.input = input;
  options.cwd = dir_.path();  // the server's user may not enter the test's directory
  options.timeout = kProgramLimit;
  // The test's own environment must not point the programs at another server.
  for (const char* name :
       {"PGHOST", "PGHOSTADDR", "PGPORT", "PGUSER", "PGDATABASE", "PGDATA", "PGOPTIONS",
        "PGSERVICE", "PGSERVICEFILE", "PGPASSFILE", "PGPASSWORD", "PGSSLMODE", "PGTZ"})
    options.env[name] = std::nullopt;
  options.env["LC_ALL"] = "C";
  const std::string program = fs::path(argv[0]).filename().string();
  const RunResult r = Run(asServerUser(std::move(argv)), options);
  // A program that timed out counts as failed even when its status reads zero.
  if (r.status == 0 && !r.timed_out) return r.out;
  throw std::runtime_error(program + (r.timed_out ? " timed out" : " failed") + ": " + r.err +
                           r.out + "\nserver log:\n" + tail(ReadFile(log_), 4000));
}

std::string PostgresServer::bin(const std::string& program) const {
  return (bindir_ / program).string();
}

PostgresServer* SharedPostgres() {
  static std::unique_ptr<PostgresServer> server;
  static std::string failure;
  static bool tried = false;
  // Only the first call tries to build the server; later calls reuse its outcome.
  if (!tried) {
    tried = true;
    // Here both server and failure stay empty, so this call and every later one return null.
    if (!PostgresServer::Unavailable().empty()) return nullptr;
    try {
      server = std::make_unique<PostgresServer>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // A failed build is kept and rethrown on every call, so each test sees the reason.
  if (!failure.empty()) throw std::runtime_error(failure);
  return server.get();
}

PostgresServer* RunningPostgres(std::string* why) {
  PostgresServer* server = SharedPostgres();
  if (server == nullptr) {
    *why = PostgresServer::Unavailable();
    return nullptr;
  }
  // Starts the server again on its same data and port when an earlier test stopped it.
  if (!server->running()) server->Start();
  return server;
}

}  // namespace tamrix::test
