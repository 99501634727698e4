// The store in PostgreSQL, for several instances on one database. The same rules as the
// SQLite store hold (store.hpp); what differs: the passkeys mark lives in the database alone,
// the schema version is a row of tamrix_schema, and every change that another instance must
// not undo or repeat is one conditional statement, which the server re-checks on the row it
// locked.

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "service/approvals/audit_text.hpp"
#include "service/store/internal.hpp"
#include "service/store/pg.hpp"

namespace tamrix::service {

namespace {

using pg::Param;

// Where decisions are announced, with the request's id as the payload.
constexpr std::string_view kRequestsChannel = "tamrix_requests";
// How long the start-up check waits for its own notification.
constexpr std::chrono::seconds kNotifyCheckTimeout{10};
// Taken by the migration's transaction: instances starting together migrate one at a time.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7421008731)";

// Forward only, one statement per entry: step N brings version N-1 to N, the same numbers
// as the SQLite schema. Never edit a step once released. Binary values are bytea; times are
// FormatTime's text, as in SQLite.
const std::vector<std::vector<const char*>> kMigrations = {
    // 1: the audit trail.
    {"CREATE TABLE audit ("
     "  id BIGSERIAL PRIMARY KEY,"
     "  time TEXT NOT NULL,"
     "  event TEXT NOT NULL,"
     "  request TEXT NOT NULL,"
     "  bundle TEXT NOT NULL,"
     "  who TEXT NOT NULL,"
     "  address TEXT NOT NULL,"
     "  detail TEXT NOT NULL)",
     "CREATE INDEX audit_by_time ON audit(time)"},
    // 2: approvers, their passkeys, pending enrollments.
    {"CREATE TABLE approvers ("
     "  id BIGSERIAL PRIMARY KEY,"
     "  name TEXT NOT NULL UNIQUE,"
     "  all_bundles BOOLEAN NOT NULL,"
     "  created TEXT NOT NULL,"
     "  last_used TEXT)",
     "CREATE TABLE approver_bundles ("
     "  approver BIGINT NOT NULL REFERENCES approvers(id) ON DELETE CASCADE,"
     "  bundle TEXT NOT NULL,"
     "  PRIMARY KEY (approver, bundle))",
     "CREATE TABLE credentials ("
     "  id BYTEA PRIMARY KEY,"
     "  approver BIGINT NOT NULL REFERENCES approvers(id) ON DELETE CASCADE,"
     "  public_key BYTEA NOT NULL,"
     "  algorithm BIGINT NOT NULL,"
     "  sign_count BIGINT NOT NULL,"
     "  created TEXT NOT NULL,"
     "  last_used TEXT)",
     "CREATE INDEX credentials_by_approver ON credentials(approver)",
     "CREATE TABLE enrollments ("
     "  token_hash BYTEA PRIMARY KEY,"
     "  approver BIGINT NOT NULL REFERENCES approvers(id) ON DELETE CASCADE,"
     "  expires TEXT NOT NULL,"
     "  used INTEGER NOT NULL DEFAULT 0)",
     "CREATE INDEX enrollments_by_approver ON enrollments(approver)"},
    // 3: settings that outlive the approvers; passkeys already enrolled are on.
    {"CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
     "INSERT INTO meta (key, value) SELECT 'passkeys_on', "
     "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
     "WHERE EXISTS (SELECT 1 FROM credentials)"},
    // 4: the open requests, served by any instance.
    {"CREATE TABLE requests ("
     "  id TEXT PRIMARY KEY,"
     "  link_hash BYTEA NOT NULL,"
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
     "  copies INTEGER NOT NULL DEFAULT 0)",
     "CREATE INDEX requests_by_state ON requests(state, expires)"},
    // 5: the terminal's last sign of life (held, ended, hung-up) and when, written by the
    // instance that served its wait calls, so that any other judges whether it still waits.
    {"ALTER TABLE requests ADD COLUMN terminal TEXT",
     "ALTER TABLE requests ADD COLUMN terminal_seen TEXT"},
    // 6: nothing here. SQLite's requests became a rowid table; PostgreSQL's rows were always
    // kept in the order they came, apart from their primary key's index.
    {},
};

// The schema from which requests are read and written as below.
constexpr int kRequestsVersion = 5;

constexpr const char* kInsertAudit =
    "INSERT INTO audit (time, event, request, bundle, who, address, detail) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";

std::string Text(const pg::Row& row, size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}
bool Bool(const pg::Row& row, size_t i) { return Text(row, i) == "t"; }
int64_t Int(const pg::Row& row, size_t i) {
  return std::strtoll(Text(row, i).c_str(), nullptr, 10);
}
std::string Flag(bool b) { return b ? "true" : "false"; }

// Whether a failed statement means the database takes no writes now (gone, restarting, a
// standby after a failover, out of space) rather than a refusal of what was asked.
bool Unwritable(const std::string& sqlstate) {
  if (sqlstate.empty()) return true;  // no answer: the connection broke
  const std::string cls = sqlstate.substr(0, 2);
  return cls == "08" || cls == "53" || cls == "57" || cls == "58" || sqlstate == "25006";
}

Error AuditInsert(pg::Connection& c, const AuditRow& r) {
  Result<pg::Rows> done =
      c.Exec(kInsertAudit, {r.time, r.event, r.request, r.bundle, r.who, r.from, r.detail});
  return done ? Error() : Error::Wrap("insert audit row", done.take_error());
}

// An approver change's audit row, written in the change's own transaction.
Error InsertChange(pg::Connection& c, EventKind kind, TimePoint now, const Actor& by,
                   const nlohmann::ordered_json& detail) {
  AuditEvent e;
  e.time = now;
  e.kind = kind;
  e.who = by.who;
  e.from = by.from;
  e.detail = detail;
  return AuditInsert(c, ToAuditRow(std::move(e)));
}

// The audit's transaction on the writer's own connection.
class PgAudit final : public AuditBackend {
 public:
  explicit PgAudit(std::unique_ptr<pg::Connection> c) : c_(std::move(c)) {}
  Error Ready() override { return {}; }
  Error Begin() override { return Run("BEGIN", {}); }
  Error Insert(const AuditRow& row) override { return AuditInsert(*c_, row); }
  Result<int64_t> Prune(const std::string& cutoff, int64_t limit) override {
    Result<pg::Rows> r = c_->Exec(
        "DELETE FROM audit WHERE id IN "
        "(SELECT id FROM audit WHERE time < $1 ORDER BY time LIMIT $2)",
        {cutoff, std::to_string(limit)});
    if (!r) return Error::Wrap("prune audit", r.take_error());
    return static_cast<int64_t>(r->affected);
  }
  Error CheckInPlace() override { return {}; }
  Error Commit() override {
    Result<pg::Rows> r = c_->Exec("COMMIT");
    if (!r) return Error::Wrap("commit", r.take_error());
    if (r->command != "COMMIT") return Error("commit: the transaction was rolled back");
    return {};
  }
  void Rollback() override { (void)c_->Exec("ROLLBACK"); }

