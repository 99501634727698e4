#include "service/store/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "internal/shell_word.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/store/internal.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr int kBusyTimeoutMs = 5000;
constexpr size_t kMaxBatch = 512;
// Events that are not decisions wait this long for others to share their commit (and its
// fsync); a decision commits at once, with whatever waits before it.
constexpr std::chrono::milliseconds kGroupWindow{10};
// While writes fail the writer tries again this often, so that it notices soon when the disk
// takes writes again (a decision tries at once besides).
constexpr std::chrono::milliseconds kFirstRetry = 500ms;
constexpr std::chrono::milliseconds kLastRetry = 5s;

// The file's format. user_version is the schema: 0 for a new file, kSchemaVersion once
// migrated; below 0 the file is damaged. Rules the code relies on beyond the columns:
// - enrollments.used: 0 unused, 1 spent by its enrollment, 2 voided by a newer invite.
// - meta 'passkeys_on' (value: the time it was set): approvals need a passkey. Set with the
//   first passkey or by --require-passkeys, deleted only by `approver open-links`; a change to
//   it and the audit row saying so commit together.
// Forward only: step N brings user_version N-1 to N. Never edit a step once released.
constexpr const char* kMigrations[] = {
    // 1: the audit trail.
    "CREATE TABLE audit ("
    "  id INTEGER PRIMARY KEY,"
    "  time TEXT NOT NULL,"
    "  event TEXT NOT NULL,"
    "  request TEXT NOT NULL,"
    "  bundle TEXT NOT NULL,"
    "  who TEXT NOT NULL,"
    "  address TEXT NOT NULL,"
    "  detail TEXT NOT NULL"
    ");",
    // 2: approvers, their passkeys, pending enrollments.
    "CREATE TABLE approvers ("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE,"
    "  all_bundles INTEGER NOT NULL,"
    "  created TEXT NOT NULL,"
    "  last_used TEXT"
    ");"
    "CREATE TABLE approver_bundles ("
    "  approver INTEGER NOT NULL REFERENCES approvers(id) ON DELETE CASCADE,"
    "  bundle TEXT NOT NULL,"
    "  PRIMARY KEY (approver, bundle)"
    ") WITHOUT ROWID;"
    "CREATE TABLE credentials ("
    "  id BLOB PRIMARY KEY,"
    "  approver INTEGER NOT NULL REFERENCES approvers(id) ON DELETE CASCADE,"
    "  public_key BLOB NOT NULL,"
    "  algorithm INTEGER NOT NULL,"
    "  sign_count INTEGER NOT NULL,"
    "  created TEXT NOT NULL,"
    "  last_used TEXT"
    ");"
    "CREATE INDEX credentials_by_approver ON credentials(approver);"
    "CREATE TABLE enrollments ("
    "  token_hash BLOB PRIMARY KEY,"
    "  approver INTEGER NOT NULL REFERENCES approvers(id) ON DELETE CASCADE,"
    "  expires TEXT NOT NULL,"
    "  used INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE INDEX enrollments_by_approver ON enrollments(approver);",
    // 3: settings that outlive the approvers; passkeys already enrolled are on.
    "CREATE TABLE meta ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL"
    ") WITHOUT ROWID;"
    "INSERT INTO meta (key, value) SELECT 'passkeys_on', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
    "WHERE EXISTS (SELECT 1 FROM credentials);",
    // 4: the open requests, so that a restart keeps them. names is a JSON array; the link
    // secret is kept as its SHA-256 only; closed is when the request left pending.
    "CREATE TABLE requests ("
    "  id TEXT PRIMARY KEY,"
    "  link_hash BLOB NOT NULL,"
    "  form_token TEXT NOT NULL,"
    "  public_key TEXT NOT NULL,"
    "  bundle TEXT NOT NULL,"
    "  names TEXT NOT NULL,"
    "  format TEXT NOT NULL,"
    "  client_address TEXT NOT NULL,"
    "  user_agent TEXT NOT NULL,"
    "  created TEXT NOT NULL,"
    "  expires TEXT NOT NULL,"
    "  state TEXT NOT NULL,"
    "  sealed_box TEXT,"
    "  closed TEXT,"
    "  delivered_at TEXT,"
    "  delivered_to TEXT,"
    "  copies INTEGER NOT NULL DEFAULT 0"
    ") WITHOUT ROWID;"
    "CREATE INDEX requests_by_state ON requests(state, expires);",
    // 5: the terminal's last sign of life (held, ended, hung-up) and when, written by the
    // instance that served its wait calls, so that any other judges whether it still waits.
    "ALTER TABLE requests ADD COLUMN terminal TEXT;"
    "ALTER TABLE requests ADD COLUMN terminal_seen TEXT;",
    // 6: the requests in a rowid table, each row appended after the last, with the id in an
    // index beside them: keyed by its random id, each insert wrote the page of a random place
    // in the table. requests_by_link is made again when the store opens.
    "CREATE TABLE requests_rowid ("
    "  id TEXT PRIMARY KEY,"
    "  link_hash BLOB NOT NULL,"
    "  form_token TEXT NOT NULL,"
    "  public_key TEXT NOT NULL,"
    "  bundle TEXT NOT NULL,"
    "  names TEXT NOT NULL,"
    "  format TEXT NOT NULL,"
    "  client_address TEXT NOT NULL,"
    "  user_agent TEXT NOT NULL,"
    "  created TEXT NOT NULL,"
    "  expires TEXT NOT NULL,"
    "  state TEXT NOT NULL,"
    "  sealed_box TEXT,"
    "  closed TEXT,"
    "  delivered_at TEXT,"
    "  delivered_to TEXT,"
    "  copies INTEGER NOT NULL DEFAULT 0,"
    "  terminal TEXT,"
    "  terminal_seen TEXT"
    ");"
    "INSERT INTO requests_rowid (id, link_hash, form_token, public_key, bundle, names, format,"
    "  client_address, user_agent, created, expires, state, sealed_box, closed, delivered_at,"
    "  delivered_to, copies, terminal, terminal_seen) "
    "SELECT id, link_hash, form_token, public_key, bundle, names, format, client_address,"
    "  user_agent, created, expires, state, sealed_box, closed, delivered_at, delivered_to,"
    "  copies, terminal, terminal_seen FROM requests ORDER BY created;"
    "DROP TABLE requests;"
    "ALTER TABLE requests_rowid RENAME TO requests;"
    "CREATE INDEX requests_by_state ON requests(state, expires);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// As ssh treats a key file: any access for group or others is refused, with the fix.
Error CheckPrivate(const fs::path& path, mode_t mode, const char* what, const char* fix_mode) {
  if ((mode & 077) == 0) return {};
  const char* how = (mode & 044) ? "readable" : (mode & 022) ? "writable" : "accessible";
  return Error(std::string(what) + " " + path.string() + " is " + how + " by others; run: chmod " +
               fix_mode + " " + ShellWord(path.string()));
}

std::string UserName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return std::to_string(uid);
}

// Another user's files would get our -wal and -shm files, or we theirs: neither could open
// the other's afterwards, and either could change what the other reads.
Error CheckOwner(const fs::path& path, const struct stat& st, const char* what,
                 const fs::path& dir) {
  const uid_t me = ::geteuid();
  if (st.st_uid == me) return {};
  const std::string owner = UserName(st.st_uid), user = UserName(me);
  return Error(std::string(what) + " " + path.string() + " is owned by " + owner + " (uid " +
               std::to_string(st.st_uid) + "), not by " + user + " (uid " + std::to_string(me) +
               ") who runs tamrix-service: run it as " + owner + ", or run: chown -R " +
               ShellWord(user) + " " + ShellWord(dir.string()));
}

// mkdir -p with every new directory 0700, as the XDG base directory rules ask.
Error MakeDirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      ::chmod(built.c_str(), 0700);  // whatever the umask took away
      continue;
    }
    if (errno == EEXIST) continue;
    return Error("data directory " + dir.string() + ": cannot create " + built.string() + ": " +
                 errnoReason(errno));
  }
  return {};
}

