// What holds for both backends of the store, each case run against a data directory and
// against a real PostgreSQL that the test starts (a database of its own per case): the
// approvers and their passkeys, the passkeys mark, the open requests, and the races that two
// instances on one database must settle with exactly one winner.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/store/store.hpp"
#include "service/testing/store_fixture.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace fs = std::filesystem;
using test::Credential;
using namespace std::chrono_literals;

// The nonzero millisecond part lets the cases check that stored times keep milliseconds, as in the
// ".123Z" endings the audit and enrollment expectations compare against.
const TimePoint kT0 =
    TimePoint(std::chrono::milliseconds(1797429909123));  // 2026-12-16 14:05:09.123
// Actor for the audited admin calls; ChangeRows shows its first field as "who" and its second as
// "from", so its rows read "invited approver test tester ...".
const Actor kAdmin{"approver test", "tester"};
// Long enough for a loaded machine; a wait ends as soon as its event is there.
constexpr auto kEventLimit = 60s;

// The audit rows of approver changes, as "event who from detail".
std::vector<std::string> ChangeRows(Store& store) {
  // Fields are joined with single spaces even when empty, so a row without "from" shows two
  // spaces, as in "passkeys-on alice  {...}".
  std::vector<std::string> out;
  Result<std::vector<AuditRecord>> audit = store.ReadAudit();
  EXPECT_TRUE(audit) << audit.error().message();
  // A failed read is recorded as a non-fatal failure and yields an empty list, so the caller's
  // comparison fails instead of the case stopping here.
  if (!audit) return out;
  for (const auto& r : *audit) out.push_back(r.event + " " + r.who + " " + r.from + " " + r.detail);
  return out;
}

using test::SqliteSql;

// The parameter of every TEST_P below: each case runs once per backend.
enum class Kind { kSqlite, kPostgres };

// Gives the instances readable suffixes instead of the parameter's index.
std::string KindName(const testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSqlite ? "Sqlite" : "Postgres";
}

// One store location per case: a data directory, or a fresh database on the shared server.
class BackendTest : public testing::TestWithParam<Kind> {
 protected:
  // Each case gets a fresh location: for SQLite a "data" directory inside this case's own
  // temporary directory, for PostgreSQL a new database on the shared server.
  void SetUp() override {
    if (GetParam() == Kind::kSqlite) {
      location_ = (tmp_.path() / "data").string();
      return;
    }
    std::string why;
    server_ = test::RunningPostgres(&why);
    // With no server, RunningPostgres fills in the reason, which is handed to
    // TAMRIX_SKIP_UNLESS_CI.
    if (server_ == nullptr) TAMRIX_SKIP_UNLESS_CI(why);
    database_ = server_->CreateDatabase("store_case");
    // The store opens this URI, which names this case's database and a password file.
    location_ = server_->UriWithPassfile(database_);
  }

  bool sqlite() const { return GetParam() == Kind::kSqlite; }

  // Returns null after recording a failure, so every caller follows with ASSERT_TRUE on the
  // pointer. When the options carry no clock, retention is set to zero hours before opening.
  std::unique_ptr<Store> Open(StoreOptions options = {}) {
    if (!options.clock) options.retention = std::chrono::hours(0);
    Result<std::unique_ptr<Store>> store = OpenStore(location_, std::move(options));
    if (!store) ADD_FAILURE() << store.error().message();
    return store ? std::move(store.value()) : nullptr;
  }

  // Runs SQL on this case's database as its owner would, outside the store.
  std::string Sql(const std::string& sql) {
    // SQLite is reached through the database file inside the data directory; PostgreSQL through a
    // superuser session that first switches to this case's database with \connect. The output
    // comes back one line per value, each ending in a line feed, as in "0\n".
    if (sqlite()) return SqliteSql(fs::path(location_) / kDatabaseName, sql);
    return server_->Superuser("\\connect " + database_ + "\n" + sql + "\n");
  }

  // Lives as long as the case, so the SQLite data directory is removed with it.
  test::TempDir tmp_;
  // Stays null for SQLite cases; only the PostgreSQL paths use it.
  test::PostgresServer* server_ = nullptr;
  std::string database_;
  // What OpenStore receives: a directory path or a connection URI.
  std::string location_;
};

// Runs each TEST_P twice, once against each backend.
INSTANTIATE_TEST_SUITE_P(Both, BackendTest, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         KindName);

// A pending request as a create stores it.
StoredRequest Request(std::string id, TimePoint created = kT0,
                      std::chrono::milliseconds lifetime = 10min) {
  // Every field besides the shared ones is derived from the id, so two requests differ and a round
  // trip can be compared field by field.
  StoredRequest r;
  r.id = std::move(id);
  r.form_token = "form-" + r.id;
  r.public_key = "pk-" + r.id;
  r.bundle = "app";
  r.names = {"DB_URL", "API_KEY"};
  r.format = "dotenv";
  r.client_address = "127.0.0.7";
  // The quotes and non-ASCII letters test that the stored text comes back unchanged; the request
  // named "quiet" stores an empty user agent instead.
  r.user_agent = r.id == "quiet" ? "" : "tamrix/1.0 \"quoted\" ünïcode";
  r.created = created;
  // With the default ten-minute lifetime, a sweep at kT0 + 10min is the first to expire the
  // request.
  r.expires = created + lifetime;
  return r;
}

// ---- schema ---------------------------------------------------------------------------------