 private:
  Error Run(const char* sql, const std::vector<Param>& params) {
    Result<pg::Rows> r = c_->Exec(sql, params);
    return r ? Error() : r.take_error();
  }
  std::unique_ptr<pg::Connection> c_;
};

constexpr const char* kCredentialColumns =
    "SELECT encode(c.id, 'hex'), encode(c.public_key, 'hex'), c.algorithm, c.sign_count, "
    "a.name, c.created, COALESCE(c.last_used, '') FROM credentials c "
    "JOIN approvers a ON a.id = c.approver ";

StoredCredential ReadCredential(const pg::Row& row) {
  StoredCredential c;
  c.id = Unhex(Text(row, 0));
  c.public_key = Unhex(Text(row, 1));
  c.algorithm = Int(row, 2);
  c.sign_count = static_cast<uint32_t>(Int(row, 3));
  c.approver = Text(row, 4);
  c.created = Text(row, 5);
  c.last_used = Text(row, 6);
  return c;
}

constexpr const char* kRequestColumns =
    "id, encode(link_hash, 'hex'), form_token, public_key, bundle, names, format, "
    "client_address, user_agent, created, expires, state, COALESCE(sealed_box, ''), "
    "COALESCE(closed, ''), COALESCE(delivered_at, ''), COALESCE(delivered_to, ''), copies, "
    "COALESCE(terminal, ''), COALESCE(terminal_seen, '')";

StoredRequest ReadRequest(const pg::Row& row) {
  StoredRequest r;
  r.id = Text(row, 0);
  r.link_hash = Unhex(Text(row, 1));
  r.form_token = Text(row, 2);
  r.public_key = Text(row, 3);
  r.bundle = Text(row, 4);
  r.names = ParseNames(Text(row, 5));
  r.format = Text(row, 6);
  r.client_address = Text(row, 7);
  r.user_agent = Text(row, 8);
  r.created = ParseTime(Text(row, 9));
  r.expires = ParseTime(Text(row, 10));
  r.state = ParseStoredState(Text(row, 11)).value_or(StoredState::kAbandoned);
  r.sealed_box = Text(row, 12);
  r.closed = ParseTime(Text(row, 13));
  r.delivered_at = ParseTime(Text(row, 14));
  r.delivered_to = Text(row, 15);
  r.copies = static_cast<uint32_t>(Int(row, 16));
  r.terminal = ParseTerminalMark(Text(row, 17));
  if (r.terminal != TerminalMark::kNone) r.terminal_seen = ParseTime(Text(row, 18));
  return r;
}

constexpr const char* kPasskeysOnKey = "passkeys_on";

Error InsertRequestRow(pg::Connection& c, const StoredRequest& r, std::string_view link_secret) {
  Result<pg::Rows> done = c.Exec(
      "INSERT INTO requests (id, link_hash, form_token, public_key, bundle, names, format, "
      "client_address, user_agent, created, expires, state) "
      "VALUES ($1, decode($2, 'hex'), $3, $4, $5, $6, $7, $8, $9, $10, $11, 'pending')",
      {r.id, Hex(Sha256(link_secret)), r.form_token, r.public_key, r.bundle, NamesText(r.names),
       r.format, r.client_address, r.user_agent, FormatTime(r.created), FormatTime(r.expires)});
  return done ? Error() : done.take_error();
}

class PgStore final : public Store {
 public:
  static Result<std::unique_ptr<Store>> Open(std::string_view uri, StoreOptions options);
  ~PgStore() override {
    if (listener_) listener_->Stop();
    writer_.reset();
  }

  const std::filesystem::path& path() const override { return no_path_; }
  std::string Describe() const override { return "database " + target_; }

  void Record(AuditEvent event) override {
    if (writer_) {
      writer_->Add(std::move(event), nullptr);
    } else if (options_.log) {
      options_.log("audit: event dropped: the store is open read-only");
    }
  }
  void Commit(AuditEvent event, std::function<void(Error)> done) override {
    if (!writer_) return done(Error("the store is open read-only"));
    writer_->Add(std::move(event), std::move(done));
  }
  bool Writable() override { return writer_ && writer_->Writable(); }
  Error Flush() override { return writer_ ? writer_->Flush() : Error(); }
  AuditQueueStats AuditStats() override { return writer_ ? writer_->Stats() : AuditQueueStats{}; }
  void PruneAudit() override {
    if (writer_) writer_->Prune();
  }