// ---- a thin layer over sqlite3 ----------------------------------------------------------

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Error DbError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; binds are 1-based as in SQLite.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Text(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, std::string_view v) {
    sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  /// Runs a statement that returns no rows.
  Error Run(std::string_view what) {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? Error() : DbError(db_, what);
  }
  /// Hands every row to `row`, which may return an Error to stop there; the error of a step
  /// that fails names `what`.
  template <class F>
  Error EachRow(std::string_view what, F&& row) {
    int rc;
    while ((rc = Step()) == SQLITE_ROW) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const Stmt&>, Error>) {
        if (Error e = row(std::as_const(*this))) return e;
      } else {
        row(std::as_const(*this));
      }
    }
    return rc == SQLITE_DONE ? Error() : DbError(db_, what);
  }
  /// Every row as `read` makes it.
  template <class T, class F>
  Result<std::vector<T>> Rows(std::string_view what, F&& read) {
    std::vector<T> out;
    if (Error e = EachRow(what, [&](const Stmt& r) { out.push_back(read(r)); })) return e;
    return out;
  }
  /// The first row as `read` makes it; nothing when there is none.
  template <class T, class F>
  Result<std::optional<T>> FirstRow(std::string_view what, F&& read) {
    const int rc = Step();
    if (rc == SQLITE_DONE) return std::optional<T>();
    if (rc != SQLITE_ROW) return DbError(db_, what);
    return std::optional<T>(read(std::as_const(*this)));
  }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string ColText(int i) const {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::string ColBlob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    return p ? std::string(static_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction taken at once (BEGIN IMMEDIATE), so that it waits in the busy handler
// rather than failing when it would later upgrade a read lock. Rolled back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {
    begun_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Error Begun() const { return begun_ ? Error() : DbError(db_, "begin transaction"); }
  Error Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return DbError(db_, "commit");
    begun_ = false;
    return {};
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
};

Result<int> UserVersion(sqlite3* db) {
  Stmt s(db, "PRAGMA user_version");
  if (s.Step() != SQLITE_ROW) return DbError(db, "read schema version");
  return static_cast<int>(s.ColInt(0));
}

// Once a commit leaves the write-ahead log this many pages long, the log is copied into the
// database and started again from its beginning.
constexpr int kCheckpointPages = 4000;
// How long a checkpoint waits for the other connection's transaction before it copies what it
// can without waiting, as SQLite's own passive one does.
constexpr int kCheckpointWaitMs = 50;

// SQLite's own checkpoint after a commit is passive: while the store's two connections take
// turns writing, one appends while the other copies, the log never starts again, and every commit
// past the threshold copies its own pages at once, with two syncs. A RESTART checkpoint waits for
// the other writer, so that the next transaction starts the log again; pages written many times
// over (the indexes' leaves, the audit's last page) are then copied once per log.
int CheckpointWhenLong(void*, sqlite3* db, const char* name, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  sqlite3_busy_timeout(db, kCheckpointWaitMs);
  // Busy or not, the pages it could copy are copied; the next commit tries again.
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SQLITE_OK;
}

Result<Db> Connect(const fs::path& file, bool read_only) {
  sqlite3* raw = nullptr;
  // The file exists already (made 0600 by Open); SQLite never creates it.
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return Error("database " + file.string() + ": " +
                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (!read_only) sqlite3_wal_hook(raw, CheckpointWhenLong, nullptr);
  if (sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
    return DbError(raw, "database " + file.string());
  return db;
}

Error RefuseDamaged(const fs::path& file, std::string_view why) {
  return Error("database " + file.string() + " is damaged or not a database (" + std::string(why) +
               "); it was left as it is: move it away to start with an empty one");
}

Error Migrate(sqlite3* db, const fs::path& file) {
  Tx tx(db);
  if (Error e = tx.Begun()) return Error::Wrap("database " + file.string(), std::move(e));
  // Read again inside the transaction: another instance may have migrated meanwhile.
  Result<int> version = UserVersion(db);
  if (!version) return Error::Wrap("database " + file.string(), version.take_error());
  if (*version < 0) return RefuseDamaged(file, "schema version " + std::to_string(*version));
  for (int step = *version + 1; step <= kSchemaVersion; ++step) {
    if (sqlite3_exec(db, kMigrations[step - 1], nullptr, nullptr, nullptr) != SQLITE_OK)
      return DbError(db, "database " + file.string() + ": migration " + std::to_string(step));
  }
  if (*version < kSchemaVersion) {
    // A constant of ours, not input: PRAGMA takes no bound parameters.
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return DbError(db, "database " + file.string() + ": set schema version");
  }
  if (Error e = tx.Commit()) return Error::Wrap("database " + file.string(), std::move(e));
  return {};
}

std::string TokenHash(std::string_view token) { return Sha256(token); }

}  // namespace

std::string Sha256(std::string_view text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

std::string NewToken() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string text = crypto::Base64UrlEncode({reinterpret_cast<const char*>(raw), sizeof raw});
  sodium_memzero(raw, sizeof raw);
  return text;
}

namespace {

constexpr const char* kCredentialColumns =
    "SELECT c.id, c.public_key, c.algorithm, c.sign_count, a.name, c.created, "
    "COALESCE(c.last_used, '') FROM credentials c JOIN approvers a ON a.id = c.approver ";

StoredCredential ReadCredential(const Stmt& s) {
  StoredCredential c;
  c.id = s.ColBlob(0);
  c.public_key = s.ColBlob(1);
  c.algorithm = s.ColInt(2);
  c.sign_count = static_cast<uint32_t>(s.ColInt(3));
  c.approver = s.ColText(4);
  c.created = s.ColText(5);
  c.last_used = s.ColText(6);
  return c;
}

// The id of the approver named `name`; an error when there is none.
Result<int64_t> ApproverId(sqlite3* db, std::string_view name) {
  Stmt find(db, "SELECT id FROM approvers WHERE name = ?1");
  find.Text(1, name);
  Result<std::optional<int64_t>> id =
      find.FirstRow<int64_t>("find approver", [](const Stmt& r) { return r.ColInt(0); });
  if (!id) return id.take_error();
  if (!*id) return Error("no approver named \"" + std::string(name) + "\"");
  return **id;
}

Result<std::vector<std::string>> BundlesOf(sqlite3* db, int64_t approver) {
  Stmt s(db, "SELECT bundle FROM approver_bundles WHERE approver = ?1 ORDER BY bundle");
  s.Int(1, approver);
  return s.Rows<std::string>("read bundles", [](const Stmt& r) { return r.ColText(0); });
}

}  // namespace

nlohmann::ordered_json BundlesJson(bool all, const std::vector<std::string>& bundles) {
  return all ? nlohmann::ordered_json("*") : nlohmann::ordered_json(bundles);
}

namespace {

// An approver change's audit row, written in the change's own transaction.
Error InsertAudit(sqlite3* db, EventKind kind, TimePoint now, const Actor& by,
                  const nlohmann::ordered_json& detail) {
  AuditEvent e;
  e.kind = kind;
  e.who = by.who;
  e.from = by.from;
  e.detail = detail;
  BoundEvent(e);  // inert and cut, as every audit row
  Stmt s(db,
         "INSERT INTO audit (time, event, request, bundle, who, address, detail) "
         "VALUES (?1, ?2, '', '', ?3, ?4, ?5)");
  return s.Text(1, FormatTime(now))
      .Text(2, EventName(kind))
      .Text(3, e.who)
      .Text(4, e.from)
      .Text(5, e.detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
      .Run("record " + std::string(EventName(kind)));
}

constexpr const char* kPasskeysOnKey = "passkeys_on";

Result<bool> HasMark(sqlite3* db) {
  Stmt s(db, "SELECT EXISTS (SELECT 1 FROM meta WHERE key = ?1)");
  s.Text(1, kPasskeysOnKey);
  if (s.Step() != SQLITE_ROW) return DbError(db, "read the passkeys mark");
  return s.ColInt(0) != 0;
}

// Sets the mark inside the caller's transaction and, when it was not set, writes the audit
// row. Returns whether it was set now.
Result<bool> SetMark(sqlite3* db, TimePoint now, const Actor& by, std::string_view reason) {
  Stmt s(db, "INSERT OR IGNORE INTO meta (key, value) VALUES (?1, ?2)");
  if (Error e = s.Text(1, kPasskeysOnKey).Text(2, FormatTime(now)).Run("set the passkeys mark"))
    return e;
  if (sqlite3_changes(db) == 0) return false;
  if (Error e = InsertAudit(db, EventKind::kPasskeysOn, now, by, {{"reason", reason}})) return e;
  return true;
}

// Whatever stat says other than "no such file" counts as there: the mark fails closed.
bool MarkFileExists(const fs::path& mark) {
  struct stat st {};
  return ::stat(mark.c_str(), &st) == 0 || errno != ENOENT;
}

Error SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(dir.string() + ": " + errnoReason(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? Error() : Error(dir.string() + ": " + errnoReason(err));
}

// Made durable, directory entry included: it must survive what may delete the database.
Error WriteMarkFile(const fs::path& mark) {
  const std::string text =
      "Approvals on this tamrix-service need the passkey of an enrolled approver.\n"
      "This file keeps it so when the database beside it is deleted, emptied or replaced.\n"
      "To let anyone with a request's link approve again, run:\n"
      "  tamrix-service approver open-links --yes --data " +
      ShellWord(mark.parent_path().string()) + "\n";
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("passkeys mark " + mark.string() + ": " + errnoReason(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = ok ? 0 : errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (!ok)
    return Error("passkeys mark " + mark.string() + ": " +
                 (err ? errnoReason(err) : "short write"));
  return SyncDirectory(mark.parent_path());
}

}  // namespace

std::string FormatTime(TimePoint time) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  int64_t secs = ms / 1000, milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(milli));
  return buf;
}

TimePoint ParseTime(std::string_view text) {
  int y, mo, d, h, mi, sec, ms;
  char z = 0;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &sec, &ms,
                  &z) != 8 ||
      z != 'Z')
    return TimePoint();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return TimePoint(std::chrono::seconds(timegm(&tm))) + std::chrono::milliseconds(ms);
}

namespace {

constexpr std::pair<StoredState, std::string_view> kStateNames[] = {
    {StoredState::kPending, "pending"}, {StoredState::kApproved, "approved"},
    {StoredState::kDenied, "denied"},   {StoredState::kDelivered, "delivered"},
    {StoredState::kExpired, "expired"}, {StoredState::kAbandoned, "abandoned"},
};

constexpr std::pair<TerminalMark, std::string_view> kMarkNames[] = {
    {TerminalMark::kHeld, "held"},
    {TerminalMark::kEnded, "ended"},
    {TerminalMark::kHungUp, "hung-up"},
};

}  // namespace

TerminalMark ParseTerminalMark(std::string_view name) {
  for (const auto& [m, n] : kMarkNames)
    if (n == name) return m;
  return TerminalMark::kNone;
}

std::string SignsText(const std::vector<TerminalSign>& signs) {
  // One sign per request, the latest: a statement updating from a list must not meet an id twice.
  std::unordered_map<std::string_view, size_t> at;
  std::vector<const TerminalSign*> latest;
  for (const TerminalSign& s : signs) {
    if (s.mark == TerminalMark::kNone) continue;
    auto [it, fresh] = at.try_emplace(s.id, latest.size());
    if (fresh)
      latest.push_back(&s);
    else if (latest[it->second]->seen <= s.seen)
      latest[it->second] = &s;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const TerminalSign* s : latest) {
    std::string_view mark;
    for (const auto& [m, n] : kMarkNames)
      if (m == s->mark) mark = n;
    out.push_back({{"id", s->id}, {"mark", mark}, {"seen", FormatTime(s->seen)}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view StoredStateName(StoredState state) {
  for (const auto& [s, name] : kStateNames)
    if (s == state) return name;
  return "unknown";
}

std::optional<StoredState> ParseStoredState(std::string_view name) {
  for (const auto& [s, n] : kStateNames)
    if (n == name) return s;
  return std::nullopt;
}

std::string NamesText(const std::vector<std::string>& names) {
  return nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> ParseNames(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& n : j)
    if (n.is_string()) out.push_back(n.get<std::string>());
  return out;
}

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  return out;
}

bool LinkSecretMatches(const StoredRequest& request, std::string_view secret) {
  const std::string hash = Sha256(secret);
  return request.link_hash.size() == hash.size() &&
         sodium_memcmp(request.link_hash.data(), hash.data(), hash.size()) == 0;
}

bool IsDatabaseUri(std::string_view location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

Result<std::unique_ptr<Store>> OpenStore(std::string_view location, StoreOptions options) {
  if (IsDatabaseUri(location)) return OpenPgStore(location, std::move(options));
  return Store::Open(fs::path(std::string(location)), std::move(options));
}

// ---- the audit writer ---------------------------------------------------------------------

namespace {

constexpr std::chrono::hours kPruneEvery{24};
// Rows deleted per transaction, so that a first prune of a large file does not hold up the
// decisions queued behind it for long.
constexpr int64_t kPruneChunk = 5000;

using Row = AuditRow;

}  // namespace

Error FlushBefore(AuditQueue& writer) {
  Error e = writer.Flush();
  if (!e) return {};
  writer.NoteRefused();
  return Error::Wrap("the audit cannot record it", std::move(e));
}

AuditRow ToAuditRow(AuditEvent e) {
  BoundEvent(e);
  Row r;
  r.time = FormatTime(e.time);
  r.event = std::string(EventName(e.kind));
  r.request = std::move(e.request);
  r.bundle = std::move(e.bundle);
  r.who = std::move(e.who);
  r.from = std::move(e.from);
  r.detail = e.detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

namespace {

Row ToRow(AuditEvent e) { return ToAuditRow(std::move(e)); }

constexpr const char* kInsertRow =
    "INSERT INTO audit (time, event, request, bundle, who, address, detail) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

Error InsertRow(Stmt& s, const Row& r) {
  s.Text(1, r.time).Text(2, r.event).Text(3, r.request).Text(4, r.bundle).Text(5, r.who);
  s.Text(6, r.from).Text(7, r.detail);
  Error e = s.Run("insert audit row");
  s.Reset();
  return e;
}

// A write to a file that was deleted or replaced succeeds and is lost: refuse it instead.
Error CheckInPlace(sqlite3* db, const fs::path& file) {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    return Error("the database file " + file.string() + " was deleted or replaced");
  return {};
}

// Whether the last failed call on `db` means that the data directory takes no writes now
// (full, read-only, gone, broken, locked), rather than a refusal of what was asked.
bool Unwritable(sqlite3* db) {
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// Best-effort events give up their place in the queue first.
bool BestEffort(EventKind kind) {
  return kind == EventKind::kOpened || kind == EventKind::kViewed || kind == EventKind::kRefused;
}

}  // namespace

// Owns its backend (a connection of its own with its statements) and its thread; Add only takes a
// lock and appends, and wakes the thread only when the queue stops being empty, fills a batch, or
// holds a decision. The thread sleeps while there is nothing to write, while a group fills, until a
// retry is due when writes fail, and until the next daily prune: it never polls.
class AuditWriter {
 public:
  AuditWriter(std::unique_ptr<AuditBackend> backend, const StoreOptions& options)
      : backend_(std::move(backend)),
        log_(options.log),
        clock_(options.clock ? options.clock : [] { return std::chrono::system_clock::now(); }),
        retention_(options.retention),
        max_bytes_(options.max_queued_bytes),
        prune_due_(retention_.count() > 0),
        next_prune_(std::chrono::steady_clock::now() + kPruneEvery),
        thread_([this] { Loop(); }) {}

  ~AuditWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // `done` set: a decision that must be committed before it counts.
  void Add(AuditEvent event, std::function<void(Error)> done) {
    const bool best_effort = !done && BestEffort(event.kind);
    Item item{ToRow(std::move(event)), std::move(done), 0, std::chrono::steady_clock::now()};
    item.bytes = item.row.Bytes();
    bool wake = false;
    std::function<void(Error)> refuse;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t bound = best_effort ? max_bytes_ / 2
                           : item.done ? max_bytes_
                                       : max_bytes_ / 4 * 3;
      if (queued_bytes_ + item.bytes > bound) {
        if (!gap_.open) OpenGap();
        if (gap_.lost + gap_.refused == 0)
          Log("audit: too many events waiting to be written; dropping events until there is room");
        if (item.done) {
          ++gap_.refused;
          ++refused_total_;
          refuse = std::move(item.done);
        } else {
          ++gap_.lost;
          ++lost_total_;
        }
      } else {
        // Asleep with nothing queued, while a group fills, or while waiting to retry: the
        // first event starts a group, a full one and a decision are written at once.
        wake = queue_.empty() || item.done || queue_.size() + 1 >= kMaxBatch;
        if (item.done) ++urgent_;
        queued_bytes_ += item.bytes;
        ++admitted_;
        queue_.push_back(std::move(item));
      }
    }
    if (refuse) refuse(Error("the audit trail is too far behind to record this now"));
    if (wake) wake_.notify_one();
  }

  Error Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = admitted_;
    const uint64_t failures = failures_;
    flush_now_ = true;
    wake_.notify_one();
    auto done = [&] { return settled_ >= target && !prune_due_; };
    done_.wait(lock, [&] { return done() || failures_ != failures || finished_; });
    return done() ? Error() : last_error_;
  }

  void Prune() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      prune_due_ = retention_.count() > 0;
    }
    wake_.notify_one();
  }

  bool Writable() const { return writable_; }

  AuditQueueStats Stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {queued_bytes_, queue_.size(), lost_total_, refused_total_, failures_};
  }

  // A decision refused on the store's other connection because the events before it could
  // not be written: counted with the refused ones.
  void NoteRefused() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gap_.open) OpenGap();
    ++gap_.refused;
    ++refused_total_;
  }

  // A write on the store's other connection failed because the disk refused it: the writer
  // counts as failing until its own next write (the outage row, at least) succeeds.
  void NoteFailure(const Error& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failing_) StartFailing();
      gap_.error = e.message();
    }
    wake_.notify_one();
  }

 private:
  struct Item {
    Row row;
    std::function<void(Error)> done;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point queued;
  };
  // A time when events could not be written or kept; closed by the row that reports it.
  struct Gap {
    bool open = false;
    TimePoint since;
    uint64_t lost = 0, refused = 0;
    std::string error;
  };

  void OpenGap() {
    gap_ = Gap();
    gap_.open = true;
    gap_.since = clock_();
  }

  void StartFailing() {
    failing_ = true;
    writable_ = false;
    if (!gap_.open) OpenGap();
    retry_at_ = std::chrono::steady_clock::now() + backoff_;
  }

  Row GapRow() const {
    const TimePoint now = clock_();
    AuditEvent e;
    e.time = now;
    e.kind = EventKind::kOutage;
    e.detail["since"] = FormatTime(gap_.since);
    e.detail["until"] = FormatTime(now);
    e.detail["lost"] = gap_.lost;
    e.detail["refused"] = gap_.refused;
    if (!gap_.error.empty()) e.detail["error"] = gap_.error;
    return ToRow(std::move(e));
  }

  // Whether there is work now; also notices that the daily prune is due.
  // Whether there is work now, else until when to sleep; also notices that the daily prune
  // is due.
  bool Due(std::chrono::steady_clock::time_point& until) {
    const auto now = std::chrono::steady_clock::now();
    if (retention_.count() > 0 && now >= next_prune_) {
      prune_due_ = true;
      next_prune_ = now + kPruneEvery;
    }
    until = failing_ ? retry_at_ : next_prune_;
    if (flush_now_ || urgent_ > 0) return true;
    if (failing_) return now >= retry_at_;
    if (prune_due_ || gap_.open) return true;
    if (queue_.empty()) return false;
    // A group: what comes within kGroupWindow of the oldest waiting event is committed with it.
    const auto group_end = queue_.front().queued + kGroupWindow;
    if (queue_.size() >= kMaxBatch || now >= group_end) return true;
    until = std::min(until, group_end);
    return false;
  }

  void Loop() {
    pthread_setname_np(pthread_self(), "audit writer");  // as /proc and a profile show it
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::chrono::steady_clock::time_point until;
      while (!stop_ && !Due(until)) wake_.wait_until(lock, until);
      flush_now_ = false;
      if (stop_ && queue_.empty() && !gap_.open) break;
      const bool written = Attempt(lock);
      if (stop_ && (!written || queue_.empty())) break;
    }
    if (!queue_.empty()) {
      Log("audit: " + std::to_string(queue_.size()) +
          " event(s) lost at shutdown: " + last_error_.message());
      std::vector<std::function<void(Error)>> refused;
      for (Item& item : queue_)
        if (item.done) refused.push_back(std::move(item.done));
      queue_.clear();
      lock.unlock();
      for (auto& done : refused) done(Error("the service is stopping"));
      lock.lock();
    }
    finished_ = true;
    done_.notify_all();
  }

  // One transaction: the outage row when one is open, a batch from the front of the queue,
  // and a chunk of the prune when it is due. Returns whether it was committed.
  bool Attempt(std::unique_lock<std::mutex>& lock) {
    const size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Item> batch(std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.begin() + static_cast<ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    std::optional<Row> gap_row;
    const uint64_t gap_lost = gap_.lost, gap_refused = gap_.refused;
    if (gap_.open) gap_row = GapRow();
    const bool prune = prune_due_ && !stop_;
    const std::string cutoff = prune ? FormatTime(clock_() - retention_) : std::string();
    int64_t deleted = 0;
    bool prune_done = false;
    const int64_t pruned_before = pruned_;
    lock.unlock();
    Error err = Write(batch, gap_row ? &*gap_row : nullptr, prune ? &cutoff : nullptr,
                      pruned_before, deleted, prune_done);
    lock.lock();

    std::vector<std::pair<std::function<void(Error)>, Error>> calls;
    if (!err) {
      for (Item& item : batch) {
        queued_bytes_ -= item.bytes;
        if (item.done) {
          --urgent_;
          calls.emplace_back(std::move(item.done), Error());
        }
      }
      settled_ += n;
      if (gap_row) {
        if (failing_) Log("audit: writing again");
        // What was lost while the row was written belongs to the next one.
        gap_.lost -= gap_lost;
        gap_.refused -= gap_refused;
        gap_.error.clear();
        gap_.open = gap_.lost + gap_.refused > 0;
      }
      failing_ = false;
      writable_ = true;
      backoff_ = kFirstRetry;
      if (prune) {
        pruned_ = prune_done ? 0 : pruned_before + deleted;
        prune_due_ = !prune_done;
      }
    } else {
      ++failures_;
      last_error_ = err;
      if (!failing_) StartFailing();
      gap_.error = err.message();
      for (size_t i = n; i-- > 0;) queue_.push_front(std::move(batch[i]));
      // No waiting decision can be committed before the events ahead of it: all are refused
      // now, and never written later.
      size_t refused = 0;
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        calls.emplace_back(std::move(it->done), err);
        queued_bytes_ -= it->bytes;
        --urgent_;
        ++settled_;
        ++refused;
        it = queue_.erase(it);
      }
      gap_.refused += refused;
      refused_total_ += refused;
      retry_at_ = std::chrono::steady_clock::now() + backoff_;
      backoff_ = std::min(backoff_ * 2, kLastRetry);
      Log("audit: " + std::to_string(queue_.size()) + " event(s) not written yet" +
          (refused ? ", " + std::to_string(refused) + " decision(s) refused" : std::string()) +
          " (" + err.message() + "); retrying");
    }
    done_.notify_all();
    lock.unlock();
    for (auto& [done, result] : calls) done(result);
    lock.lock();
    return !err;
  }

  Error Write(const std::vector<Item>& batch, const Row* gap_row, const std::string* cutoff,
              int64_t pruned_before, int64_t& deleted, bool& prune_done) {
    if (Error e = backend_->Ready()) return e;
    if (Error e = backend_->CheckInPlace()) return e;
    if (Error e = backend_->Begin()) return e;
    Error e = WriteRows(batch, gap_row, cutoff, pruned_before, deleted, prune_done);
    if (!e) e = backend_->CheckInPlace();
    if (!e) e = backend_->Commit();
    if (e) backend_->Rollback();
    return e;
  }

  Error WriteRows(const std::vector<Item>& batch, const Row* gap_row, const std::string* cutoff,
                  int64_t pruned_before, int64_t& deleted, bool& prune_done) {
    if (gap_row)
      if (Error e = backend_->Insert(*gap_row)) return e;
    for (const Item& item : batch)
      if (Error e = backend_->Insert(item.row)) return e;
    if (cutoff) {
      Result<int64_t> pruned = backend_->Prune(*cutoff, kPruneChunk);
      if (!pruned) return pruned.take_error();
      deleted = *pruned;
      prune_done = deleted < kPruneChunk;
      if (prune_done && pruned_before + deleted > 0) {
        AuditEvent e;
        e.time = clock_();
        e.kind = EventKind::kPruned;
        e.detail["deleted"] = pruned_before + deleted;
        e.detail["before"] = *cutoff;
        e.detail["retention_days"] = retention_.count() / 24;
        if (Error err = backend_->Insert(ToRow(std::move(e)))) return err;
      }
    }
    return {};
  }

  void Log(const std::string& line) {
    if (log_) log_(line);
  }

  std::unique_ptr<AuditBackend> backend_;
  const std::function<void(std::string_view)> log_;
  const std::function<TimePoint()> clock_;
  const std::chrono::hours retention_;
  const size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  size_t urgent_ = 0;  // decisions in the queue
  uint64_t admitted_ = 0, settled_ = 0, failures_ = 0;
  uint64_t lost_total_ = 0, refused_total_ = 0;  // since start; gap_ counts only an outage's
  bool stop_ = false, flush_now_ = false, failing_ = false, finished_ = false;
  std::atomic<bool> writable_{true};
  Gap gap_;
  bool prune_due_ = false;
  int64_t pruned_ = 0;  // deleted so far by a prune that is not done
  std::chrono::steady_clock::time_point next_prune_, retry_at_;
  std::chrono::milliseconds backoff_ = kFirstRetry;
  Error last_error_;
  std::thread thread_;  // last: starts once everything above exists
};