TEST_P(BackendTest, MigratesFromEmptyAndFromTheSchemaBeforeAndRefusesANewerOne) {
  {
    // The first open builds the current schema; the invitation leaves one approver row that every
    // migration below must keep.
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->CreateEnrollment("alice", true, {}, kT0, kAdmin));
  }
  const std::string version_sql =
      sqlite() ? "PRAGMA user_version" : "SELECT version FROM tamrix_schema";
  EXPECT_EQ(Sql(version_sql), std::to_string(kSchemaVersion) + "\n");

  // Databases of the schemas before, each undone from the current one: what came with the
  // later steps goes, and what was there stays.
  struct Before {
    // The schema version that is stamped after the undo SQL has run.
    int version;
    // SQL that turns the current schema back into that version's.
    std::string undo;
    const char* open_ids;  // the open requests after the migration
  };
  // SQLite's requests were keyed by their id, without rowids; PostgreSQL's table did not change.
  const std::string undo_rowid =
      !sqlite() ? ""
                : "CREATE TABLE r5 (id TEXT PRIMARY KEY, link_hash BLOB NOT NULL, form_token TEXT "
                  "NOT NULL, public_key TEXT NOT NULL, bundle TEXT NOT NULL, names TEXT NOT NULL, "
                  "format TEXT NOT NULL, client_address TEXT NOT NULL, user_agent TEXT NOT NULL, "
                  "created TEXT NOT NULL, expires TEXT NOT NULL, state TEXT NOT NULL, sealed_box "
                  "TEXT, closed TEXT, delivered_at TEXT, delivered_to TEXT, copies INTEGER NOT "
                  "NULL DEFAULT 0, terminal TEXT, terminal_seen TEXT) WITHOUT ROWID;"
                  "INSERT INTO r5 SELECT id, link_hash, form_token, public_key, bundle, names, "
                  "format, client_address, user_agent, created, expires, state, sealed_box, "
                  "closed, delivered_at, delivered_to, copies, terminal, terminal_seen FROM "
                  "requests; DROP TABLE requests; ALTER TABLE r5 RENAME TO requests;"
                  "CREATE INDEX requests_by_state ON requests(state, expires);"
                  "CREATE INDEX requests_by_link ON requests(link_hash);";
  // Order matters: the step back to schema 3 drops the requests table, losing "kept", so it must
  // come last for schemas 5 and 4 to find the request after migrating.
  const Before befores[] = {
      {5, undo_rowid, "kept"},
      {4,
       "ALTER TABLE requests DROP COLUMN terminal; ALTER TABLE requests DROP COLUMN "
       "terminal_seen;",
       "kept"},
      {3, "DROP TABLE requests;", ""},
  };
  {
    auto store = Open();
    ASSERT_TRUE(store);
    // InsertRequest returns an Error that is false on success; "kept" is the request that
    // migrations from schemas 5 and 4 must carry over.
    ASSERT_FALSE(store->InsertRequest(Request("kept"), "s"));
  }
  for (const Before& b : befores) {
    SCOPED_TRACE(b.version);
    const std::string v = std::to_string(b.version);
    // Each undo starts from the current schema, which the previous pass's open restored, and
    // stamps the older version in the same call.
    Sql(std::string(b.undo) +
        (sqlite() ? "PRAGMA user_version = " + v : "UPDATE tamrix_schema SET version = " + v));
    {
      auto store = Open();
      ASSERT_TRUE(store);
      EXPECT_EQ(store->ListApprovers()->size(), 1u);  // kept across the migration
      Result<std::vector<std::string>> ids = store->OpenRequestIds();
      ASSERT_TRUE(ids);
      // An empty result is compared as "", matching the schema 3 entry, whose migration starts
      // with no requests.
      EXPECT_EQ(ids->empty() ? "" : ids->front(), b.open_ids);
      if (!ids->empty()) {
        // The terminal columns dropped for schema 4 come back with kNone, and MarkTerminals can
        // write them again after the migration.
        EXPECT_EQ((**store->FindRequest("kept")).terminal, TerminalMark::kNone);
        EXPECT_FALSE(store->MarkTerminals({{"kept", TerminalMark::kHeld, kT0}}));
        EXPECT_EQ((**store->FindRequest("kept")).terminal, TerminalMark::kHeld);
      }
    }
    // Opening always leaves the database stamped with the current version.
    EXPECT_EQ(Sql(version_sql), std::to_string(kSchemaVersion) + "\n");
    if (sqlite()) {
      // Rows in the order they came, and every lookup of a request still through an index.
      EXPECT_EQ(Sql("SELECT count(rowid) FROM requests"),
                std::string(*b.open_ids ? "1" : "0") + "\n");
      // The four query shapes are lookup by id, by link hash, by a list of ids, and the sweep's
      // state and expiry filter. Each must be planned through an index, which EXPLAIN QUERY PLAN
      // reports as "USING INDEX".
      for (const char* where : {"id = 'kept'", "link_hash = x'00'", "id IN ('a', 'b')",
                                "state IN ('pending', 'approved') AND expires <= 'z'"}) {
        const std::string plan =
            Sql(std::string("EXPLAIN QUERY PLAN SELECT * FROM requests WHERE ") + where);
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << where << ": " << plan;
      }
    }
  }

  // A version one above what this build knows must be refused.
  const std::string newer = std::to_string(kSchemaVersion + 1);
  Sql(sqlite() ? "PRAGMA user_version = " + newer : "UPDATE tamrix_schema SET version = " + newer);
  // Both writable and read-only opens must refuse the newer schema with the same message.
  for (bool read_only : {false, true}) {
    StoreOptions o;
    o.read_only = read_only;
    Result<std::unique_ptr<Store>> refused = OpenStore(location_, o);
    ASSERT_FALSE(refused) << read_only;
    EXPECT_NE(
        refused.error().message().find("was written by a newer tamrix-service (schema " + newer +
                                       ", this one knows up to " + std::to_string(kSchemaVersion) +
                                       "); it was left as it is"),
        std::string::npos)
        << refused.error().message();
  }
  // The refusal writes nothing: the newer version number is still there.
  EXPECT_EQ(Sql(version_sql), newer + "\n");
}

// Instances started together on a new database: each one migrates it or finds it migrated.
TEST_P(BackendTest, StoresOpenedAtOnceOnAnEmptyLocationAllFindItMigrated) {
  // For SQLite one data directory serves one instance, so only PostgreSQL has concurrent openers
  // to test.
  if (sqlite()) GTEST_SKIP() << "one data directory serves one instance";
  constexpr int kRounds = 5;
  constexpr int kStores = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Each round takes a new, empty database, so every round races on the first migration again.
    location_ = server_->UriWithPassfile(server_->CreateDatabase("opened_at_once"));
    // The barrier releases all four openers together so their migrations overlap.
    std::barrier start(kStores);
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> errors(kStores);
    std::vector<std::thread> openers;
    for (int i = 0; i < kStores; ++i)
      openers.emplace_back([&, i] {
        start.arrive_and_wait();
        Result<std::unique_ptr<Store>> store = OpenStore(location_, {});
        if (!store) errors[static_cast<size_t>(i)] = store.error().message();
      });
    for (std::thread& t : openers) t.join();
    // An empty message means that opener succeeded.
    for (const std::string& e : errors) EXPECT_EQ(e, "") << "round " << round;
  }
}

TEST_P(BackendTest, ACommittedDecisionIsReadBackThroughAnotherConnection) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Commit reports through a callback that may run on another thread, so the result is handed over
  // under a mutex and signalled by the condition variable.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Error> result;
  AuditEvent e;
  e.time = kT0;
  e.kind = EventKind::kApproved;
  e.request = "r1";
  e.bundle = "app";
  e.who = "alice";
  e.from = "127.0.0.9";
  store->Commit(e, [&](Error err) {
    std::lock_guard<std::mutex> lock(mutex);
    result = std::move(err);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // A timeout here fails the case instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, kEventLimit, [&] { return result.has_value(); }));
  }
  // The callback's Error is false on success.
  ASSERT_FALSE(*result) << result->message();
  // Durable once done: another store on the same database reads it without a flush.
  StoreOptions read;
  // A read-only store is a second connection to the same location, so the row must be readable
  // without any flush.
  read.read_only = true;
  auto reader = Open(read);
  ASSERT_TRUE(reader);
  Result<std::vector<AuditRecord>> audit = reader->ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].event, "approved");
  EXPECT_EQ((*audit)[0].request, "r1");
  EXPECT_EQ((*audit)[0].from, "127.0.0.9");
  // Times are read back as UTC ISO-8601 text with milliseconds.
  EXPECT_EQ((*audit)[0].time, "2026-12-16T14:05:09.123Z");
}