  Result<std::vector<AuditRecord>> ReadAudit(const AuditQuery& query) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AuditRecord> out;
    if (version_ < 1) return out;
    // The times compare as bytes, as they sort, whatever the database's collation.
    Result<pg::Rows> r = c_->Exec(
        "SELECT time, event, request, bundle, who, address, detail FROM "
        "(SELECT * FROM audit WHERE ($2 = '' OR time COLLATE \"C\" >= $2) "
        "AND ($3 = '' OR time COLLATE \"C\" < $3) AND ($4 = '' OR event = $4) "
        "AND ($5 = '' OR request = $5) AND ($6 = '' OR who = $6) "
        "ORDER BY id DESC LIMIT $1) a ORDER BY id",
        {query.limit == 0 ? Param() : Param(std::to_string(query.limit)), query.since, query.before,
         query.event, query.request, query.who});
    if (!r) return Error::Wrap("read audit", r.take_error());
    for (const pg::Row& row : r->rows)
      out.push_back({Text(row, 0), Text(row, 1), Text(row, 2), Text(row, 3), Text(row, 4),
                     Text(row, 5), Text(row, 6)});
    return out;
  }
  Error Backup(const std::filesystem::path&) override {
    return Error("the store is a PostgreSQL database: back it up with pg_dump");
  }