AuditQueue::AuditQueue(std::unique_ptr<AuditBackend> backend, const StoreOptions& options)
    : writer_(std::make_unique<AuditWriter>(std::move(backend), options)) {}
AuditQueue::~AuditQueue() = default;
void AuditQueue::Add(AuditEvent event, std::function<void(Error)> done) {
  writer_->Add(std::move(event), std::move(done));
}
Error AuditQueue::Flush() { return writer_->Flush(); }
void AuditQueue::Prune() { writer_->Prune(); }
bool AuditQueue::Writable() const { return writer_->Writable(); }

AuditQueueStats AuditQueue::Stats() { return writer_->Stats(); }
void AuditQueue::NoteFailure(const Error& e) { writer_->NoteFailure(e); }
void AuditQueue::NoteRefused() { writer_->NoteRefused(); }

namespace {

// The audit's transaction on the writer's own SQLite connection, its statements kept
// prepared for the writer's life.
class SqliteAudit final : public AuditBackend {
 public:
  SqliteAudit(Db db, fs::path file)
      : db_(std::move(db)),
        begin_(db_.get(), "BEGIN IMMEDIATE"),
        commit_(db_.get(), "COMMIT"),
        rollback_(db_.get(), "ROLLBACK"),
        insert_(db_.get(), kInsertRow),
        prune_(db_.get(),
               "DELETE FROM audit WHERE id IN "
               "(SELECT id FROM audit WHERE time < ?1 ORDER BY time LIMIT ?2)"),
        file_(std::move(file)) {}