// Record only queues rows; Flush below waits until they are written and must report no error.
TEST_P(BackendTest, AuditQueriesCombineTheirFieldsWithAnd) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Row {
    std::chrono::milliseconds at;
    EventKind kind;
    std::string request, who;
  };
  // Across midnight and a day, so that the times compare as they sort.
  const std::vector<Row> rows = {
      {0ms, EventKind::kOpened, "r1", ""},
      {1s, EventKind::kApproved, "r1", "alice"},
      {2s, EventKind::kRefused, "", ""},
      {10h, EventKind::kOpened, "r2", ""},
      {10h + 1ms, EventKind::kDenied, "r2", "al%"},
      {34h, EventKind::kApproved, "r3", "bob"},
  };
  for (const Row& r : rows) {
    AuditEvent e;
    // Offsets from kT0 run into the next day and the day after, so the since and before bounds are
    // checked across midnight.
    e.time = kT0 + r.at;
    e.kind = r.kind;
    e.request = r.request;
    e.who = r.who;
    e.from = "127.0.0.1";
    store->Record(e);
  }
  ASSERT_FALSE(store->Flush());
  // The parameters follow AuditQuery's field order; a limit of 0 puts no cap on the rows, as the
  // first case shows by getting all six.
  auto q = [](std::string since, std::string before, std::string event, std::string request,
              std::string who, size_t limit = 0) {
    return AuditQuery{std::move(since),   std::move(before), std::move(event),
                      std::move(request), std::move(who),    limit};
  };
  struct Case {
    AuditQuery query;
    // The refused row has no request id, so it shows as "refused " with a trailing space.
    std::vector<std::string> want;  // "event request"
  };
  // Traced bounds: the time string one second after kT0 as since keeps "approved r1", which is
  // exactly at that time, so since is inclusive. The same string as before keeps only "opened r1",
  // so before is exclusive. A limit of 2 keeps the newest two matching rows and still lists them
  // oldest first: with before set to the next midnight, the matches are the first three rows, and
  // the last two of them come back.
  const std::vector<Case> cases = {
      {q("", "", "", "", ""),
       {"opened r1", "approved r1", "refused ", "opened r2", "denied r2", "approved r3"}},
      {q("2026-12-16T14:05:10.123Z", "", "", "", ""),
       {"approved r1", "refused ", "opened r2", "denied r2", "approved r3"}},
      {q("", "2026-12-16T14:05:10.123Z", "", "", ""), {"opened r1"}},
      {q("2026-12-17T00:00:00.000Z", "2026-12-18T00:00:00.000Z", "", "", ""),
       {"opened r2", "denied r2"}},
      {q("", "", "approved", "", ""), {"approved r1", "approved r3"}},
      {q("", "", "approved", "", "bob"), {"approved r3"}},
      {q("", "", "", "r2", ""), {"opened r2", "denied r2"}},
      {q("", "", "opened", "r2", ""), {"opened r2"}},
      {q("", "", "opened", "r3", ""), {}},
      // Exact, never a pattern.
      {q("", "", "", "", "al%"), {"denied r2"}},
      {q("", "", "", "", "al"), {}},
      {q("", "", "", "r1' OR '1'='1", ""), {}},
      {q("", "", "", "", "", 2), {"denied r2", "approved r3"}},
      {q("", "2026-12-17T00:00:00.000Z", "", "", "", 2), {"approved r1", "refused "}},
  };
  // Every field that is set must match, so each added field only narrows the result.
  for (const Case& c : cases) {
    Result<std::vector<AuditRecord>> got = store->ReadAudit(c.query);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> seen;
    for (const AuditRecord& r : *got) seen.push_back(r.event + " " + r.request);
    EXPECT_EQ(seen, c.want) << "since " << c.query.since << " before " << c.query.before
                            << " event " << c.query.event << " request " << c.query.request
                            << " who " << c.query.who << " limit " << c.query.limit;
  }
}

// ---- approvers ------------------------------------------------------------------------------

TEST_P(BackendTest, AnEnrollmentWorksOnceAndOnlyWithinFifteenMinutes) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Arguments are approver, all bundles, bundle list, now and an optional actor; the link expires
  // fifteen minutes after the invitation.
  Result<Invitation> inv = store->CreateEnrollment("alice", false, {"db", "app"}, kT0);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_TRUE(inv->new_approver);
  // A 22-character token carries 128 bits in base64url.
  EXPECT_EQ(inv->token.size(), 22u);  // 128 bits in base64url
  EXPECT_EQ(inv->expires, "2026-12-16T14:20:09.123Z");

  struct Case {
    std::chrono::milliseconds at;
    const char* error;  // null: valid
  };
  // The boundary is exclusive: the link is valid at 15min − 1ms and expired from exactly 15min.
  for (const Case& c : std::vector<Case>{{0ms, nullptr},
                                         {15min - 1ms, nullptr},
                                         {15min,
                                          "this enrollment link expired at "
                                          "2026-12-16T14:20:09.123Z"}}) {
    Result<Enrollment> found = store->FindEnrollment(inv->token, kT0 + c.at);
    EXPECT_EQ(found.ok(), c.error == nullptr) << c.at.count();
    if (c.error) {
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
  // Taking the link at its expiry fails, and so does a well-formed token that was never issued.
  EXPECT_FALSE(store->TakeEnrollment(inv->token, kT0 + 15min));
  EXPECT_FALSE(store->TakeEnrollment("AAAAAAAAAAAAAAAAAAAAAA", kT0));

  Result<Enrollment> taken = store->TakeEnrollment(inv->token, kT0 + 1min);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->approver, "alice");
  EXPECT_FALSE(taken->all_bundles);
  // Bundles come back sorted: "db", "app" is read back as "app", "db".
  EXPECT_EQ(taken->bundles, (std::vector<std::string>{"app", "db"}));
  Result<Enrollment> again = store->TakeEnrollment(inv->token, kT0 + 2min);
  ASSERT_FALSE(again);
  // A taken link is spent: a second take reports that it was used.
  EXPECT_EQ(again.error().message(), "this enrollment link was used already");

  // Inviting an existing approver again sets its bundles and gives a fresh token.
  Result<Invitation> second = store->CreateEnrollment("alice", true, {}, kT0 + 3min);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->new_approver);
  EXPECT_NE(second->token, inv->token);
  Result<std::vector<Approver>> list = store->ListApprovers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].all_bundles);
  // Taking an enrollment adds no passkey; only CompleteEnrollment and AddCredential do.
  EXPECT_EQ((*list)[0].passkeys, 0u);
  // Only the hash is kept.
  EXPECT_EQ(Sql(sqlite() ? "SELECT count(*) FROM enrollments WHERE instr(token_hash, '" +
                               second->token + "') > 0"
                         : "SELECT count(*) FROM enrollments WHERE position(convert_to('" +
                               second->token + "', 'UTF8') in token_hash) > 0"),
            "0\n");
}