  Result<Invitation> CreateEnrollment(std::string_view name, bool all_bundles,
                                      const std::vector<std::string>& bundles, TimePoint now,
                                      const Actor& by) override;
  Result<Enrollment> FindEnrollment(std::string_view token, TimePoint now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return Take(token, now, false, nullptr);
  }
  Result<Enrollment> TakeEnrollment(std::string_view token, TimePoint now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Result<Enrollment> out = Error("not taken");
    Error e = c_->Transaction([&](pg::Connection&) -> Error {
      out = Take(token, now, true, nullptr);
      return out ? Error() : out.error();
    });
    if (e) return e;
    return out;
  }
  Result<Enrollment> CompleteEnrollment(std::string_view token, const StoredCredential& credential,
                                        TimePoint now, const AuditEvent* record) override;
  Error AddCredential(const StoredCredential& credential, TimePoint now) override;
  Result<std::optional<StoredCredential>> FindCredential(std::string_view id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Result<pg::Rows> r =
        c_->Exec(std::string(kCredentialColumns) + "WHERE c.id = decode($1, 'hex')", {Hex(id)});
    if (!r) return Error::Wrap("find passkey", r.take_error());
    if (r->rows.empty()) return std::optional<StoredCredential>();
    return std::optional<StoredCredential>(ReadCredential(r->rows[0]));
  }
  Result<std::vector<StoredCredential>> CredentialsForBundle(std::string_view bundle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Result<pg::Rows> r = c_->Exec(std::string(kCredentialColumns) +
                                      "WHERE a.all_bundles OR EXISTS (SELECT 1 FROM "
                                      "approver_bundles b WHERE b.approver = a.id AND "
                                      "b.bundle = $1) ORDER BY a.name, c.created, c.id",
                                  {std::string(bundle)});
    if (!r) return Error::Wrap("find passkeys", r.take_error());
    std::vector<StoredCredential> out;
    for (const pg::Row& row : r->rows) out.push_back(ReadCredential(row));
    return out;
  }
  Result<bool> MayApprove(std::string_view approver, std::string_view bundle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Result<pg::Rows> r = c_->Exec(
        "SELECT a.all_bundles OR EXISTS (SELECT 1 FROM approver_bundles b "
        "WHERE b.approver = a.id AND b.bundle = $2) FROM approvers a WHERE a.name = $1",
        {std::string(approver), std::string(bundle)});
    if (!r) return Error::Wrap("find approver", r.take_error());
    return !r->rows.empty() && Bool(r->rows[0], 0);
  }
  Error UpdateSignCount(std::string_view id, uint32_t sign_count, TimePoint now) override;
  Result<std::vector<Approver>> ListApprovers() override;
  Result<std::vector<StoredCredential>> ListCredentials() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ < 2) return std::vector<StoredCredential>();
    Result<pg::Rows> r =
        c_->Exec(std::string(kCredentialColumns) + "ORDER BY a.name, c.created, c.id");
    if (!r) return Error::Wrap("list passkeys", r.take_error());
    std::vector<StoredCredential> out;
    for (const pg::Row& row : r->rows) out.push_back(ReadCredential(row));
    return out;
  }
  Result<size_t> RemoveApprover(std::string_view name, TimePoint now, const Actor& by) override;
  Error RemoveCredential(std::string_view approver, std::string_view id, TimePoint now,
                         const Actor& by) override;
  Result<bool> AnyApprover() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ < 2) return false;
    Result<pg::Rows> r = c_->Exec("SELECT EXISTS (SELECT 1 FROM credentials)");
    if (!r) return Error::Wrap("find passkeys", r.take_error());
    return Bool(r->rows.at(0), 0);
  }
  Result<bool> PasskeysOn() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ < 2) return false;
    Result<pg::Rows> r =
        c_->Exec(version_ < 3 ? "SELECT EXISTS (SELECT 1 FROM credentials)"
                              : "SELECT EXISTS (SELECT 1 FROM credentials) OR "
                                "EXISTS (SELECT 1 FROM meta WHERE key = 'passkeys_on')");
    if (!r) return Error::Wrap("read the passkeys mark", r.take_error());
    return Bool(r->rows.at(0), 0);
  }
  Result<bool> RequirePasskeys(TimePoint now, const Actor& by, std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bool set = false;
    if (Error e = c_->Transaction([&](pg::Connection& c) -> Error {
          Result<bool> s = SetMark(c, now, by, reason);
          if (!s) return s.take_error();
          set = *s;
          return {};
        }))
      return e;
    return set;
  }
  Result<bool> OpenLinks(TimePoint now, const Actor& by) override;

  Error InsertRequest(const StoredRequest& r, std::string_view link_secret) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    if (Error e = InsertRequestRow(*c_, r, link_secret)) {
      if (c_->sqlstate() == pg::kUniqueViolation)
        return Error("a request with this id exists already");
      return Noted(Error::Wrap("store request", std::move(e)));
    }
    return {};
  }
  Error InsertRequests(const std::vector<RequestInsert>& batch) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    // One transaction, one commit, for every create that arrived meanwhile.
    Error e = c_->Transaction([&](pg::Connection& c) -> Error {
      for (const RequestInsert& r : batch)
        if (Error err = InsertRequestRow(c, r.request, r.link_secret)) return err;
      return {};
    });
    if (e) return Noted(Error::Wrap("store requests", std::move(e)));
    return {};
  }
  Result<std::optional<StoredRequest>> FindRequest(std::string_view id) override {
    return FindOne("id = $1", std::string(id));
  }
  Result<std::optional<StoredRequest>> FindRequestByLink(std::string_view link_hash) override {
    return FindOne("link_hash = decode($1, 'hex')", Hex(link_hash));
  }
  Result<std::vector<StoredRequest>> FindRequests(const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StoredRequest> out;
    if (ids.empty() || version_ < kRequestsVersion) return out;
    // The ids as one JSON array: one statement and one bound value however many there are.
    Result<pg::Rows> r = c_->Exec(std::string("SELECT ") + kRequestColumns +
                                      " FROM requests WHERE id IN "
                                      "(SELECT json_array_elements_text($1::json))",
                                  {NamesText(ids)});
    if (!r) return Error::Wrap("find requests", r.take_error());
    for (const pg::Row& row : r->rows) out.push_back(ReadRequest(row));
    return out;
  }
  Error MarkTerminals(const std::vector<TerminalSign>& signs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    if (signs.empty()) return {};
    // Another instance's later sign stays: the server re-checks the condition on the row.
    Result<pg::Rows> r = c_->Exec(
        "UPDATE requests AS r SET terminal = m.mark, terminal_seen = m.seen "
        "FROM json_to_recordset($1::json) AS m(id TEXT, mark TEXT, seen TEXT) "
        "WHERE r.id = m.id AND r.state = 'pending' "
        "AND (r.terminal_seen IS NULL OR r.terminal_seen <= m.seen)",
        {SignsText(signs)});
    if (!r) return Noted(Error::Wrap("mark terminals", r.take_error()));
    return {};
  }
  Result<bool> DecideRequest(std::string_view id, StoredState decision, std::string_view sealed_box,
                             TimePoint now, const AuditEvent* record) override {
    if (decision != StoredState::kApproved && decision != StoredState::kDenied &&
        decision != StoredState::kAbandoned)
      return Error("a request is decided by approving, denying or abandoning it");
    if (record && writer_) {
      if (Error e = FlushBefore(*writer_)) return e;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    bool won = false;
    // The notification goes out when the decision commits, and only then.
    Error e = c_->Transaction([&](pg::Connection& c) -> Error {
      Result<pg::Rows> r = c.Exec(
          "UPDATE requests SET state = $2, sealed_box = $3, closed = $4 "
          "WHERE id = $1 AND state = 'pending' AND expires > $4",
          {std::string(id), std::string(StoredStateName(decision)),
           decision == StoredState::kApproved ? Param(std::string(sealed_box)) : Param(),
           FormatTime(now)});
      if (!r) return r.take_error();
      won = r->affected == 1;
      if (!won) return Error();
      // The audit row commits with the decision, and only for the call that decided.
      if (record)
        if (Error err = AuditInsert(c, ToAuditRow(*record))) return err;
      return c.Notify(kRequestsChannel, id);
    });
    if (e) {
      if (record && writer_) writer_->NoteRefused();
      return Noted(Error::Wrap("decide request", std::move(e)));
    }
    return won;
  }
  Result<uint32_t> MarkDelivered(std::string_view id, std::string_view address,
                                 TimePoint now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    Result<pg::Rows> r = c_->Exec(
        "UPDATE requests SET state = 'delivered', copies = copies + 1, "
        "delivered_at = COALESCE(delivered_at, $2), delivered_to = COALESCE(delivered_to, $3) "
        "WHERE id = $1 AND state IN ('approved', 'delivered') RETURNING copies",
        {std::string(id), FormatTime(now), std::string(address)});
    if (!r) return Noted(Error::Wrap("record delivery", r.take_error()));
    if (r->rows.empty()) return uint32_t{0};
    return static_cast<uint32_t>(Int(r->rows[0], 0));
  }
  Result<std::vector<StoredRequest>> SweepExpired(TimePoint now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    // A row another instance closed meanwhile fails the re-checked condition: each comes back
    // from one sweep only.
    Result<pg::Rows> r = c_->Exec(
        std::string("UPDATE requests SET state = CASE state WHEN 'pending' THEN 'expired' "
                    "ELSE 'abandoned' END, sealed_box = NULL, closed = $1 "
                    "WHERE state IN ('pending', 'approved') AND expires <= $1 RETURNING ") +
            kRequestColumns,
        {FormatTime(now)});
    if (!r) return Noted(Error::Wrap("sweep expired requests", r.take_error()));
    std::vector<StoredRequest> out;
    for (const pg::Row& row : r->rows) out.push_back(ReadRequest(row));
    std::sort(out.begin(), out.end(),
              [](const StoredRequest& a, const StoredRequest& b) { return a.id < b.id; });
    return out;
  }
  Result<std::vector<std::string>> OpenRequestIds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    if (version_ < kRequestsVersion) return out;
    Result<pg::Rows> r =
        c_->Exec("SELECT id FROM requests WHERE state IN ('pending', 'approved') ORDER BY id");
    if (!r) return Error::Wrap("list requests", r.take_error());
    for (const pg::Row& row : r->rows) out.push_back(Text(row, 0));
    return out;
  }
  Result<size_t> DeleteClosedRequests(TimePoint cutoff) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Error e = NeedRequests()) return e;
    Result<pg::Rows> r =
        c_->Exec("DELETE FROM requests WHERE state NOT IN ('pending', 'approved') AND closed < $1",
                 {FormatTime(cutoff)});
    if (!r) return Noted(Error::Wrap("delete closed requests", r.take_error()));
    return static_cast<size_t>(r->affected);
  }
  Result<std::string> SharedKey(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string fresh(32, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    Result<pg::Rows> put =
        c_->Exec("INSERT INTO meta (key, value) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
                 {std::string(name), Hex(fresh)});
    if (!put) return Noted(Error::Wrap("store a key", put.take_error()));
    Result<pg::Rows> got = c_->Exec("SELECT value FROM meta WHERE key = $1", {std::string(name)});
    if (!got) return Error::Wrap("read a key", got.take_error());
    std::string key = got->rows.empty() ? std::string() : Unhex(Text(got->rows[0], 0));
    if (key.size() != 32) return Error("the stored key " + std::string(name) + " is damaged");
    return key;
  }
  Error WatchRequests(RequestWatcher watcher) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) return Error("the requests are watched already");
    // A pooler in transaction mode takes LISTEN and delivers nothing: find that now.
    if (Error e = pg::CheckNotifications(*c_, uri_, kNotifyCheckTimeout)) return e;
    auto log = options_.log;
    Result<std::unique_ptr<pg::Listener>> l =
        pg::Listener::Start(uri_, kRequestsChannel, [watcher, log](const pg::ListenerEvent& e) {
          switch (e.kind) {
            case pg::ListenerEvent::Kind::kNotification:
              watcher(e.text);
              break;
            case pg::ListenerEvent::Kind::kLost:
              if (log) log("database: the notification connection was lost: " + e.text);
              break;
            case pg::ListenerEvent::Kind::kReconnected:
              if (log) log("database: listening for decisions again");
              watcher("");  // what was sent meanwhile is lost: re-read everything held
              break;
          }
        });
    if (!l) return l.take_error();
    listener_ = std::move(*l);
    return {};
  }

 private:
  PgStore() = default;

  // The request where `condition` (on $1 = `param`) holds, or nullopt.
  Result<std::optional<StoredRequest>> FindOne(const char* condition, std::string param) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ < kRequestsVersion) return std::optional<StoredRequest>();
    Result<pg::Rows> r = c_->Exec(
        std::string("SELECT ") + kRequestColumns + " FROM requests WHERE " + condition, {param});
    if (!r) return Error::Wrap("find request", r.take_error());
    if (r->rows.empty()) return std::optional<StoredRequest>();
    return std::optional<StoredRequest>(ReadRequest(r->rows[0]));
  }
  Error NeedRequests() const {
    if (version_ < kRequestsVersion)
      return Error("the database has no requests yet (opened read-only)");
    return {};
  }
  Error Noted(Error e) {
    if (e && writer_ && Unwritable(c_->sqlstate())) writer_->NoteFailure(e);
    return e;
  }
  Error Migrate();
  Result<int> ReadVersion(pg::Connection& c);
  Result<std::vector<std::string>> BundlesOf(pg::Connection& c, const std::string& approver);
  Result<bool> SetMark(pg::Connection& c, TimePoint now, const Actor& by, std::string_view reason);
  Result<Enrollment> Take(std::string_view token, TimePoint now, bool spend, std::string* approver);
  Error InsertCredential(pg::Connection& c, const std::string& approver,
                         const std::string& approver_name, const StoredCredential& cred,
                         TimePoint now);

  std::string uri_;
  std::string target_;
  StoreOptions options_;
  std::mutex mutex_;  // guards c_
  std::unique_ptr<pg::Connection> c_;
  int version_ = 0;
  std::unique_ptr<AuditQueue> writer_;
  std::unique_ptr<pg::Listener> listener_;
  const std::filesystem::path no_path_;
};