  Error Ready() override {
    if (!begin_.ok() || !commit_.ok() || !rollback_.ok() || !insert_.ok() || !prune_.ok())
      return Error("audit statements: cannot prepare them");
    return {};
  }
  // Taken at once (IMMEDIATE), like Tx: it waits in the busy handler for the other writer.
  Error Begin() override { return Once(begin_, "begin transaction"); }
  Error Insert(const AuditRow& row) override { return InsertRow(insert_, row); }
  Result<int64_t> Prune(const std::string& cutoff, int64_t limit) override {
    prune_.Text(1, cutoff).Int(2, limit);
    if (Error e = Once(prune_, "prune audit")) return e;
    return static_cast<int64_t>(sqlite3_changes(db_.get()));
  }
  Error CheckInPlace() override { return service::CheckInPlace(db_.get(), file_); }
  Error Commit() override { return Once(commit_, "commit"); }
  void Rollback() override {
    if (!sqlite3_get_autocommit(db_.get())) (void)Once(rollback_, "roll back");
  }

 private:
  // Runs a kept statement that returns no rows, leaving it ready for the next time.
  static Error Once(Stmt& s, std::string_view what) {
    Error e = s.Run(what);
    s.Reset();
    return e;
  }

  Db db_;
  // Finalized before db_ closes.
  Stmt begin_, commit_, rollback_, insert_, prune_;
  const fs::path file_;
};

}  // namespace

// ---- the store ------------------------------------------------------------------------------