TEST_P(BackendTest, CredentialsAreFoundByIdAndByBundle) {
  auto store = Open();
  ASSERT_TRUE(store);
  // AnyApprover counts only approvers with a passkey, as the check after the two invitations
  // shows.
  EXPECT_FALSE(*store->AnyApprover());

  Result<Invitation> alice = store->CreateEnrollment("alice", false, {"app"}, kT0);
  Result<Invitation> bob = store->CreateEnrollment("bob", true, {}, kT0);
  ASSERT_TRUE(alice && bob);
  EXPECT_FALSE(*store->AnyApprover());  // invited is not enrolled
  // The credential id is five bytes with an embedded NUL, built with an explicit length, so ids
  // are stored and compared as binary.
  ASSERT_TRUE(store->CompleteEnrollment(alice->token, Credential(std::string("a\0one", 5)), kT0));
  EXPECT_TRUE(*store->AnyApprover());
  // A credential id already enrolled: refused, and the token still works.
  Result<Enrollment> dup =
      store->CompleteEnrollment(bob->token, Credential(std::string("a\0one", 5)), kT0);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "this passkey is enrolled already");
  ASSERT_TRUE(store->CompleteEnrollment(bob->token, Credential("b-one"), kT0 + 1s));
  EXPECT_FALSE(store->AddCredential(Credential("a-two", "alice"), kT0 + 2s));
  // An unknown approver is refused, so the Error is true.
  EXPECT_TRUE(store->AddCredential(Credential("x", "nobody"), kT0));

  Result<std::optional<StoredCredential>> found = store->FindCredential(std::string("a\0one", 5));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->approver, "alice");
  EXPECT_EQ((*found)->public_key, std::string("\x30\x59\x30\x13", 4) + "spki");
  EXPECT_EQ((*found)->algorithm, -7);
  EXPECT_EQ((*found)->created, "2026-12-16T14:05:09.123Z");
  // last_used stays empty until a successful sign count update.
  EXPECT_EQ((*found)->last_used, "");
  // Lookup matches the whole id: the one-byte prefix "a" finds nothing.
  EXPECT_FALSE(store->FindCredential("a")->has_value());

  auto ids = [&](std::string_view bundle) {
    std::vector<std::string> out;
    Result<std::vector<StoredCredential>> listed = store->CredentialsForBundle(bundle);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& c : *listed) out.push_back(c.id);
    return out;
  };
  // Alice is limited to "app" and bob has all bundles, so "app" lists both approvers' passkeys and
  // "other" only bob's. The list is in id order, where the NUL byte sorts before '-'.
  EXPECT_EQ(ids("app"), (std::vector<std::string>{std::string("a\0one", 5), "a-two", "b-one"}));
  EXPECT_EQ(ids("other"), (std::vector<std::string>{"b-one"}));
  EXPECT_TRUE(*store->MayApprove("alice", "app"));
  EXPECT_FALSE(*store->MayApprove("alice", "other"));
  EXPECT_TRUE(*store->MayApprove("bob", "other"));
  EXPECT_FALSE(*store->MayApprove("nobody", "app"));

  // Approvers are listed by name, each with its passkey count and bundles.
  Result<std::vector<Approver>> list = store->ListApprovers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "alice");
  EXPECT_EQ((*list)[0].passkeys, 2u);
  EXPECT_EQ((*list)[0].bundles, std::vector<std::string>{"app"});
  EXPECT_EQ((*list)[1].name, "bob");
  EXPECT_TRUE((*list)[1].all_bundles);
}

TEST_P(BackendTest, TheSignCountMustGoForwardUnlessBothAreZero) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->CreateEnrollment("alice", true, {}, kT0));
  ASSERT_FALSE(store->AddCredential(Credential("c", "alice"), kT0));
  struct Step {
    uint32_t count;
    bool ok;
  };
  // Stored count starts at 0.
  for (const Step& s : std::vector<Step>{
           {0, true}, {0, true}, {5, true}, {5, false}, {3, false}, {0, false}, {6, true}}) {
    Error e = store->UpdateSignCount("c", s.count, kT0 + 1min);
    EXPECT_EQ(!e, s.ok) << s.count << ": " << e.message();
  }
  // A count below the stored one is refused with both numbers in the message.
  Error back = store->UpdateSignCount("c", 2, kT0);
  EXPECT_EQ(back.message(),
            "the passkey's sign count went back (2 after 6): a replayed approval or a cloned "
            "passkey");
  EXPECT_EQ(store->UpdateSignCount("unknown", 1, kT0).message(), "unknown passkey");
  // Refused updates leave the stored count at the last accepted one.
  EXPECT_EQ((*store->FindCredential("c"))->sign_count, 6u);
  // last_used is the time of the last accepted update, kT0 + 1min, and the approver's last_used
  // follows it.
  EXPECT_EQ((*store->FindCredential("c"))->last_used, "2026-12-16T14:06:09.123Z");
  EXPECT_EQ((*store->ListApprovers())[0].last_used, "2026-12-16T14:06:09.123Z");
}

// Two instances checking one assertion at the same moment: one use passes, the other is a
// replay.
TEST_P(BackendTest, TheSameSignCountFromTwoStoresAtOncePassesOnce) {
  auto setup = Open();
  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup->CreateEnrollment("alice", true, {}, kT0));
  ASSERT_FALSE(setup->AddCredential(Credential("c", "alice"), kT0));
  // Two more stores on the same location, apart from the one used for setup.
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  constexpr uint32_t kRounds = 40;
  // In each round both stores submit the same count, one above the stored one: exactly one may
  // pass, and the other then finds an equal count and is refused.
  for (uint32_t round = 1; round <= kRounds; ++round) {
    std::barrier start(2);
    // Atomic because both threads may increment it.
    std::atomic<int> passed{0};
    auto use = [&](Store* s) {
      start.arrive_and_wait();
      if (!s->UpdateSignCount("c", round, kT0)) ++passed;
    };
    std::thread t1(use, a.get()), t2(use, b.get());
    t1.join();
    t2.join();
    ASSERT_EQ(passed.load(), 1) << "round " << round;
  }
  // Exactly one pass per round leaves the stored count at the number of rounds.
  EXPECT_EQ((*setup->FindCredential("c"))->sign_count, kRounds);
}