Result<int> PgStore::ReadVersion(pg::Connection& c) {
  // A scan of the catalog, not to_regclass: that answers from this session's cache, which
  // under the migration lock can still miss the table another instance created meanwhile.
  Result<pg::Rows> exists = c.Exec(
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
      "n.oid = c.relnamespace WHERE c.relname = 'tamrix_schema' AND n.nspname = current_schema())");
  if (!exists) return Error::Wrap("read schema version", exists.take_error());
  if (!Bool(exists->rows.at(0), 0)) return 0;
  Result<pg::Rows> r = c.Exec("SELECT version FROM tamrix_schema");
  if (!r) return Error::Wrap("read schema version", r.take_error());
  if (r->rows.size() != 1) return Error("the schema version table does not hold one row");
  return static_cast<int>(Int(r->rows[0], 0));
}

Error PgStore::Migrate() {
  return c_->Transaction([&](pg::Connection& c) -> Error {
    if (Result<pg::Rows> l = c.Exec(kMigrationLock); !l) return l.take_error();
    // Read again under the lock: another instance may have migrated meanwhile.
    Result<int> version = ReadVersion(c);
    if (!version) return version.take_error();
    if (*version < 0 || *version > kSchemaVersion)
      return Error("the schema changed while opening it (now " + std::to_string(*version) + ")");
    if (*version == 0) {
      if (Result<pg::Rows> r = c.Exec("CREATE TABLE tamrix_schema (version INTEGER NOT NULL)"); !r)
        return r.take_error();
      if (Result<pg::Rows> r = c.Exec("INSERT INTO tamrix_schema (version) VALUES (0)"); !r)
        return r.take_error();
    }
    for (int step = *version + 1; step <= kSchemaVersion; ++step) {
      for (const char* sql : kMigrations[static_cast<size_t>(step - 1)])
        if (Result<pg::Rows> r = c.Exec(sql); !r)
          return Error::Wrap("migration " + std::to_string(step), r.take_error());
    }
    if (Result<pg::Rows> r =
            c.Exec("UPDATE tamrix_schema SET version = $1", {std::to_string(kSchemaVersion)});
        !r)
      return r.take_error();
    // Pages and forms find a request by its link. Not a migration: it changes no data.
    if (Result<pg::Rows> r =
            c.Exec("CREATE INDEX IF NOT EXISTS requests_by_link ON requests(link_hash)");
        !r)
      return Error::Wrap("index the requests' links", r.take_error());
    return {};
  });
}