// The data directory's SQLite database.
class SqliteStore final : public Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const fs::path& dir, StoreOptions options);
  ~SqliteStore() override;

  const fs::path& path() const override;
  std::string Describe() const override;
  void Record(AuditEvent event) override;
  void Commit(AuditEvent event, std::function<void(Error)> done) override;
  bool Writable() override;
  AuditQueueStats AuditStats() override;
  Error Flush() override;
  void PruneAudit() override;
  Result<std::vector<AuditRecord>> ReadAudit(const AuditQuery& query) override;
  Error Backup(const fs::path& dest) override;
  Result<Invitation> CreateEnrollment(std::string_view name, bool all_bundles,
                                      const std::vector<std::string>& bundles, TimePoint now,
                                      const Actor& by) override;
  Result<Enrollment> FindEnrollment(std::string_view token, TimePoint now) override;
  Result<Enrollment> TakeEnrollment(std::string_view token, TimePoint now) override;
  Result<Enrollment> CompleteEnrollment(std::string_view token, const StoredCredential& credential,
                                        TimePoint now, const AuditEvent* record) override;
  Error AddCredential(const StoredCredential& credential, TimePoint now) override;
  Result<std::optional<StoredCredential>> FindCredential(std::string_view id) override;
  Result<std::vector<StoredCredential>> CredentialsForBundle(std::string_view bundle) override;
  Result<bool> MayApprove(std::string_view approver, std::string_view bundle) override;
  Error UpdateSignCount(std::string_view id, uint32_t sign_count, TimePoint now) override;
  Result<std::vector<Approver>> ListApprovers() override;
  Result<std::vector<StoredCredential>> ListCredentials() override;
  Result<size_t> RemoveApprover(std::string_view name, TimePoint now, const Actor& by) override;
  Error RemoveCredential(std::string_view approver, std::string_view id, TimePoint now,
                         const Actor& by) override;
  Result<bool> AnyApprover() override;
  Result<bool> PasskeysOn() override;
  Result<bool> RequirePasskeys(TimePoint now, const Actor& by, std::string_view reason) override;
  Result<bool> OpenLinks(TimePoint now, const Actor& by) override;
  Error InsertRequest(const StoredRequest& request, std::string_view link_secret) override;
  Result<std::optional<StoredRequest>> FindRequest(std::string_view id) override;
  Result<std::optional<StoredRequest>> FindRequestByLink(std::string_view link_hash) override;
  Result<std::vector<StoredRequest>> FindRequests(const std::vector<std::string>& ids) override;
  Error MarkTerminals(const std::vector<TerminalSign>& signs) override;
  Error InsertRequests(const std::vector<RequestInsert>& batch) override;
  Result<bool> DecideRequest(std::string_view id, StoredState decision, std::string_view sealed_box,
                             TimePoint now, const AuditEvent* record) override;
  Result<uint32_t> MarkDelivered(std::string_view id, std::string_view address,
                                 TimePoint now) override;
  Result<std::vector<StoredRequest>> SweepExpired(TimePoint now) override;
  Result<std::vector<std::string>> OpenRequestIds() override;
  Result<size_t> DeleteClosedRequests(TimePoint cutoff) override;
  Result<std::string> SharedKey(std::string_view name) override;
  Error WatchRequests(RequestWatcher watcher) override;

 private:
  struct Impl;
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SqliteStore::Impl {
  fs::path file;
  fs::path mark;  // the passkeys mark file
  StoreOptions options;
  std::mutex mutex;  // guards db and the statements kept on it
  Db db;
  // The create's insert, prepared on first use and kept for the connection's life (it goes
  // before db closes).
  std::optional<Stmt> insert_request;
  int version = 0;  // as found; kSchemaVersion unless read-only
  std::unique_ptr<AuditQueue> writer;

  sqlite3* get() { return db.get(); }
  /// `kept`, prepared from `sql` unless it is already; reset and without bindings after use.
  Stmt& Kept(std::optional<Stmt>& kept, const char* sql);
  Error InsertRequestRow(const StoredRequest& r, std::string_view link_secret);
  /// Passes `e` on; when it came from a write the disk refused, the writer counts as failing
  /// too. Call before a transaction rolls back, which resets the connection's error.
  Error Noted(Error e);
  // Ends a change's transaction: `record` (when given) as its audit row, the file checked
  // still in place, then the commit.
  Error CommitWith(Tx& tx, const AuditEvent* record);
  TimePoint Now() const {
    return options.clock ? options.clock() : std::chrono::system_clock::now();
  }
  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  Result<Enrollment> Take(std::string_view token, TimePoint now, bool spend, int64_t* approver);
  Error InsertCredential(int64_t approver, const StoredCredential& c, TimePoint now);
  void KeepMarkFile();
  Error ReconcileMark();
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteStore::~SqliteStore() = default;

const fs::path& SqliteStore::path() const { return impl_->file; }
std::string SqliteStore::Describe() const { return "database " + impl_->file.string(); }

Result<std::unique_ptr<Store>> Store::Open(const fs::path& dir, StoreOptions options) {
  return SqliteStore::Open(dir, std::move(options));
}

Result<std::unique_ptr<Store>> SqliteStore::Open(const fs::path& dir, StoreOptions options) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error("data directory " + dir.string() + ": " + errnoReason(errno));
    if (options.read_only)
      return Error("data directory " + dir.string() +
                   " does not exist (the service has not run "
                   "with it yet)");
    if (Error e = MakeDirs(dir)) return e;
    if (::stat(dir.c_str(), &st) != 0)
      return Error("data directory " + dir.string() + ": " + errnoReason(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error("data directory " + dir.string() + " is not a directory");
  if (Error e = CheckOwner(dir, st, "data directory", dir)) return e;
  if (Error e = CheckPrivate(dir, st.st_mode, "data directory", "700")) return e;

  auto impl = std::make_unique<Impl>();
  impl->file = dir / kDatabaseName;
  impl->mark = dir / kPasskeysMarkName;
  impl->options = std::move(options);
  const fs::path& file = impl->file;
  const bool read_only = impl->options.read_only;

  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error("database " + file.string() + ": " + errnoReason(errno));
    if (read_only)
      return Error("database " + file.string() +
                   " does not exist (the service has not run "
                   "with this data directory yet)");
    // Made here, 0600, so that SQLite (which copies its mode to the -wal and -shm files) never
    // creates it under a loose umask.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return Error("database " + file.string() + ": cannot create: " + errnoReason(errno));
    if (fd >= 0) ::close(fd);
    if (::stat(file.c_str(), &st) != 0)
      return Error("database " + file.string() + ": " + errnoReason(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error("database " + file.string() + " is not a file");
  if (Error e = CheckOwner(file, st, "database", dir)) return e;
  if (Error e = CheckPrivate(file, st.st_mode, "database", "600")) return e;

  Result<Db> db = Connect(file, read_only);
  if (!db) return db.take_error();
  impl->db = std::move(db.value());
  sqlite3* raw = impl->get();

  // Read before anything writes: a newer or damaged file must stay byte for byte as it was.
  Result<int> version = UserVersion(raw);
  if (!version) return RefuseDamaged(file, sqlite3_errmsg(raw));
  if (*version < 0) return RefuseDamaged(file, "schema version " + std::to_string(*version));
  if (*version > kSchemaVersion) {
    return Error("database " + file.string() + " was written by a newer tamrix-service (schema " +
                 std::to_string(*version) + ", this one knows up to " +
                 std::to_string(kSchemaVersion) + "); it was left as it is");
  }
  impl->version = *version;
  if (read_only) return std::unique_ptr<Store>(new SqliteStore(std::move(impl)));

  {
    Stmt check(raw, "PRAGMA quick_check(1)");
    if (check.Step() != SQLITE_ROW) return RefuseDamaged(file, sqlite3_errmsg(raw));
    if (std::string verdict = check.ColText(0); verdict != "ok")
      return RefuseDamaged(file, verdict);
  }
  {
    Stmt wal(raw, "PRAGMA journal_mode = WAL");
    if (wal.Step() != SQLITE_ROW) return DbError(raw, "database " + file.string() + ": WAL");
    if (wal.ColText(0) != "wal")
      return Error("database " + file.string() + ": cannot switch to WAL mode");
  }
  if (Error e = Migrate(raw, file)) return e;
  impl->version = kSchemaVersion;
  // The retention deletes by time. Not a migration: it changes no data, and a file without it
  // is just as sound.
  if (sqlite3_exec(raw, "CREATE INDEX IF NOT EXISTS audit_by_time ON audit(time)", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return DbError(raw, "database " + file.string() + ": index the audit");
  // Pages and forms find a request by its link; without the index a forged link reads every
  // open request.
  if (sqlite3_exec(raw, "CREATE INDEX IF NOT EXISTS requests_by_link ON requests(link_hash)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return DbError(raw, "database " + file.string() + ": index the requests' links");
  if (Error e = impl->ReconcileMark()) return e;

  Result<Db> writer_db = Connect(file, false);
  if (!writer_db) return writer_db.take_error();
  // The writer appends, and prunes the oldest rows: a small page cache serves it, where
  // SQLite's default grows to 2 MiB as the audit does.
  if (sqlite3_exec(writer_db.value().get(), "PRAGMA cache_size = -256", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return DbError(writer_db.value().get(), "database " + file.string() + ": audit cache size");
  impl->writer = std::make_unique<AuditQueue>(
      std::make_unique<SqliteAudit>(std::move(writer_db.value()), file), impl->options);
  return std::unique_ptr<Store>(new SqliteStore(std::move(impl)));
}

void SqliteStore::Record(AuditEvent event) {
  if (impl_->writer) {
    impl_->writer->Add(std::move(event), nullptr);
  } else if (impl_->options.log) {
    impl_->options.log("audit: event dropped: the store is open read-only");
  }
}

void SqliteStore::Commit(AuditEvent event, std::function<void(Error)> done) {
  if (!impl_->writer) return done(Error("the store is open read-only"));
  impl_->writer->Add(std::move(event), std::move(done));
}

bool SqliteStore::Writable() { return impl_->writer && impl_->writer->Writable(); }

AuditQueueStats SqliteStore::AuditStats() {
  return impl_->writer ? impl_->writer->Stats() : AuditQueueStats{};
}

Error SqliteStore::Flush() { return impl_->writer ? impl_->writer->Flush() : Error(); }

void SqliteStore::PruneAudit() {
  if (impl_->writer) impl_->writer->Prune();
}

Error SqliteStore::Impl::CommitWith(Tx& tx, const AuditEvent* record) {
  if (record) {
    Stmt insert(get(), kInsertRow);
    if (Error err = InsertRow(insert, ToRow(*record))) return Noted(std::move(err));
  }
  if (Error err = CheckInPlace(get(), file)) {
    if (writer) writer->NoteFailure(err);
    return err;
  }
  if (Error err = tx.Commit()) return Noted(std::move(err));
  return {};
}

Error SqliteStore::Impl::Noted(Error e) {
  if (e && writer && Unwritable(get())) writer->NoteFailure(e);
  return e;
}

Result<std::vector<AuditRecord>> SqliteStore::ReadAudit(const AuditQuery& query) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<AuditRecord> out;
  if (impl_->version < 1) return out;  // a file no service has written to yet
  sqlite3* db = impl_->get();
  Stmt s(db,
         "SELECT time, event, request, bundle, who, address, detail FROM "
         "(SELECT * FROM audit WHERE (?2 = '' OR time >= ?2) AND (?3 = '' OR time < ?3) "
         "AND (?4 = '' OR event = ?4) AND (?5 = '' OR request = ?5) AND (?6 = '' OR who = ?6) "
         "ORDER BY id DESC LIMIT ?1) ORDER BY id");
  s.Int(1, query.limit == 0 ? -1 : static_cast<int64_t>(query.limit));
  s.Text(2, query.since).Text(3, query.before).Text(4, query.event);
  s.Text(5, query.request).Text(6, query.who);
  return s.Rows<AuditRecord>("read audit", [](const Stmt& r) {
    return AuditRecord{r.ColText(0), r.ColText(1), r.ColText(2), r.ColText(3),
                       r.ColText(4), r.ColText(5), r.ColText(6)};
  });
}

Error SqliteStore::Backup(const fs::path& dest) {
  // VACUUM INTO writes over any file that is not a database: the new file is made here first,
  // and checked to be the same one after.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(dest.string() + ": " + errnoReason(errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(dest.c_str());
    return e;
  };
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  // One read transaction: the copy holds exactly what was committed when it began.
  Stmt s(db, "VACUUM INTO ?1");
  s.Text(1, dest.string());
  if (Error e = s.Run("back up to " + dest.string())) return fail(std::move(e));
  struct stat made {
  }, now{};
  if (::fstat(fd, &made) != 0 || ::stat(dest.c_str(), &now) != 0 || made.st_ino != now.st_ino ||
      made.st_dev != now.st_dev)
    return fail(Error(dest.string() + ": the file was replaced while the copy was written"));
  if (::fsync(fd) != 0) return fail(Error(dest.string() + ": " + errnoReason(errno)));
  ::close(fd);
  return {};
}

// ---- the passkeys mark ----------------------------------------------------------------------

void SqliteStore::Impl::KeepMarkFile() {
  if (MarkFileExists(mark)) return;
  // The database holds the mark already; the next Open tries again.
  if (Error e = WriteMarkFile(mark)) Log("warning: " + e.message());
}

Error SqliteStore::Impl::ReconcileMark() {
  sqlite3* raw = get();
  Result<bool> in_db = HasMark(raw);
  if (!in_db) return Error::Wrap("database " + file.string(), in_db.take_error());
  const bool in_file = MarkFileExists(mark);
  if (*in_db && !in_file) return WriteMarkFile(mark);
  if (!in_file || *in_db) return {};
  // The mark file outlived the database's mark: the database was deleted, emptied or replaced.
  // Approvals stay refused, and the database says so again.
  Tx tx(raw);
  if (Error e = tx.Begun()) return Error::Wrap("database " + file.string(), std::move(e));
  Result<bool> set = SetMark(raw, Now(), {"tamrix-service", "data directory"},
                             "the data directory's passkeys mark outlived the database's");
  if (!set) return Error::Wrap("database " + file.string(), set.take_error());
  if (Error e = tx.Commit()) return Error::Wrap("database " + file.string(), std::move(e));
  Log("warning: " + mark.string() +
      " says approvals need a passkey, but the database had no such mark (it was deleted, "
      "emptied or replaced): approving with the link alone stays refused. Invite an approver "
      "(tamrix-service approver invite NAME --bundles A,B), or let anyone with a request's link "
      "approve again: tamrix-service approver open-links --yes");
  return {};
}

Result<bool> SqliteStore::PasskeysOn() {
  if (MarkFileExists(impl_->mark)) return true;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  if (impl_->version < 2) return false;  // read-only, before approvers
  Stmt s(db, impl_->version < 3 ? "SELECT EXISTS (SELECT 1 FROM credentials)"
                                : "SELECT EXISTS (SELECT 1 FROM credentials) OR "
                                  "EXISTS (SELECT 1 FROM meta WHERE key = 'passkeys_on')");
  if (s.Step() != SQLITE_ROW) return DbError(db, "read the passkeys mark");
  return s.ColInt(0) != 0;
}

Result<bool> SqliteStore::RequirePasskeys(TimePoint now, const Actor& by, std::string_view reason) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Tx tx(db);
  if (Error e = tx.Begun()) return e;
  Result<bool> set = SetMark(db, now, by, reason);
  if (!set) return set.take_error();
  if (Error e = tx.Commit()) return e;
  if (Error e = WriteMarkFile(impl_->mark)) return e;
  return *set;
}

Result<bool> SqliteStore::OpenLinks(TimePoint now, const Actor& by) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Tx tx(db);
  if (Error e = tx.Begun()) return e;
  {
    Stmt s(db,
           "SELECT DISTINCT a.name FROM approvers a JOIN credentials c ON c.approver = a.id "
           "ORDER BY a.name");
    std::string names;
    if (Error e = s.EachRow("find passkeys", [&](const Stmt& r) {
          names += (names.empty() ? "" : ", ") + r.ColText(0);
        }))
      return e;
    if (!names.empty())
      return Error("approvers with passkeys are enrolled (" + names +
                   "): approving needs a passkey while they are; remove them first with "
                   "tamrix-service approver remove NAME");
  }
  Result<bool> in_db = HasMark(db);
  if (!in_db) return in_db.take_error();
  const bool in_file = MarkFileExists(impl_->mark);
  if (!*in_db && !in_file) return false;
  if (Error e = Stmt(db, "DELETE FROM meta WHERE key = ?1")
                    .Text(1, kPasskeysOnKey)
                    .Run("clear the passkeys mark"))
    return e;
  if (Error e = InsertAudit(db, EventKind::kPasskeysOff, now, by,
                            {{"reason", "anyone with a request's link may approve it"}}))
    return e;
  if (Error e = tx.Commit()) return e;
  // After the commit: should this fail, the next Open finds the file and turns passkeys on
  // again, which errs on the safe side.
  if (::unlink(impl_->mark.c_str()) != 0 && errno != ENOENT)
    return Error("passkeys mark " + impl_->mark.string() +
                 ": cannot remove: " + errnoReason(errno) +
                 "; approving with the link alone stays refused while it "
                 "exists");
  if (Error e = SyncDirectory(impl_->mark.parent_path())) return e;
  return true;
}

// ---- approvers ------------------------------------------------------------------------------

Result<Invitation> SqliteStore::CreateEnrollment(std::string_view name, bool all_bundles,
                                                 const std::vector<std::string>& bundles,
                                                 TimePoint now, const Actor& by) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  const std::string now_text = FormatTime(now);
  Tx tx(db);
  if (Error e = tx.Begun()) return e;

  if (Error e = Stmt(db, "DELETE FROM enrollments WHERE expires <= ?1")
                    .Text(1, now_text)
                    .Run("drop expired enrollments"))
    return e;

  Invitation inv;
  int64_t id = 0;
  bool was_all = false;
  std::vector<std::string> was_bundles;
  {
    Stmt find(db, "SELECT id, all_bundles FROM approvers WHERE name = ?1");
    find.Text(1, name);
    int rc = find.Step();
    if (rc == SQLITE_ROW) {
      id = find.ColInt(0);
      was_all = find.ColInt(1) != 0;
    } else if (rc != SQLITE_DONE) {
      return DbError(db, "find approver");
    }
  }
  if (id == 0) {
    Stmt add(db, "INSERT INTO approvers (name, all_bundles, created) VALUES (?1, ?2, ?3)");
    if (Error e = add.Text(1, name).Int(2, all_bundles).Text(3, now_text).Run("add approver"))
      return e;
    id = sqlite3_last_insert_rowid(db);
    inv.new_approver = true;
  } else {
    Result<std::vector<std::string>> old = BundlesOf(db, id);
    if (!old) return old.take_error();
    was_bundles = std::move(old.value());
    // A new link replaces the older ones: only the latest invite can enroll.
    Stmt voided(db, "UPDATE enrollments SET used = 2 WHERE approver = ?1 AND used = 0");
    if (Error e = voided.Int(1, id).Run("void older enrollments")) return e;
    inv.voided = static_cast<size_t>(sqlite3_changes(db));
    Stmt set(db, "UPDATE approvers SET all_bundles = ?2 WHERE id = ?1");
    if (Error e = set.Int(1, id).Int(2, all_bundles).Run("set bundles")) return e;
    Stmt clear(db, "DELETE FROM approver_bundles WHERE approver = ?1");
    if (Error e = clear.Int(1, id).Run("set bundles")) return e;
  }
  if (!all_bundles) {
    Stmt add(db, "INSERT OR IGNORE INTO approver_bundles (approver, bundle) VALUES (?1, ?2)");
    for (const auto& b : bundles) {
      if (Error e = add.Int(1, id).Text(2, b).Run("set bundles")) return e;
      add.Reset();
    }
  }
  Result<std::vector<std::string>> now_bundles = BundlesOf(db, id);
  if (!now_bundles) return now_bundles.take_error();
  inv.token = NewToken();
  inv.expires = FormatTime(now + kEnrollmentLifetime);
  Stmt enroll(db, "INSERT INTO enrollments (token_hash, approver, expires) VALUES (?1, ?2, ?3)");
  if (Error e = enroll.Blob(1, TokenHash(inv.token))
                    .Int(2, id)
                    .Text(3, inv.expires)
                    .Run("add enrollment"))
    return e;
  const nlohmann::ordered_json after = BundlesJson(all_bundles, *now_bundles);
  if (Error e = InsertAudit(db, EventKind::kInvited, now, by,
                            {{"approver", name},
                             {"bundles", after},
                             {"expires", inv.expires},
                             {"new_approver", inv.new_approver},
                             {"voided_links", inv.voided}}))
    return e;
  if (!inv.new_approver && (was_all != all_bundles || was_bundles != *now_bundles)) {
    if (Error e = InsertAudit(db, EventKind::kChanged, now, by,
                              {{"approver", name},
                               {"bundles_before", BundlesJson(was_all, was_bundles)},
                               {"bundles", after}}))
      return e;
  }
  if (Error e = tx.Commit()) return e;
  return inv;
}

Result<Enrollment> SqliteStore::Impl::Take(std::string_view token, TimePoint now, bool spend,
                                           int64_t* approver) {
  sqlite3* raw = get();
  const std::string hash = TokenHash(token);
  Stmt s(raw,
         "SELECT e.expires, e.used, a.id, a.name, a.all_bundles FROM enrollments e "
         "JOIN approvers a ON a.id = e.approver WHERE e.token_hash = ?1");
  s.Blob(1, hash);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return Error("this enrollment link is not known (or expired long ago)");
  if (rc != SQLITE_ROW) return DbError(raw, "find enrollment");
  Enrollment e;
  e.expires = s.ColText(0);
  if (s.ColInt(1) == 2) return Error("this enrollment link was replaced by a newer invite");
  if (s.ColInt(1) != 0) return Error("this enrollment link was used already");
  if (e.expires <= FormatTime(now)) return Error("this enrollment link expired at " + e.expires);
  const int64_t id = s.ColInt(2);
  e.approver = s.ColText(3);
  e.all_bundles = s.ColInt(4) != 0;
  Result<std::vector<std::string>> bundles = BundlesOf(raw, id);
  if (!bundles) return bundles.take_error();
  e.bundles = std::move(bundles.value());
  if (spend) {
    Stmt use(raw, "UPDATE enrollments SET used = 1 WHERE token_hash = ?1 AND used = 0");
    if (Error err = use.Blob(1, hash).Run("spend enrollment")) return err;
    if (sqlite3_changes(raw) != 1) return Error("this enrollment link was used already");
  }
  if (approver) *approver = id;
  return e;
}

Result<Enrollment> SqliteStore::FindEnrollment(std::string_view token, TimePoint now) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->Take(token, now, false, nullptr);
}

Result<Enrollment> SqliteStore::TakeEnrollment(std::string_view token, TimePoint now) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Tx tx(impl_->get());
  if (Error e = tx.Begun()) return e;
  Result<Enrollment> e = impl_->Take(token, now, true, nullptr);
  if (!e) return e;
  if (Error err = tx.Commit()) return err;
  return e;
}

// Inside the caller's transaction: the passkey and the mark that passkeys are on go together.
Error SqliteStore::Impl::InsertCredential(int64_t approver, const StoredCredential& c,
                                          TimePoint now) {
  sqlite3* raw = get();
  Stmt s(raw,
         "INSERT INTO credentials (id, approver, public_key, algorithm, sign_count, created) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.Blob(1, c.id).Int(2, approver).Blob(3, c.public_key).Int(4, c.algorithm);
  s.Int(5, c.sign_count).Text(6, FormatTime(now));
  if (s.Step() != SQLITE_DONE) {
    if (sqlite3_extended_errcode(raw) == SQLITE_CONSTRAINT_PRIMARYKEY)
      return Error("this passkey is enrolled already");
    return DbError(raw, "add passkey");
  }
  Stmt name(raw, "SELECT name FROM approvers WHERE id = ?1");
  name.Int(1, approver);
  if (name.Step() != SQLITE_ROW) return DbError(raw, "find approver");
  Result<bool> set = SetMark(raw, now, {name.ColText(0), ""}, "the first passkey was enrolled");
  return set ? Error() : set.take_error();
}

Result<Enrollment> SqliteStore::CompleteEnrollment(std::string_view token,
                                                   const StoredCredential& credential,
                                                   TimePoint now, const AuditEvent* record) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Tx tx(db);
  if (Error e = tx.Begun()) return impl_->Noted(std::move(e));
  int64_t approver = 0;
  Result<Enrollment> e = impl_->Take(token, now, true, &approver);
  if (!e) return impl_->Noted(e.take_error());
  if (Error err = impl_->InsertCredential(approver, credential, now))
    return impl_->Noted(std::move(err));
  if (Error err = impl_->CommitWith(tx, record)) return err;
  impl_->KeepMarkFile();
  return e;
}

Error SqliteStore::AddCredential(const StoredCredential& credential, TimePoint now) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Tx tx(db);
  if (Error e = tx.Begun()) return e;
  Result<int64_t> approver = ApproverId(db, credential.approver);
  if (!approver) return approver.take_error();
  if (Error e = impl_->InsertCredential(*approver, credential, now)) return e;
  if (Error e = tx.Commit()) return e;
  impl_->KeepMarkFile();
  return {};
}

Result<std::optional<StoredCredential>> SqliteStore::FindCredential(std::string_view id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Stmt s(db, (std::string(kCredentialColumns) + "WHERE c.id = ?1").c_str());
  s.Blob(1, id);
  return s.FirstRow<StoredCredential>("find passkey", ReadCredential);
}

Result<std::vector<StoredCredential>> SqliteStore::CredentialsForBundle(std::string_view bundle) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Stmt s(db, (std::string(kCredentialColumns) +
              "WHERE a.all_bundles = 1 OR EXISTS (SELECT 1 FROM approver_bundles b "
              "WHERE b.approver = a.id AND b.bundle = ?1) ORDER BY a.name, c.created, c.id")
                 .c_str());
  s.Text(1, bundle);
  return s.Rows<StoredCredential>("find passkeys", ReadCredential);
}

Result<std::vector<StoredCredential>> SqliteStore::ListCredentials() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  if (impl_->version < 2) return std::vector<StoredCredential>();  // read-only, before approvers
  Stmt s(db, (std::string(kCredentialColumns) + "ORDER BY a.name, c.created, c.id").c_str());
  return s.Rows<StoredCredential>("list passkeys", ReadCredential);
}