TEST_P(BackendTest, RemovingAnApproverTakesItsPasskeysAndPendingLinks) {
  auto store = Open();
  ASSERT_TRUE(store);
  Result<Invitation> first = store->CreateEnrollment("alice", false, {"app"}, kT0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(store->CompleteEnrollment(first->token, Credential("c1"), kT0));
  ASSERT_FALSE(store->AddCredential(Credential("c2", "alice"), kT0));
  // A second, unused link for alice, which removing her must also delete.
  Result<Invitation> pending = store->CreateEnrollment("alice", false, {"app"}, kT0);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(store->CreateEnrollment("bob", true, {}, kT0));

  Result<size_t> removed = store->RemoveApprover("alice", kT0);
  ASSERT_TRUE(removed) << removed.error().message();
  // The returned number counts alice's passkeys, c1 and c2.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(store->FindCredential("c1")->has_value());
  EXPECT_FALSE(store->FindEnrollment(pending->token, kT0));
  // Alice's passkeys and bundle rows are gone. The one enrollment left is bob's, and he adds no
  // bundle row because he has all bundles.
  EXPECT_EQ(Sql("SELECT count(*) FROM credentials; SELECT count(*) FROM "
                "approver_bundles; SELECT count(*) FROM enrollments;"),
            "0\n0\n1\n");
  // Bob is only invited, so nobody with a passkey is left.
  EXPECT_FALSE(*store->AnyApprover());
  // A second removal finds no such approver and names it in quotes.
  Result<size_t> unknown = store->RemoveApprover("alice", kT0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no approver named \"alice\"");
}

TEST_P(BackendTest, AReinviteVoidsTheOlderUnusedLinkAndIsAudited) {
  auto store = Open();
  ASSERT_TRUE(store);
  Result<Invitation> first = store->CreateEnrollment("alice", false, {"db", "app"}, kT0, kAdmin);
  ASSERT_TRUE(first);
  // voided counts the older unused links that this invitation replaced.
  EXPECT_EQ(first->voided, 0u);
  Result<Invitation> second = store->CreateEnrollment("alice", true, {}, kT0 + 1min, kAdmin);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->voided, 1u);
  // Both lookups go through member pointers, so each one reports the replaced link the same way.
  for (auto find : {&Store::FindEnrollment, &Store::TakeEnrollment}) {
    Result<Enrollment> old = ((*store).*find)(first->token, kT0 + 2min);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message(), "this enrollment link was replaced by a newer invite");
  }
  // The replaced token cannot complete an enrollment either; the Result is an error.
  EXPECT_FALSE(store->CompleteEnrollment(first->token, Credential("c-old"), kT0 + 2min));
  ASSERT_TRUE(store->CompleteEnrollment(second->token, Credential("c-new"), kT0 + 2min));
  // The same bundles again change nothing: no "changed" row.
  Result<Invitation> third = store->CreateEnrollment("alice", true, {}, kT0 + 3min, kAdmin);
  ASSERT_TRUE(third);
  // The second link was used, not replaced, so this invitation voids nothing.
  EXPECT_EQ(third->voided, 0u);  // the second was spent, not voided

  // Only the second invitation writes a "changed" row, because it moved the bundles from app and
  // db to all. The "passkeys-on" row is written with the enrolling approver as who, an empty from,
  // and a fixed reason.
  EXPECT_EQ(ChangeRows(*store),
            (std::vector<std::string>{
                R"(invited approver test tester {"approver":"alice","bundles":["app","db"],)"
                R"("expires":"2026-12-16T14:20:09.123Z","new_approver":true,"voided_links":0})",
                R"(invited approver test tester {"approver":"alice","bundles":"*",)"
                R"("expires":"2026-12-16T14:21:09.123Z","new_approver":false,"voided_links":1})",
                R"(changed approver test tester {"approver":"alice","bundles_before":["app","db"],)"
                R"("bundles":"*"})",
                R"(passkeys-on alice  {"reason":"the first passkey was enrolled"})",
                R"(invited approver test tester {"approver":"alice","bundles":"*",)"
                R"("expires":"2026-12-16T14:23:09.123Z","new_approver":false,"voided_links":0})",
            }));
}

// ---- the passkeys mark ----------------------------------------------------------------------

TEST_P(BackendTest, OnceOnPasskeysStayOnUntilOpenLinksWhichIsAudited) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Only the SQLite backend keeps the mark as this file in the data directory, as the check after
  // enrollment shows.
  const fs::path mark = fs::path(location_) / "passkeys-required";
  EXPECT_FALSE(*store->PasskeysOn());
  // OpenLinks returns false when the mark was already off and there was nothing to change.
  EXPECT_EQ(*store->OpenLinks(kT0, kAdmin), false);  // off already: nothing to do
  Result<Invitation> alice = store->CreateEnrollment("alice", true, {}, kT0, kAdmin);
  Result<Invitation> bob = store->CreateEnrollment("bob", true, {}, kT0, kAdmin);
  ASSERT_TRUE(alice && bob);
  EXPECT_FALSE(*store->PasskeysOn());  // invited is not enrolled
  ASSERT_TRUE(store->CompleteEnrollment(alice->token, Credential("a1"), kT0));
  ASSERT_FALSE(store->AddCredential(Credential("a2", "alice"), kT0));
  ASSERT_TRUE(store->CompleteEnrollment(bob->token, Credential("b1"), kT0));
  EXPECT_TRUE(*store->PasskeysOn());
  EXPECT_EQ(fs::exists(mark), sqlite());

  // OpenLinks is refused while approvers with passkeys are enrolled, and the message lists them by
  // name.
  Result<bool> refused = store->OpenLinks(kT0, kAdmin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "approvers with passkeys are enrolled (alice, bob): approving needs a passkey while "
            "they are; remove them first with tamrix-service approver remove NAME");

  // Each way of taking the passkeys away leaves them on.
  EXPECT_FALSE(store->RemoveCredential("alice", "a1", kT0, kAdmin));
  EXPECT_EQ(store->RemoveCredential("alice", "a1", kT0, kAdmin).message(),
            "\"alice\" has no passkey YTE");
  EXPECT_EQ(store->RemoveCredential("bob", "a2", kT0, kAdmin).message(),
            "\"bob\" has no passkey YTI");
  // Each count is what was left: alice's remaining passkey and bob's one.
  ASSERT_EQ(*store->RemoveApprover("alice", kT0, kAdmin), 1u);
  ASSERT_EQ(*store->RemoveApprover("bob", kT0, kAdmin), 1u);
  EXPECT_FALSE(*store->AnyApprover());
  // Removing every approver leaves the mark on, and a new store on the same location still sees
  // it.
  EXPECT_TRUE(*store->PasskeysOn());
  { EXPECT_TRUE(*Open()->PasskeysOn()); }  // and across a restart

  // With nobody enrolled, OpenLinks turns the mark off and returns true, removes the SQLite file,
  // and a repeat returns false.
  EXPECT_EQ(*store->OpenLinks(kT0 + 1min, kAdmin), true);
  EXPECT_FALSE(*store->PasskeysOn());
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(*store->OpenLinks(kT0 + 1min, kAdmin), false);
  { EXPECT_FALSE(*Open()->PasskeysOn()); }

  std::vector<std::string> rows = ChangeRows(*store);
  // Invitation rows are dropped so that only the passkey and mark rows are compared.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.rfind("invited ", 0) == 0; }),
             rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"(passkeys-on alice  {"reason":"the first passkey was enrolled"})",
                      R"(revoked approver test tester {"approver":"alice","passkey":"YTE"})",
                      R"(removed approver test tester {"approver":"alice","passkeys":["YTI"]})",
                      R"(removed approver test tester {"approver":"bob","passkeys":["YjE"]})",
                      R"(passkeys-off approver test tester )"
                      R"({"reason":"anyone with a request's link may approve it"})",
                  }));
}