Result<std::unique_ptr<Store>> PgStore::Open(std::string_view uri, StoreOptions options) {
  std::unique_ptr<PgStore> s(new PgStore());
  s->uri_ = std::string(uri);
  s->options_ = std::move(options);
  Result<std::unique_ptr<pg::Connection>> c = pg::Connection::Open(uri);
  if (!c) return c.take_error();
  s->c_ = std::move(*c);
  s->target_ = s->c_->target();
  const std::string what = "database " + s->target_;
  Result<int> version = s->ReadVersion(*s->c_);
  if (!version) return Error::Wrap(what, version.take_error());
  if (*version < 0)
    return Error(what + " is damaged (schema version " + std::to_string(*version) +
                 "); it was left as it is");
  if (*version > kSchemaVersion)
    return Error(what + " was written by a newer tamrix-service (schema " +
                 std::to_string(*version) + ", this one knows up to " +
                 std::to_string(kSchemaVersion) + "); it was left as it is");
  s->version_ = *version;
  if (s->options_.read_only) return std::unique_ptr<Store>(std::move(s));
  if (Error e = s->Migrate()) return Error::Wrap(what, std::move(e));
  s->version_ = kSchemaVersion;
  Result<std::unique_ptr<pg::Connection>> writer = pg::Connection::Open(uri);
  if (!writer) return writer.take_error();
  s->writer_ =
      std::make_unique<AuditQueue>(std::make_unique<PgAudit>(std::move(*writer)), s->options_);
  return std::unique_ptr<Store>(std::move(s));
}

Result<std::vector<std::string>> PgStore::BundlesOf(pg::Connection& c,
                                                    const std::string& approver) {
  Result<pg::Rows> r = c.Exec(
      "SELECT bundle FROM approver_bundles WHERE approver = $1 ORDER BY bundle COLLATE \"C\"",
      {approver});
  if (!r) return Error::Wrap("read bundles", r.take_error());
  std::vector<std::string> out;
  for (const pg::Row& row : r->rows) out.push_back(Text(row, 0));
  return out;
}

Result<bool> PgStore::SetMark(pg::Connection& c, TimePoint now, const Actor& by,
                              std::string_view reason) {
  Result<pg::Rows> r =
      c.Exec("INSERT INTO meta (key, value) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
             {std::string(kPasskeysOnKey), FormatTime(now)});
  if (!r) return Error::Wrap("set the passkeys mark", r.take_error());
  if (r->affected == 0) return false;
  if (Error e = InsertChange(c, EventKind::kPasskeysOn, now, by, {{"reason", reason}})) return e;
  return true;
}

Result<Invitation> PgStore::CreateEnrollment(std::string_view name, bool all_bundles,
                                             const std::vector<std::string>& bundles, TimePoint now,
                                             const Actor& by) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string now_text = FormatTime(now);
  const std::string who(name);
  Invitation inv;
  Error e = c_->Transaction([&](pg::Connection& c) -> Error {
    inv = Invitation();
    if (Result<pg::Rows> r = c.Exec("DELETE FROM enrollments WHERE expires <= $1", {now_text}); !r)
      return Error::Wrap("drop expired enrollments", r.take_error());
    Result<pg::Rows> found =
        c.Exec("SELECT id, all_bundles FROM approvers WHERE name = $1 FOR UPDATE", {who});
    if (!found) return Error::Wrap("find approver", found.take_error());
    std::string id;
    bool was_all = false;
    std::vector<std::string> was_bundles;
    if (found->rows.empty()) {
      Result<pg::Rows> add = c.Exec(
          "INSERT INTO approvers (name, all_bundles, created) VALUES ($1, $2, $3) RETURNING id",
          {who, Flag(all_bundles), now_text});
      if (!add) return Error::Wrap("add approver", add.take_error());
      id = Text(add->rows.at(0), 0);
      inv.new_approver = true;
    } else {
      id = Text(found->rows[0], 0);
      was_all = Bool(found->rows[0], 1);
      Result<std::vector<std::string>> old = BundlesOf(c, id);
      if (!old) return old.take_error();
      was_bundles = std::move(old.value());
      // A new link replaces the older ones: only the latest invite can enroll.
      Result<pg::Rows> voided =
          c.Exec("UPDATE enrollments SET used = 2 WHERE approver = $1 AND used = 0", {id});
      if (!voided) return Error::Wrap("void older enrollments", voided.take_error());
      inv.voided = static_cast<size_t>(voided->affected);
      if (Result<pg::Rows> r = c.Exec("UPDATE approvers SET all_bundles = $2 WHERE id = $1",
                                      {id, Flag(all_bundles)});
          !r)
        return Error::Wrap("set bundles", r.take_error());
      if (Result<pg::Rows> r = c.Exec("DELETE FROM approver_bundles WHERE approver = $1", {id}); !r)
        return Error::Wrap("set bundles", r.take_error());
    }
    if (!all_bundles) {
      for (const auto& b : bundles) {
        if (Result<pg::Rows> r =
                c.Exec("INSERT INTO approver_bundles (approver, bundle) VALUES ($1, $2) "
                       "ON CONFLICT DO NOTHING",
                       {id, b});
            !r)
          return Error::Wrap("set bundles", r.take_error());
      }
    }
    Result<std::vector<std::string>> now_bundles = BundlesOf(c, id);
    if (!now_bundles) return now_bundles.take_error();
    inv.token = NewToken();
    inv.expires = FormatTime(now + kEnrollmentLifetime);
    if (Result<pg::Rows> r = c.Exec("INSERT INTO enrollments (token_hash, approver, expires) "
                                    "VALUES (decode($1, 'hex'), $2, $3)",
                                    {Hex(Sha256(inv.token)), id, inv.expires});
        !r)
      return Error::Wrap("add enrollment", r.take_error());
    const nlohmann::ordered_json after = BundlesJson(all_bundles, *now_bundles);
    if (Error err = InsertChange(c, EventKind::kInvited, now, by,
                                 {{"approver", who},
                                  {"bundles", after},
                                  {"expires", inv.expires},
                                  {"new_approver", inv.new_approver},
                                  {"voided_links", inv.voided}}))
      return err;
    if (!inv.new_approver && (was_all != all_bundles || was_bundles != *now_bundles)) {
      if (Error err = InsertChange(c, EventKind::kChanged, now, by,
                                   {{"approver", who},
                                    {"bundles_before", BundlesJson(was_all, was_bundles)},
                                    {"bundles", after}}))
        return err;
    }
    return {};
  });
  if (e) return e;
  return inv;
}