Result<bool> SqliteStore::MayApprove(std::string_view approver, std::string_view bundle) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Stmt s(db,
         "SELECT a.all_bundles = 1 OR EXISTS (SELECT 1 FROM approver_bundles b "
         "WHERE b.approver = a.id AND b.bundle = ?2) FROM approvers a WHERE a.name = ?1");
  s.Text(1, approver).Text(2, bundle);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return DbError(db, "find approver");
  return s.ColInt(0) != 0;
}

Error SqliteStore::UpdateSignCount(std::string_view id, uint32_t sign_count, TimePoint now) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  const std::string now_text = FormatTime(now);
  Tx tx(db);
  if (Error e = tx.Begun()) return impl_->Noted(std::move(e));
  Stmt s(db,
         "UPDATE credentials SET sign_count = ?2, last_used = ?3 WHERE id = ?1 AND "
         "(sign_count < ?2 OR (?2 = 0 AND sign_count = 0))");
  if (Error e = s.Blob(1, id).Int(2, sign_count).Text(3, now_text).Run("record passkey use"))
    return impl_->Noted(std::move(e));
  if (sqlite3_changes(db) != 1) {
    Stmt stored(db, "SELECT sign_count FROM credentials WHERE id = ?1");
    stored.Blob(1, id);
    if (stored.Step() != SQLITE_ROW) return Error("unknown passkey");
    return Error("the passkey's sign count went back (" + std::to_string(sign_count) + " after " +
                 std::to_string(stored.ColInt(0)) + "): a replayed approval or a cloned passkey");
  }
  Stmt a(db,
         "UPDATE approvers SET last_used = ?2 WHERE id = "
         "(SELECT approver FROM credentials WHERE id = ?1)");
  if (Error e = a.Blob(1, id).Text(2, now_text).Run("record approver use"))
    return impl_->Noted(std::move(e));
  return impl_->Noted(tx.Commit());
}