TEST_P(BackendTest, RequirePasskeysTurnsThemOnWithNobodyEnrolled) {
  auto store = Open();
  ASSERT_TRUE(store);
  const Actor by{"tamrix-service --require-passkeys", "tester"};
  // RequirePasskeys returns true when it turned the mark on and false when it was on already, even
  // with no approver enrolled.
  EXPECT_EQ(*store->RequirePasskeys(kT0, by, "started with --require-passkeys"), true);
  EXPECT_EQ(*store->RequirePasskeys(kT0, by, "started with --require-passkeys"), false);
  EXPECT_TRUE(*store->PasskeysOn());
  EXPECT_FALSE(*store->AnyApprover());
  StoreOptions read;
  read.read_only = true;
  // A read-only store on the same location reads the mark as on.
  auto reader = Open(read);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(*reader->PasskeysOn());
  // Only the call that changed the mark wrote an audit row.
  EXPECT_EQ(ChangeRows(*store),
            (std::vector<std::string>{"passkeys-on tamrix-service --require-passkeys tester "
                                      R"({"reason":"started with --require-passkeys"})"}));
}

// ---- requests -------------------------------------------------------------------------------

TEST_P(BackendTest, ARequestKeepsItsFieldsAndOnlyTheHashOfItsLink) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The second argument is the request's link secret; only its hash is stored.
  for (const char* id : {"r1", "quiet"})
    ASSERT_FALSE(store->InsertRequest(Request(id), std::string("secret-") + id)) << id;
  Error dup = store->InsertRequest(Request("r1"), "other");
  // A repeated id is refused with an Error carrying this message.
  EXPECT_EQ(dup.message(), "a request with this id exists already");

  // Across a restart, as another instance would read it.
  store.reset();
  store = Open();
  ASSERT_TRUE(store);
  for (const char* id : {"r1", "quiet"}) {
    Result<std::optional<StoredRequest>> found = store->FindRequest(id);
    ASSERT_TRUE(found && *found) << id;
    const StoredRequest& r = **found;
    const StoredRequest want = Request(id);
    EXPECT_EQ(r.id, want.id);
    EXPECT_EQ(r.form_token, want.form_token);
    EXPECT_EQ(r.public_key, want.public_key);
    EXPECT_EQ(r.bundle, "app");
    EXPECT_EQ(r.names, want.names);
    EXPECT_EQ(r.format, "dotenv");
    EXPECT_EQ(r.client_address, "127.0.0.7");
    EXPECT_EQ(r.user_agent, want.user_agent);
    EXPECT_EQ(r.created, kT0);
    EXPECT_EQ(r.expires, kT0 + 10min);
    EXPECT_EQ(r.state, StoredState::kPending);
    EXPECT_EQ(r.sealed_box, "");
    EXPECT_EQ(r.copies, 0u);
    // The link is kept only as a 32-byte hash; LinkSecretMatches compares a secret against it and
    // rejects a prefix of the real secret.
    EXPECT_EQ(r.link_hash.size(), 32u);
    EXPECT_TRUE(LinkSecretMatches(r, std::string("secret-") + id));
    EXPECT_FALSE(LinkSecretMatches(r, "secret-"));
  }
  EXPECT_FALSE(store->FindRequest("nope")->has_value());
  // The secret's text must not appear anywhere in the stored hash column.
  EXPECT_EQ(Sql(sqlite() ? "SELECT count(*) FROM requests WHERE instr(link_hash, 'secret') > 0"
                         : "SELECT count(*) FROM requests WHERE "
                           "position(convert_to('secret', 'UTF8') in link_hash) > 0;"),
            "0\n");
  // Open ids come back sorted, so "quiet" comes before "r1".
  EXPECT_EQ(*store->OpenRequestIds(), (std::vector<std::string>{"quiet", "r1"}));
}

// Held requests are read again in one call, however many: the ones that exist come back, open
// or closed, and unknown ids are left out.
TEST_P(BackendTest, ManyRequestsAreReadInOneCall) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<RequestInsert> batch;
  std::vector<std::string> asked;
  // Of 1500 ids asked for, every third is unknown, so 1000 requests are inserted in one batch.
  for (int i = 0; i < 1500; ++i) {
    const std::string id = "many" + std::to_string(i);
    asked.push_back(i % 3 == 0 ? "unknown" + std::to_string(i) : id);
    if (i % 3 != 0) batch.push_back({Request(id), "s" + id});
  }
  ASSERT_FALSE(store->InsertRequests(batch));
  // A closed request is still returned by FindRequests.
  ASSERT_TRUE(*store->DecideRequest("many1", StoredState::kDenied, "", kT0 + 1s));
  // An id with quotes must match nothing and must not break the query.
  asked.push_back("it's \"odd\"");  // read as an id like any other
  Result<std::vector<StoredRequest>> found = store->FindRequests(asked);
  ASSERT_TRUE(found) << found.error().message();
  std::set<std::string> ids;
  for (const StoredRequest& r : *found) ids.insert(r.id);
  // As many results as inserted requests means no duplicates and no unknown ids.
  EXPECT_EQ(ids.size(), batch.size());
  for (const RequestInsert& r : batch) EXPECT_EQ(ids.count(r.request.id), 1u) << r.request.id;
  for (const StoredRequest& r : *found) {
    if (r.id != "many1") continue;
    EXPECT_EQ(r.state, StoredState::kDenied);
    EXPECT_EQ(r.names, Request("many1").names);
  }
  // An empty list of ids returns an empty result, not an error.
  EXPECT_TRUE(store->FindRequests({})->empty());
}