// On the store's connection, inside the caller's transaction when spending.
Result<Enrollment> PgStore::Take(std::string_view token, TimePoint now, bool spend,
                                 std::string* approver) {
  const std::string hash = Hex(Sha256(token));
  Result<pg::Rows> r = c_->Exec(
      "SELECT e.expires, e.used, a.id, a.name, a.all_bundles FROM enrollments e "
      "JOIN approvers a ON a.id = e.approver WHERE e.token_hash = decode($1, 'hex')",
      {hash});
  if (!r) return Error::Wrap("find enrollment", r.take_error());
  if (r->rows.empty()) return Error("this enrollment link is not known (or expired long ago)");
  const pg::Row& row = r->rows[0];
  Enrollment e;
  e.expires = Text(row, 0);
  if (Int(row, 1) == 2) return Error("this enrollment link was replaced by a newer invite");
  if (Int(row, 1) != 0) return Error("this enrollment link was used already");
  if (e.expires <= FormatTime(now)) return Error("this enrollment link expired at " + e.expires);
  const std::string id = Text(row, 2);
  e.approver = Text(row, 3);
  e.all_bundles = Bool(row, 4);
  Result<std::vector<std::string>> bundles = BundlesOf(*c_, id);
  if (!bundles) return bundles.take_error();
  e.bundles = std::move(bundles.value());
  if (spend) {
    // Conditional: of two instances spending one token at once, one gets no row.
    Result<pg::Rows> use = c_->Exec(
        "UPDATE enrollments SET used = 1 WHERE token_hash = decode($1, 'hex') AND used = 0",
        {hash});
    if (!use) return Error::Wrap("spend enrollment", use.take_error());
    if (use->affected != 1) return Error("this enrollment link was used already");
  }
  if (approver) *approver = id;
  return e;
}

Error PgStore::InsertCredential(pg::Connection& c, const std::string& approver,
                                const std::string& approver_name, const StoredCredential& cred,
                                TimePoint now) {
  Result<pg::Rows> r = c.Exec(
      "INSERT INTO credentials (id, approver, public_key, algorithm, sign_count, created) "
      "VALUES (decode($1, 'hex'), $2, decode($3, 'hex'), $4, $5, $6)",
      {Hex(cred.id), approver, Hex(cred.public_key), std::to_string(cred.algorithm),
       std::to_string(cred.sign_count), FormatTime(now)});
  if (!r) {
    if (c.sqlstate() == pg::kUniqueViolation) return Error("this passkey is enrolled already");
    return Error::Wrap("add passkey", r.take_error());
  }
  Result<bool> set = SetMark(c, now, {approver_name, ""}, "the first passkey was enrolled");
  return set ? Error() : set.take_error();
}

Result<Enrollment> PgStore::CompleteEnrollment(std::string_view token,
                                               const StoredCredential& credential, TimePoint now,
                                               const AuditEvent* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  Result<Enrollment> out = Error("not completed");
  Error e = c_->Transaction([&](pg::Connection& c) -> Error {
    std::string approver;
    out = Take(token, now, true, &approver);
    if (!out) return out.error();
    if (Error err = InsertCredential(c, approver, out->approver, credential, now)) return err;
    if (record)
      if (Error err = AuditInsert(c, ToAuditRow(*record))) return err;
    return {};
  });
  if (e) return Noted(std::move(e));
  return out;
}

Error PgStore::AddCredential(const StoredCredential& credential, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return c_->Transaction([&](pg::Connection& c) -> Error {
    Result<pg::Rows> found =
        c.Exec("SELECT id FROM approvers WHERE name = $1", {credential.approver});
    if (!found) return Error::Wrap("find approver", found.take_error());
    if (found->rows.empty()) return Error("no approver named \"" + credential.approver + "\"");
    return InsertCredential(c, Text(found->rows[0], 0), credential.approver, credential, now);
  });
}