Result<std::vector<Approver>> SqliteStore::ListApprovers() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  if (impl_->version < 2) return std::vector<Approver>();  // read-only, before approvers
  Stmt s(db,
         "SELECT a.id, a.name, a.all_bundles, a.created, COALESCE(a.last_used, ''), "
         "(SELECT count(*) FROM credentials c WHERE c.approver = a.id) "
         "FROM approvers a ORDER BY a.name");
  std::vector<Approver> out;
  if (Error e = s.EachRow("list approvers", [&](const Stmt& r) -> Error {
        Approver a;
        a.name = r.ColText(1);
        a.all_bundles = r.ColInt(2) != 0;
        a.created = r.ColText(3);
        a.last_used = r.ColText(4);
        a.passkeys = static_cast<size_t>(r.ColInt(5));
        Result<std::vector<std::string>> bundles = BundlesOf(db, r.ColInt(0));
        if (!bundles) return bundles.take_error();
        a.bundles = std::move(bundles.value());
        out.push_back(std::move(a));
        return {};
      }))
    return e;
  return out;
}

Result<size_t> SqliteStore::RemoveApprover(std::string_view name, TimePoint now, const Actor& by) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Tx tx(db);
  if (Error e = tx.Begun()) return e;
  Result<int64_t> approver = ApproverId(db, name);
  if (!approver) return approver.take_error();
  const int64_t id = *approver;
  nlohmann::ordered_json passkeys = nlohmann::ordered_json::array();
  {
    Stmt s(db, "SELECT id FROM credentials WHERE approver = ?1 ORDER BY created, id");
    s.Int(1, id);
    if (Error e = s.EachRow("find passkeys", [&](const Stmt& r) {
          passkeys.push_back(crypto::Base64UrlEncode(r.ColBlob(0)));
        }))
      return e;
  }
  // Passkeys, bundles and pending enrollments go with it (ON DELETE CASCADE). The passkeys
  // mark stays: only OpenLinks lets the link alone approve again.
  if (Error e = Stmt(db, "DELETE FROM approvers WHERE id = ?1").Int(1, id).Run("remove approver"))
    return e;
  const size_t count = passkeys.size();
  if (Error e = InsertAudit(db, EventKind::kRemoved, now, by,
                            {{"approver", name}, {"passkeys", std::move(passkeys)}}))
    return e;
  if (Error e = tx.Commit()) return e;
  return count;
}

Error SqliteStore::RemoveCredential(std::string_view approver, std::string_view id, TimePoint now,
                                    const Actor& by) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  Tx tx(db);
  if (Error e = tx.Begun()) return e;
  Stmt del(db,
           "DELETE FROM credentials WHERE id = ?1 AND approver = "
           "(SELECT id FROM approvers WHERE name = ?2)");
  if (Error e = del.Blob(1, id).Text(2, approver).Run("remove passkey")) return e;
  if (sqlite3_changes(db) != 1)
    return Error("\"" + std::string(approver) + "\" has no passkey " + crypto::Base64UrlEncode(id));
  if (Error e = InsertAudit(db, EventKind::kRevoked, now, by,
                            {{"approver", approver}, {"passkey", crypto::Base64UrlEncode(id)}}))
    return e;
  return tx.Commit();
}

Result<bool> SqliteStore::AnyApprover() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  if (impl_->version < 2) return false;
  Stmt s(db, "SELECT EXISTS (SELECT 1 FROM credentials)");
  if (s.Step() != SQLITE_ROW) return DbError(db, "find passkeys");
  return s.ColInt(0) != 0;
}

// ---- requests -------------------------------------------------------------------------------

namespace {

// The schema from which requests are read and written as below.
constexpr int kRequestsVersion = 5;

constexpr const char* kRequestFields =
    "id, link_hash, form_token, public_key, bundle, names, format, client_address, user_agent, "
    "created, expires, state, COALESCE(sealed_box, ''), COALESCE(closed, ''), "
    "COALESCE(delivered_at, ''), COALESCE(delivered_to, ''), copies, COALESCE(terminal, ''), "
    "COALESCE(terminal_seen, '')";
std::string SelectRequests(std::string_view where) {
  return std::string("SELECT ") + kRequestFields + " FROM requests " + std::string(where);
}

StoredRequest ReadRequest(const Stmt& s, int first = 0) {
  StoredRequest r;
  r.id = s.ColText(first + 0);
  r.link_hash = s.ColBlob(first + 1);
  r.form_token = s.ColText(first + 2);
  r.public_key = s.ColText(first + 3);
  r.bundle = s.ColText(first + 4);
  r.names = ParseNames(s.ColText(first + 5));
  r.format = s.ColText(first + 6);
  r.client_address = s.ColText(first + 7);
  r.user_agent = s.ColText(first + 8);
  r.created = ParseTime(s.ColText(first + 9));
  r.expires = ParseTime(s.ColText(first + 10));
  r.state = ParseStoredState(s.ColText(first + 11)).value_or(StoredState::kAbandoned);
  r.sealed_box = s.ColText(first + 12);
  r.closed = ParseTime(s.ColText(first + 13));
  r.delivered_at = ParseTime(s.ColText(first + 14));
  r.delivered_to = s.ColText(first + 15);
  r.copies = static_cast<uint32_t>(s.ColInt(first + 16));
  r.terminal = ParseTerminalMark(s.ColText(first + 17));
  if (r.terminal != TerminalMark::kNone) r.terminal_seen = ParseTime(s.ColText(first + 18));
  return r;
}

Error NeedRequests(int version) {
  if (version < kRequestsVersion)
    return Error("the database has no requests yet (opened read-only)");
  return {};
}

}  // namespace