// The terminal's signs, written in one call by the instance that serves its waits: a later sign
// replaces an earlier one, an earlier one (another instance's, late) leaves a later one alone,
// and a closed request keeps none.
TEST_P(BackendTest, TheTerminalsLatestSignIsKept) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  for (const char* id : {"t1", "t2", "t3", "closed"})
    ASSERT_FALSE(a->InsertRequest(Request(id), "s"));
  // Deciding closes the request, so its later signs must be ignored.
  ASSERT_TRUE(*a->DecideRequest("closed", StoredState::kApproved, "box", kT0 + 1s));
  using M = TerminalMark;
  struct Step {
    const char* what;
    Store* by;
    std::vector<TerminalSign> signs;
    // After it: t1, t2, t3 and closed, as "mark@seconds after kT0" or "-".
    std::vector<std::string> want;
  };
  // Traced: a later time replaces the kept sign whatever its mark, as t1's hang-up at 4s and then
  // held at 9s show. t2's sign at 1s is older than its kept 2s and is ignored. Of t3's three signs
  // in one call, the 7s one wins regardless of its place in the call. An unknown id is skipped
  // without an error, and an empty call changes nothing.
  const Step steps[] = {
      {"first signs",
       a.get(),
       {{"t1", M::kHeld, kT0 + 2s}, {"t2", M::kEnded, kT0 + 2s}, {"closed", M::kHeld, kT0 + 2s}},
       {"held@2", "ended@2", "-", "-"}},
      {"a later one from another instance, and a late one",
       b.get(),
       {{"t1", M::kHungUp, kT0 + 4s}, {"t2", M::kHeld, kT0 + 1s}},
       {"hung-up@4", "ended@2", "-", "-"}},
      {"one request thrice in one call: the latest",
       a.get(),
       {{"t3", M::kHeld, kT0 + 6s}, {"t3", M::kHungUp, kT0 + 7s}, {"t3", M::kEnded, kT0 + 5s}},
       {"hung-up@4", "ended@2", "hung-up@7", "-"}},
      {"a call after the hang-up, and an unknown id",
       b.get(),
       {{"t1", M::kHeld, kT0 + 9s}, {"nope", M::kHeld, kT0 + 9s}},
       {"held@9", "ended@2", "hung-up@7", "-"}},
      {"nothing", a.get(), {}, {"held@9", "ended@2", "hung-up@7", "-"}},
  };
  // Indexes kNames with the enum's integer value, relying on kHeld, kEnded and kHungUp converting
  // to 1, 2 and 3; kNone is handled before that.
  auto shown = [](const StoredRequest& r) -> std::string {
    if (r.terminal == M::kNone) return "-";
    constexpr const char* kNames[] = {"", "held", "ended", "hung-up"};
    return kNames[static_cast<int>(r.terminal)] +
           ("@" + std::to_string((r.terminal_seen - kT0) / 1s));
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_FALSE(step.by->MarkTerminals(step.signs));
    std::vector<std::string> got;
    for (const char* id : {"t1", "t2", "t3", "closed"}) got.push_back(shown(**a->FindRequest(id)));
    EXPECT_EQ(got, step.want);
  }
}

// What each step does to a request, from pending: whether it applies, and the state after.
TEST_P(BackendTest, RequestsMoveOnlyForwardThroughTheirStates) {
  enum class Op { kApprove, kDeny, kDeliver, kSweep };
  struct Step {
    Op op;
    std::chrono::milliseconds at;  // after kT0
    bool applies;
    StoredState after;
    uint32_t copies = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using S = StoredState;
  // Traced rules: a second decision loses, delivery only follows approval and adds one copy each
  // time, and a sweep leaves delivered and denied requests alone. Approving at exactly the expiry
  // is too late, while the sweep expires the request from that same moment and not 1ms earlier. An
  // approved request that is never fetched becomes abandoned, and its sealed box is cleared.
  const std::vector<Case> cases = {
      {"approve, deliver twice",
       {{Op::kApprove, 1min, true, S::kApproved},
        {Op::kApprove, 1min, false, S::kApproved},
        {Op::kDeny, 1min, false, S::kApproved},
        {Op::kDeliver, 2min, true, S::kDelivered, 1},
        {Op::kDeliver, 3min, true, S::kDelivered, 2},
        {Op::kSweep, 20min, false, S::kDelivered, 2}}},
      {"deny",
       {{Op::kDeny, 1min, true, S::kDenied},
        {Op::kApprove, 1min, false, S::kDenied},
        {Op::kDeliver, 2min, false, S::kDenied}}},
      {"deliver before a decision",
       {{Op::kDeliver, 1min, false, S::kPending}, {Op::kApprove, 2min, true, S::kApproved}}},
      {"approve at expiry is too late",
       {{Op::kApprove, 10min, false, S::kPending},
        {Op::kSweep, 10min - 1ms, false, S::kPending},
        {Op::kSweep, 10min, true, S::kExpired},
        {Op::kSweep, 11min, false, S::kExpired},
        {Op::kApprove, 1min, false, S::kExpired}}},
      {"approved, never fetched",
       {{Op::kApprove, 1min, true, S::kApproved},
        {Op::kSweep, 10min, true, S::kAbandoned},
        {Op::kDeliver, 10min, false, S::kAbandoned}}},
  };
  auto store = Open();
  ASSERT_TRUE(store);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "case" + std::to_string(n++);
    ASSERT_FALSE(store->InsertRequest(Request(id), "s"));
    for (const Step& s : c.steps) {
      const TimePoint at = kT0 + s.at;
      bool applied = false;
      switch (s.op) {
        case Op::kApprove:
          // DecideRequest returns true only when this call made the decision.
          applied = *store->DecideRequest(id, S::kApproved, "c2VhbGVk", at);
          break;
        case Op::kDeny:
          applied = *store->DecideRequest(id, S::kDenied, "", at);
          break;
        case Op::kDeliver:
          // MarkDelivered returns a count; above zero means this delivery applied.
          applied = *store->MarkDelivered(id, "127.0.0.8", at) > 0;
          break;
        case Op::kSweep: {
          std::vector<StoredRequest> swept = *store->SweepExpired(at);
          // A sweep applied if it reported this case's request.
          for (const StoredRequest& r : swept) applied = applied || r.id == id;
          break;
        }
      }
      EXPECT_EQ(applied, s.applies) << static_cast<int>(s.op) << " at " << s.at.count();
      const StoredRequest r = **store->FindRequest(id);
      EXPECT_EQ(r.state, s.after) << static_cast<int>(s.op);
      EXPECT_EQ(r.copies, s.copies);
      // The sealed box is kept only while the request is approved or delivered.
      EXPECT_EQ(r.sealed_box,
                s.after == S::kApproved || s.after == S::kDelivered ? "c2VhbGVk" : "");
      if (s.copies > 0) {
        EXPECT_EQ(r.delivered_to, "127.0.0.8");
        // Later deliveries raise the copy count but keep the first delivery's time and address.
        EXPECT_EQ(r.delivered_at, kT0 + 2min);  // the first delivery's
      }
    }
    // Whatever is still sweepable goes now; the test's other requests come along.
    (void)store->SweepExpired(kT0 + 1h);
  }
  EXPECT_TRUE(store->OpenRequestIds()->empty());
  // Closed requests stay for the grace period after they closed, then go.
  EXPECT_EQ(*store->DeleteClosedRequests(kT0 + 1min), 0u);
  EXPECT_EQ(*store->DeleteClosedRequests(kT0 + 2h), cases.size());
  EXPECT_FALSE(store->FindRequest("case0")->has_value());
  // Once a request is deleted, DecideRequest returns an error, not false.
  EXPECT_FALSE(store->DecideRequest("case0", S::kDelivered, "", kT0));
}