Error PgStore::UpdateSignCount(std::string_view id, uint32_t sign_count, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string now_text = FormatTime(now);
  const std::string count = std::to_string(sign_count);
  Error e = c_->Transaction([&](pg::Connection& c) -> Error {
    // The server re-checks the condition on the row it locked: of two uses of one assertion
    // on two instances, the second finds the count moved and changes nothing.
    Result<pg::Rows> r = c.Exec(
        "UPDATE credentials SET sign_count = $2, last_used = $3 WHERE id = decode($1, 'hex') "
        "AND (sign_count < $2 OR ($2 = 0 AND sign_count = 0))",
        {Hex(id), count, now_text});
    if (!r) return Error::Wrap("record passkey use", r.take_error());
    if (r->affected != 1) {
      Result<pg::Rows> stored =
          c.Exec("SELECT sign_count FROM credentials WHERE id = decode($1, 'hex')", {Hex(id)});
      if (!stored) return stored.take_error();
      if (stored->rows.empty()) return Error("unknown passkey");
      return Error("the passkey's sign count went back (" + count + " after " +
                   Text(stored->rows[0], 0) + "): a replayed approval or a cloned passkey");
    }
    Result<pg::Rows> a = c.Exec(
        "UPDATE approvers SET last_used = $2 WHERE id = "
        "(SELECT approver FROM credentials WHERE id = decode($1, 'hex'))",
        {Hex(id), now_text});
    return a ? Error() : Error::Wrap("record approver use", a.take_error());
  });
  return Noted(std::move(e));
}

Result<std::vector<Approver>> PgStore::ListApprovers() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (version_ < 2) return std::vector<Approver>();
  Result<pg::Rows> r = c_->Exec(
      "SELECT a.id, a.name, a.all_bundles, a.created, COALESCE(a.last_used, ''), "
      "(SELECT count(*) FROM credentials c WHERE c.approver = a.id) "
      "FROM approvers a ORDER BY a.name COLLATE \"C\"");
  if (!r) return Error::Wrap("list approvers", r.take_error());
  std::vector<Approver> out;
  for (const pg::Row& row : r->rows) {
    Approver a;
    a.name = Text(row, 1);
    a.all_bundles = Bool(row, 2);
    a.created = Text(row, 3);
    a.last_used = Text(row, 4);
    a.passkeys = static_cast<size_t>(Int(row, 5));
    Result<std::vector<std::string>> bundles = BundlesOf(*c_, Text(row, 0));
    if (!bundles) return bundles.take_error();
    a.bundles = std::move(bundles.value());
    out.push_back(std::move(a));
  }
  return out;
}

Result<size_t> PgStore::RemoveApprover(std::string_view name, TimePoint now, const Actor& by) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  Error e = c_->Transaction([&](pg::Connection& c) -> Error {
    Result<pg::Rows> found =
        c.Exec("SELECT id FROM approvers WHERE name = $1 FOR UPDATE", {std::string(name)});
    if (!found) return Error::Wrap("find approver", found.take_error());
    if (found->rows.empty()) return Error("no approver named \"" + std::string(name) + "\"");
    const std::string id = Text(found->rows[0], 0);
    Result<pg::Rows> keys = c.Exec(
        "SELECT encode(id, 'hex') FROM credentials WHERE approver = $1 ORDER BY created, id", {id});
    if (!keys) return Error::Wrap("find passkeys", keys.take_error());
    nlohmann::ordered_json passkeys = nlohmann::ordered_json::array();
    for (const pg::Row& row : keys->rows)
      passkeys.push_back(crypto::Base64UrlEncode(Unhex(Text(row, 0))));
    // Passkeys, bundles and pending enrollments go with it (ON DELETE CASCADE); the passkeys
    // mark stays.
    if (Result<pg::Rows> r = c.Exec("DELETE FROM approvers WHERE id = $1", {id}); !r)
      return Error::Wrap("remove approver", r.take_error());
    count = passkeys.size();
    return InsertChange(c, EventKind::kRemoved, now, by,
                        {{"approver", name}, {"passkeys", std::move(passkeys)}});
  });
  if (e) return e;
  return count;
}

Error PgStore::RemoveCredential(std::string_view approver, std::string_view id, TimePoint now,
                                const Actor& by) {
  std::lock_guard<std::mutex> lock(mutex_);
  return c_->Transaction([&](pg::Connection& c) -> Error {
    Result<pg::Rows> r = c.Exec(
        "DELETE FROM credentials WHERE id = decode($1, 'hex') AND approver = "
        "(SELECT id FROM approvers WHERE name = $2)",
        {Hex(id), std::string(approver)});
    if (!r) return Error::Wrap("remove passkey", r.take_error());
    if (r->affected != 1) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "literal" + string.
      std::string message = "\"";
      message.append(approver).append("\" has no passkey ").append(crypto::Base64UrlEncode(id));
      return Error(message);
    }
    return InsertChange(c, EventKind::kRevoked, now, by,
                        {{"approver", approver}, {"passkey", crypto::Base64UrlEncode(id)}});
  });
}

Result<bool> PgStore::OpenLinks(TimePoint now, const Actor& by) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool cleared = false;
  Error e = c_->Transaction([&](pg::Connection& c) -> Error {
    Result<pg::Rows> names = c.Exec(
        "SELECT DISTINCT a.name FROM approvers a JOIN credentials c ON c.approver = a.id "
        "ORDER BY a.name");
    if (!names) return Error::Wrap("find passkeys", names.take_error());
    std::string list;
    for (const pg::Row& row : names->rows) list += (list.empty() ? "" : ", ") + Text(row, 0);
    if (!list.empty())
      return Error("approvers with passkeys are enrolled (" + list +
                   "): approving needs a passkey while they are; remove them first with "
                   "tamrix-service approver remove NAME");
    Result<pg::Rows> del = c.Exec("DELETE FROM meta WHERE key = $1", {std::string(kPasskeysOnKey)});
    if (!del) return Error::Wrap("clear the passkeys mark", del.take_error());
    cleared = del->affected > 0;
    if (!cleared) return {};
    return InsertChange(c, EventKind::kPasskeysOff, now, by,
                        {{"reason", "anyone with a request's link may approve it"}});
  });
  if (e) return e;
  return cleared;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenPgStore(std::string_view uri, StoreOptions options) {
  return PgStore::Open(uri, std::move(options));
}

}  // namespace tamrix::service