Stmt& SqliteStore::Impl::Kept(std::optional<Stmt>& kept, const char* sql) {
  if (!kept || !kept->ok()) kept.emplace(get(), sql);
  return *kept;
}

// Inserts one new request inside the caller's transaction, or on its own.
Error SqliteStore::Impl::InsertRequestRow(const StoredRequest& r, std::string_view link_secret) {
  Stmt& s = Kept(insert_request,
                 "INSERT INTO requests (id, link_hash, form_token, public_key, bundle, names, "
                 "format, client_address, user_agent, created, expires, state) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending')");
  s.Text(1, r.id).Blob(2, Sha256(link_secret)).Text(3, r.form_token).Text(4, r.public_key);
  s.Text(5, r.bundle).Text(6, NamesText(r.names)).Text(7, r.format).Text(8, r.client_address);
  s.Text(9, r.user_agent).Text(10, FormatTime(r.created)).Text(11, FormatTime(r.expires));
  Error e;
  if (s.Step() != SQLITE_DONE) {
    e = sqlite3_extended_errcode(get()) == SQLITE_CONSTRAINT_PRIMARYKEY
            ? Error("a request with this id exists already")
            : DbError(get(), "store request");
  }
  s.Reset();
  return e;
}

Error SqliteStore::InsertRequest(const StoredRequest& r, std::string_view link_secret) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  Error e = impl_->InsertRequestRow(r, link_secret);
  if (e && e.message() != "a request with this id exists already")
    return impl_->Noted(std::move(e));
  return e;
}

Error SqliteStore::InsertRequests(const std::vector<RequestInsert>& batch) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  sqlite3* db = impl_->get();
  // One transaction for every create that arrived meanwhile, and no sync of the disk: in WAL
  // mode the rows survive the process being killed, and the next decision's sync (a decision
  // is committed with synchronous FULL) takes them to the disk. A power cut may lose creates
  // answered since, whose terminals are then told the request is not found; never a decision.
  // (Run afresh each time, not kept: SQLite applies this pragma when it prepares it.)
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  struct FullAgain {
    sqlite3* db;
    ~FullAgain() { sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr); }
  } full_again{db};
  Tx tx(db);
  if (Error e = tx.Begun()) return impl_->Noted(std::move(e));
  for (const RequestInsert& r : batch)
    if (Error e = impl_->InsertRequestRow(r.request, r.link_secret))
      return impl_->Noted(std::move(e));
  return impl_->CommitWith(tx, nullptr);
}

Result<std::optional<StoredRequest>> SqliteStore::FindRequest(std::string_view id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->version < kRequestsVersion) return std::optional<StoredRequest>();
  sqlite3* db = impl_->get();
  Stmt s(db, SelectRequests("WHERE id = ?1").c_str());
  s.Text(1, id);
  return s.FirstRow<StoredRequest>("find request", [](const Stmt& r) { return ReadRequest(r); });
}

Result<std::vector<StoredRequest>> SqliteStore::FindRequests(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (ids.empty() || impl_->version < kRequestsVersion) return std::vector<StoredRequest>();
  sqlite3* db = impl_->get();
  // The ids as one JSON array: one statement and one bound value however many there are.
  Stmt s(db, SelectRequests("WHERE id IN (SELECT value FROM json_each(?1))").c_str());
  s.Text(1, NamesText(ids));
  return s.Rows<StoredRequest>("find requests", [](const Stmt& r) { return ReadRequest(r); });
}

Error SqliteStore::MarkTerminals(const std::vector<TerminalSign>& signs) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  if (signs.empty()) return {};
  sqlite3* db = impl_->get();
  Stmt s(db,
         "UPDATE requests SET terminal = m.mark, terminal_seen = m.seen FROM ("
         "  SELECT json_extract(value, '$.id') AS id, json_extract(value, '$.mark') AS mark,"
         "         json_extract(value, '$.seen') AS seen FROM json_each(?1)) AS m "
         "WHERE requests.id = m.id AND requests.state = 'pending' "
         "AND (requests.terminal_seen IS NULL OR requests.terminal_seen <= m.seen)");
  if (Error e = s.Text(1, SignsText(signs)).Run("mark terminals"))
    return impl_->Noted(std::move(e));
  return {};
}

Result<std::optional<StoredRequest>> SqliteStore::FindRequestByLink(std::string_view link_hash) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->version < kRequestsVersion) return std::optional<StoredRequest>();
  sqlite3* db = impl_->get();
  Stmt s(db, SelectRequests("WHERE link_hash = ?1").c_str());
  s.Blob(1, link_hash);
  return s.FirstRow<StoredRequest>("find request", [](const Stmt& r) { return ReadRequest(r); });
}

Result<bool> SqliteStore::DecideRequest(std::string_view id, StoredState decision,
                                        std::string_view sealed_box, TimePoint now,
                                        const AuditEvent* record) {
  if (decision != StoredState::kApproved && decision != StoredState::kDenied &&
      decision != StoredState::kAbandoned)
    return Error("a request is decided by approving, denying or abandoning it");
  if (record && impl_->writer) {
    if (Error e = FlushBefore(*impl_->writer)) return e;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  sqlite3* db = impl_->get();
  bool won = false;
  Error e = [&]() -> Error {
    Tx tx(db);
    if (Error err = tx.Begun()) return impl_->Noted(std::move(err));
    const std::string now_text = FormatTime(now);
    Stmt s(db,
           "UPDATE requests SET state = ?2, sealed_box = ?3, closed = ?4 "
           "WHERE id = ?1 AND state = 'pending' AND expires > ?4");
    s.Text(1, id).Text(2, StoredStateName(decision)).Text(4, now_text);
    if (decision == StoredState::kApproved) s.Text(3, sealed_box);
    if (Error err = s.Run("decide request")) return impl_->Noted(std::move(err));
    if (sqlite3_changes(db) != 1) return {};
    // The decision and its audit row commit together, and only for the call that decided.
    if (Error err = impl_->CommitWith(tx, record)) return err;
    won = true;
    return {};
  }();
  if (!e) return won;
  if (record && impl_->writer) impl_->writer->NoteRefused();
  return e;
}

Result<uint32_t> SqliteStore::MarkDelivered(std::string_view id, std::string_view address,
                                            TimePoint now) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  sqlite3* db = impl_->get();
  Stmt s(db,
         "UPDATE requests SET state = 'delivered', copies = copies + 1, "
         "delivered_at = COALESCE(delivered_at, ?2), delivered_to = COALESCE(delivered_to, ?3) "
         "WHERE id = ?1 AND state IN ('approved', 'delivered') RETURNING copies");
  s.Text(1, id).Text(2, FormatTime(now)).Text(3, address);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return uint32_t{0};
  if (rc != SQLITE_ROW) return impl_->Noted(DbError(db, "record delivery"));
  const auto copies = static_cast<uint32_t>(s.ColInt(0));
  if (s.Step() != SQLITE_DONE) return impl_->Noted(DbError(db, "record delivery"));
  return copies;
}

Result<std::vector<StoredRequest>> SqliteStore::SweepExpired(TimePoint now) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  sqlite3* db = impl_->get();
  // One statement: RETURNING hands back exactly the rows this call closed.
  const std::string sql =
      std::string(
          "UPDATE requests SET state = CASE state WHEN 'pending' THEN 'expired' "
          "ELSE 'abandoned' END, sealed_box = NULL, closed = ?1 "
          "WHERE state IN ('pending', 'approved') AND expires <= ?1 RETURNING ") +
      kRequestFields;
  Stmt s(db, sql.c_str());
  s.Text(1, FormatTime(now));
  Result<std::vector<StoredRequest>> swept =
      s.Rows<StoredRequest>("sweep expired requests", [](const Stmt& r) { return ReadRequest(r); });
  if (!swept) return impl_->Noted(swept.take_error());
  return swept;
}

Result<std::vector<std::string>> SqliteStore::OpenRequestIds() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  if (impl_->version < kRequestsVersion) return out;
  sqlite3* db = impl_->get();
  Stmt s(db, "SELECT id FROM requests WHERE state IN ('pending', 'approved') ORDER BY id");
  return s.Rows<std::string>("list requests", [](const Stmt& r) { return r.ColText(0); });
}

Result<size_t> SqliteStore::DeleteClosedRequests(TimePoint cutoff) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (Error e = NeedRequests(impl_->version)) return e;
  sqlite3* db = impl_->get();
  Stmt s(db, "DELETE FROM requests WHERE state NOT IN ('pending', 'approved') AND closed < ?1");
  if (Error e = s.Text(1, FormatTime(cutoff)).Run("delete closed requests"))
    return impl_->Noted(std::move(e));
  return static_cast<size_t>(sqlite3_changes(db));
}

Result<std::string> SqliteStore::SharedKey(std::string_view name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  sqlite3* db = impl_->get();
  std::string fresh(32, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  Stmt put(db, "INSERT OR IGNORE INTO meta (key, value) VALUES (?1, ?2)");
  if (Error e = put.Text(1, name).Text(2, Hex(fresh)).Run("store a key"))
    return impl_->Noted(std::move(e));
  Stmt get(db, "SELECT value FROM meta WHERE key = ?1");
  get.Text(1, name);
  if (get.Step() != SQLITE_ROW) return DbError(db, "read a key");
  std::string key = Unhex(get.ColText(0));
  if (key.size() != 32) return Error("the stored key " + std::string(name) + " is damaged");
  return key;
}

Error SqliteStore::WatchRequests(RequestWatcher) { return {}; }

}  // namespace tamrix::service