// Two instances deciding one request, and two sweeping the same expired ones, at once.
TEST_P(BackendTest, TwoStoresRacingHaveExactlyOneWinner) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race" + std::to_string(round);
    ASSERT_FALSE(a->InsertRequest(Request(id), "s"));
    std::barrier start(2);
    std::atomic<int> wins{0};
    // Both calls must succeed without an error; exactly one of them returns true.
    auto decide = [&](Store* s, StoredState how) {
      start.arrive_and_wait();
      Result<bool> won =
          s->DecideRequest(id, how, how == StoredState::kApproved ? "box" : "", kT0 + 1s);
      EXPECT_TRUE(won) << won.error().message();
      if (won && *won) ++wins;
    };
    std::thread t1(decide, a.get(), StoredState::kApproved);
    // On odd rounds both stores approve; on even rounds the second one denies, so both a
    // same-decision race and an opposite-decision race are run.
    std::thread t2(decide, b.get(), round % 2 ? StoredState::kApproved : StoredState::kDenied);
    t1.join();
    t2.join();
    ASSERT_EQ(wins.load(), 1) << id;
  }

  // These requests expire ten minutes after kT0, so the concurrent sweeps at kT0 + 1h find them
  // all.
  constexpr int kExpiring = 200;
  for (int i = 0; i < kExpiring; ++i)
    ASSERT_FALSE(a->InsertRequest(Request("old" + std::to_string(i)), "s"));
  std::barrier start(2);
  std::vector<std::string> swept_a, swept_b;
  auto sweep = [&](Store* s, std::vector<std::string>* out) {
    start.arrive_and_wait();
    Result<std::vector<StoredRequest>> swept = s->SweepExpired(kT0 + 1h);
    EXPECT_TRUE(swept) << swept.error().message();
    if (swept)
      for (const StoredRequest& r : *swept) out->push_back(r.id);
  };
  std::thread t1(sweep, a.get(), &swept_a), t2(sweep, b.get(), &swept_b);
  t1.join();
  t2.join();
  // A multiset keeps duplicates, so a request reported by both sweeps makes it larger than the set
  // built from it.
  std::multiset<std::string> all(swept_a.begin(), swept_a.end());
  all.insert(swept_b.begin(), swept_b.end());
  // Every request of the test was open or decided: the pending ones expire, the approved ones
  // are abandoned, each reported once.
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), distinct.size());
  // Besides the expired ones, the sweep abandons every race request that was approved; denied ones
  // were already closed.
  size_t expected = kExpiring;
  for (int round = 0; round < kRounds; ++round) {
    const StoredRequest r = **a->FindRequest("race" + std::to_string(round));
    if (r.state == StoredState::kAbandoned) ++expected;
  }
  EXPECT_EQ(all.size(), expected);
  EXPECT_TRUE(a->OpenRequestIds()->empty());
}

// The decision made by one store wakes a second store's watcher; SQLite serves one instance
// and has no one to wake.
TEST_P(BackendTest, ADecisionWakesTheOtherStoresWatcher) {
  auto deciding = Open();
  auto watching = Open();
  ASSERT_TRUE(deciding && watching);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> woken;
  // The callback may run on another thread, so the ids are collected under the mutex and
  // signalled.
  Error watch = watching->WatchRequests([&](std::string_view id) {
    std::lock_guard<std::mutex> lock(mutex);
    woken.emplace_back(id);
    cv.notify_all();
  });
  ASSERT_FALSE(watch) << watch.message();
  for (const char* id : {"w1", "w2", "w3"}) ASSERT_FALSE(deciding->InsertRequest(Request(id), "s"));
  EXPECT_TRUE(*deciding->DecideRequest("w1", StoredState::kApproved, "box", kT0 + 1s));
  // The lost decision must not wake anyone a second time.
  EXPECT_FALSE(*deciding->DecideRequest("w1", StoredState::kDenied, "", kT0 + 1s));  // lost
  EXPECT_TRUE(*deciding->DecideRequest("w2", StoredState::kDenied, "", kT0 + 1s));
  // Sweeping and delivering wake nobody; only decisions do.
  (void)deciding->MarkDelivered("w1", "127.0.0.3", kT0 + 2s);
  EXPECT_TRUE(*deciding->DecideRequest("w3", StoredState::kApproved, "box", kT0 + 3s));
  // With SQLite nothing may have been woken by the time the decisions return.
  if (sqlite()) {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(woken.empty());
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kEventLimit, [&] { return woken.size() >= 3; }));
  EXPECT_EQ(woken, (std::vector<std::string>{"w1", "w2", "w3"}));
}

// The database going away (a restart, a failover) while the service runs: a decision is
// refused rather than kept for later, and once the server is back one "outage" row says so.
TEST(PgStoreOutage, ADecisionIsRefusedWhileTheServerIsAwayAndTheOutageIsRecorded) {
  std::string why;
  test::PostgresServer* server = test::RunningPostgres(&why);
  if (server == nullptr) TAMRIX_SKIP_UNLESS_CI(why);
  const std::string uri = server->UriWithPassfile(server->CreateDatabase("outage_case"));
  // The same retention that Open sets when no clock is given.
  StoreOptions options;
  options.retention = std::chrono::hours(0);
  Result<std::unique_ptr<Store>> opened = OpenStore(uri, options);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;

  AuditEvent decision;
  decision.time = kT0;
  decision.kind = EventKind::kApproved;
  decision.request = "r1";
  // The server is stopped before the commit, so the decision meets an unreachable database.
  server->Stop();
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Error> result;
  store.Commit(decision, [&](Error e) {
    std::lock_guard<std::mutex> lock(mutex);
    result = std::move(e);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kEventLimit, [&] { return result.has_value(); }));
  }
  // The server is restarted before checking, so the rest of the case has a database again.
  server->Start();
  // An Error that is true means the commit was refused.
  EXPECT_TRUE(*result) << "a decision was taken while the database was away";
  // After the refused commit the store reports itself as not writable.
  EXPECT_FALSE(store.Writable());

  AuditEvent later = decision;
  later.kind = EventKind::kDenied;
  later.request = "r2";
  store.Record(later);
  // The writer retries by itself; each Flush waits for one more attempt.
  Error flushed = Error("not flushed");
  // Up to 30 flushes give the writer time to reconnect; the loop ends at the first flush without
  // an error.
  for (int attempt = 0; attempt < 30 && flushed; ++attempt) flushed = store.Flush();
  ASSERT_FALSE(flushed) << flushed.message();
  EXPECT_TRUE(store.Writable());
  std::vector<std::string> events;
  Result<std::vector<AuditRecord>> audit = store.ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  for (const AuditRecord& r : *audit) {
    events.push_back(r.event + " " + r.request);
    // The outage row's detail counts the one refused commit.
    if (r.event == "outage") {
      EXPECT_NE(r.detail.find("\"refused\":1"), std::string::npos) << r.detail;
    }
  }
  // The refused approval was never written: the outage row comes first, then the event recorded
  // after the restart.
  EXPECT_EQ(events, (std::vector<std::string>{"outage ", "denied r2"}));
}

}  // namespace
}  // namespace tamrix::service
