/*
 * Exercises the SQLite-backed audit and approval store end to end. Opening creates or migrates a
 * private data directory, and refuses files that are newer, damaged, open to others or owned by
 * another user, leaving them untouched. Events go into a queue drained by a writer thread: Flush
 * is called before reading rows back, and Commit reports each decision through a done callback. A
 * file size limit and file removal stand in for a full or lost disk, to check outage rows, dropped
 * best-effort events and refused decisions. Helpers open stores with retention off unless a clock
 * is given, build events at one fixed instant, and collect writer log lines or outcomes under a
 * mutex and condition variable, so a test can wait on another thread.
 */
#include "service/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "service/approvals/audit_text.hpp"
#include "service/testing/store_fixture.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace fs = std::filesystem;
using test::Credential;
using namespace std::chrono_literals;

// A fixed instant, so that texts and expiry are exact.
const TimePoint kT0 =
    TimePoint(std::chrono::milliseconds(1797429909123));  // 2026-12-16 14:05:09.123

// Returns only the permission bits of p, including setuid, setgid and sticky, so it compares
// directly against 0600 or 0700. A failed stat is reported as a test failure; st then stays zeroed
// and the result is 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs sql on the file through the shared test helper and returns its text output. Results end in
// a newline, as in "wal\n", and statements that return no rows give an empty string.
std::string Sql(const fs::path& file, const std::string& sql) { return test::SqliteSql(file, sql); }

std::unique_ptr<Store> MustOpen(const fs::path& dir, StoreOptions options = {}) {
  // The events here carry fixed times, which the system's clock would one day find past the
  // retention: only a test with a clock of its own prunes.
  if (!options.clock) options.retention = std::chrono::hours(0);
  Result<std::unique_ptr<Store>> store = Store::Open(dir, std::move(options));
  // A failed open is a non-fatal failure carrying the store's message and yields nullptr, so
  // callers must ASSERT_TRUE the result before using it.
  if (!store) ADD_FAILURE() << store.error().message();
  return store ? std::move(store.value()) : nullptr;
}

// Defaults except read_only, so a test can loop over both values with the same call.
StoreOptions ReadOnly(bool read_only = true) {
  StoreOptions o;
  o.read_only = read_only;
  return o;
}

// Fixes the bundle, address and user agent. Only approvals carry a who, which lets readers tell
// the approved row apart. Each call returns a fresh detail object that a test may extend before
// recording.
AuditEvent Event(EventKind kind, std::string request, TimePoint time = kT0) {
  AuditEvent e;
  e.time = time;
  e.kind = kind;
  e.request = std::move(request);
  e.bundle = "app";
  e.who = kind == EventKind::kApproved ? "link" : "";
  e.from = "127.0.0.1";
  e.detail["user_agent"] = "curl/7.88";
  return e;
}

// Log lines from the writer thread, with a way to wait for one.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  // The callback captures this, so the Log must outlive any store it is given to. Each line is
  // appended under the mutex and wakes every waiter.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
      changed.notify_all();
    };
  }
  // Rescans every line seen so far on each wakeup, so a line logged before the call also counts.
  // Returns false only after two minutes with no match.
  bool WaitFor(std::string_view part) {
    std::unique_lock<std::mutex> lock(mutex);
    // Generous: the writer only has to notice one failed write.
    return changed.wait_for(lock, 120s, [&] {
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

// Options whose only change is sending the store's log lines into log.
StoreOptions Logging(Log& log) {
  StoreOptions o;
  o.log = log.Sink();
  return o;
}

// Opening a path two levels deep creates both directories with mode 0700, and a database with mode
// 0600 at schema kSchemaVersion in write-ahead mode.
TEST(StoreOpen, CreatesTheDirectoryPrivateAndMigratesFromEmpty) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "state" / "tamrix-service";
  auto store = MustOpen(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(tmp.path() / "state"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(store->path(), dir / "tamrix-service.db");
  EXPECT_EQ(ModeOf(store->path()), 0600u);
  EXPECT_EQ(Sql(store->path(), "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  EXPECT_EQ(Sql(store->path(), "PRAGMA journal_mode"), "wal\n");
  // One recorded and flushed event is what makes the -wal file exist, so its mode can be checked
  // below.
  store->Record(Event(EventKind::kOpened, "r1"));
  ASSERT_FALSE(store->Flush());
  // The write-ahead files take the database's mode.
  EXPECT_EQ(ModeOf(dir / "tamrix-service.db-wal"), 0600u);
}

// Builds a version 1 file by hand in a 0700 directory. Open must migrate it, keep its one row, and
// add the tables that later schemas use.
TEST(StoreOpen, MigratesAFileOfTheFirstSchemaKeepingItsEvents) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path file = dir / "tamrix-service.db";
  // A file as the first release left it: the audit table alone, at version 1.
  ASSERT_EQ(Sql(file,
                "CREATE TABLE audit (id INTEGER PRIMARY KEY, time TEXT NOT NULL, event TEXT NOT "
                "NULL, request TEXT NOT NULL, bundle TEXT NOT NULL, who TEXT NOT NULL, address "
                "TEXT NOT NULL, detail TEXT NOT NULL);"
                "INSERT INTO audit VALUES (1, '2026-01-01T00:00:00.000Z', 'opened', 'old', "
                "'app', '', '::1', '{}');"
                "PRAGMA user_version = 1;"),
            "");
  // Set before opening: a database readable by others would be refused instead of migrated.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto store = MustOpen(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(Sql(file, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].request, "old");
  // The migrated file accepts an enrollment. A first-schema file had no approvers, so passkeys
  // stay off.
  EXPECT_TRUE(store->CreateEnrollment("alice", true, {}, kT0));
  EXPECT_FALSE(*store->PasskeysOn());
}

// The second schema had passkeys but no mark: those enrolled then keep passkeys on.
TEST(StoreOpen, MigratingTheSecondSchemaKeepsEnrolledPasskeysOn) {
  // Each pass starts from a fresh current file and rolls it back to version 2 by dropping the
  // later tables. It then adds one approver, with a credential row only when enrolled.
  for (bool enrolled : {false, true}) {
    SCOPED_TRACE(enrolled);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    {
      auto store = MustOpen(dir);
      ASSERT_TRUE(store);
    }
    const fs::path file = dir / "tamrix-service.db";
    // Empty output means every statement ran and none returned rows.
    ASSERT_EQ(
        Sql(file,
            "DROP TABLE meta; DROP TABLE requests; PRAGMA user_version = 2;"
            "INSERT INTO approvers VALUES (1, 'alice', 1, '2026-01-01T00:00:00.000Z', NULL);" +
                std::string(enrolled ? "INSERT INTO credentials VALUES (x'01', 1, x'02', -7, "
                                       "0, '2026-01-01T00:00:00.000Z', NULL);"
                                     : "")),
        "");
    auto store = MustOpen(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(Sql(file, "PRAGMA user_version"), std::to_string(kSchemaVersion) + "\n");
    // Passkeys end up on exactly when the approver had a credential. In that case the mark is also
    // written as a 0600 file beside the database.
    EXPECT_EQ(*store->PasskeysOn(), enrolled);
    EXPECT_EQ(fs::exists(dir / "passkeys-required"), enrolled);
    if (enrolled) {
      EXPECT_EQ(ModeOf(dir / "passkeys-required"), 0600u);
    }
  }
}

// Events recorded without a Flush are still written when the store is destroyed. They read back in
// insertion order, with times as UTC text and detail keys in the order they were added.
TEST(StoreOpen, RestartKeepsTheAudit) {
  test::TempDir tmp;
  {
    auto store = MustOpen(tmp.path() / "d");
    ASSERT_TRUE(store);
    AuditEvent opened = Event(EventKind::kOpened, "r1");
    opened.detail["names"] = {"A", "B"};
    store->Record(opened);
    store->Record(Event(EventKind::kApproved, "r1", kT0 + 1500ms));
    // No Flush: closing the store drains its queue.
  }
  auto store = MustOpen(tmp.path() / "d");
  ASSERT_TRUE(store);
  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  ASSERT_EQ(audit->size(), 2u);
  const AuditRecord& first = (*audit)[0];
  EXPECT_EQ(first.time, "2026-12-16T14:05:09.123Z");
  EXPECT_EQ(first.event, "opened");
  EXPECT_EQ(first.request, "r1");
  EXPECT_EQ(first.bundle, "app");
  EXPECT_EQ(first.from, "127.0.0.1");
  EXPECT_EQ(first.detail, R"({"user_agent":"curl/7.88","names":["A","B"]})");
  // 1500ms after kT0's 09.123 seconds gives 10.623.
  EXPECT_EQ((*audit)[1].time, "2026-12-16T14:05:10.623Z");
  EXPECT_EQ((*audit)[1].who, "link");

  // A limit of 1 returns only the newest row, here the approval.
  Result<std::vector<AuditRecord>> last = store->ReadAudit(1);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].event, "approved");
}

// One millisecond before the epoch falls into the previous second and prints .999, not a negative
// fraction.
TEST(StoreOpen, FormatsTimesInUtcWithMilliseconds) {
  EXPECT_EQ(FormatTime(kT0), "2026-12-16T14:05:09.123Z");
  EXPECT_EQ(FormatTime(TimePoint()), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatTime(TimePoint(-1ms)), "1969-12-31T23:59:59.999Z");
}

// Files the store must refuse and leave exactly as they were.
TEST(StoreOpen, RefusesNewerAndDamagedFilesAndLeavesThemUntouched) {
  // One way to make an unusable file, the text its refusal must contain, and whether a read-only
  // open detects it too.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
    bool read_only_sees_it = true;  // the quick check runs only when opening to write
  };
  // Four kinds of unusable file: a future schema, a negative version, bytes that are not SQLite at
  // all, and a valid header over an overwritten page.
  const std::vector<Case> cases = {
      {"newer schema",
       [](const fs::path& f) {
         Sql(f, "PRAGMA journal_mode = WAL; CREATE TABLE future (x); PRAGMA user_version = 99;");
       },
       "was written by a newer tamrix-service (schema 99, this one knows up to 6); it was left "
       "as it is"},
      {"negative schema",
       [](const fs::path& f) {
         Sql(f, "PRAGMA journal_mode = WAL; CREATE TABLE audit (x); PRAGMA user_version = -3;");
       },
       "is damaged or not a database (schema version -3); it was left as it is"},
      {"random bytes",
       [](const fs::path& f) {
         // Seeded, so the same 8192 bytes are written on every run.
         std::mt19937 rng(7);
         std::string bytes(8192, '\0');
         for (char& c : bytes) c = static_cast<char>(rng());
         std::ofstream(f, std::ios::binary) << bytes;
       },
       "is damaged or not a database (file is not a database); it was left as it is"},
      {"damaged pages",
       [](const fs::path& f) {
         Sql(f,
             "CREATE TABLE audit (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
             "FROM n WHERE i < 2000) INSERT INTO audit SELECT hex(randomblob(100)) FROM n;");
         // Keep the header, overwrite a page in the middle of the table.
         std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
         // 2000 rows of 200 hex characters fill far more than 21 pages of 4096 bytes, so offset
         // 4096 * 20 lands inside the table's data while page one, the header, stays intact.
         io.seekp(4096 * 20);
         io << std::string(4096, '\x5a');
       },
       "is damaged or not a database (", false},
  };
  // The newer-schema message spells out the known version, so this stops the build if
  // kSchemaVersion changes without the text.
  static_assert(kSchemaVersion == 6, "the newer-schema message above names it");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "d";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = dir / "tamrix-service.db";
    c.make(file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    // The whole file is kept to prove below that no refusal changed a byte.
    const std::string before = test::ReadFile(file);
    ASSERT_FALSE(before.empty());

    for (bool read_only : {false, true}) {
      if (read_only && !c.read_only_sees_it) continue;
      Result<std::unique_ptr<Store>> store = Store::Open(dir, ReadOnly(read_only));
      ASSERT_FALSE(store) << "read_only=" << read_only;
      // rfind at position 0 matches only a prefix, so the message must begin with "database" and
      // the file's path.
      EXPECT_EQ(store.error().message().rfind("database " + file.string() + " ", 0), 0u)
          << store.error().message();
      EXPECT_NE(store.error().message().find(c.message), std::string::npos)
          << store.error().message();
    }
    EXPECT_EQ(test::ReadFile(file), before);
    // No rollback journal was left behind either.
    EXPECT_FALSE(fs::exists(dir / "tamrix-service.db-journal"));
  }
}

// Each case loosens either the directory or the database by a group or other bit. The exact error
// names which one was refused and gives the chmod to run.
TEST(StoreOpen, RefusesWhatOthersMayUse) {
  struct Case {
    mode_t dir, db;
    bool on_dir;      // else the database is refused
    const char* how;  // "readable", ...
  };
  const std::vector<Case> cases = {
      {0755, 0600, true, "readable"},   {0730, 0600, true, "writable"},
      {0711, 0600, true, "accessible"}, {0700, 0644, false, "readable"},
      {0700, 0620, false, "writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dir) + " " + std::to_string(c.db));
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "my data";  // the chmod line quotes it
    { ASSERT_TRUE(MustOpen(dir)); }
    // A first open has already created the files at 0700 and 0600; only then are they loosened.
    const fs::path file = dir / "tamrix-service.db";
    ::chmod(file.c_str(), c.db);
    ::chmod(dir.c_str(), c.dir);
    // For {0730, 0600} the directory is group-writable, so the message is "data directory <dir> is
    // writable by others; run: chmod 700 '<dir>'".
    const std::string want = c.on_dir ? "data directory " + dir.string() + " is " + c.how +
                                            " by others; run: chmod 700 '" + dir.string() + "'"
                                      : "database " + file.string() + " is " + c.how +
                                            " by others; run: chmod 600 '" + file.string() + "'";
    for (bool read_only : {false, true}) {
      Result<std::unique_ptr<Store>> store = Store::Open(dir, ReadOnly(read_only));
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), want);
    }
    // Refusal leaves both modes as they were set: open does not repair permissions itself.
    EXPECT_EQ(ModeOf(dir), c.dir);
    EXPECT_EQ(ModeOf(file), c.db);
  }
}

// Tests run as root in CI: a directory and a database handed to nobody stand for another user.
TEST(StoreOpen, RefusesWhatAnotherUserOwnsWithTheChownToRun) {
  // Without root the test is skipped, except when CI is "true"; there, running unprivileged is
  // itself a failure.
  if (::geteuid() != 0) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "CI runs the tests as root, and this one needs it to hand files to another user";
    GTEST_SKIP() << "needs root to hand a file to another user";
  }
  const uid_t nobody = 65534;
  for (bool on_dir : {true, false}) {
    SCOPED_TRACE(on_dir ? "directory" : "database");
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    { ASSERT_TRUE(MustOpen(dir)); }
    const fs::path file = dir / "tamrix-service.db";
    const fs::path owned = on_dir ? dir : file;
    // A gid of -1 leaves the group as it is; only the owner changes, to uid 65534.
    ASSERT_EQ(::chown(owned.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    const std::string before = test::ReadFile(file);
    for (bool read_only : {false, true}) {
      Result<std::unique_ptr<Store>> store = Store::Open(dir, ReadOnly(read_only));
      ASSERT_FALSE(store);
      const std::string& m = store.error().message();
      // The message names both owners, by name and uid, and offers two remedies. Only its
      // beginning is compared.
      EXPECT_EQ(m.rfind((on_dir ? "data directory " : "database ") + owned.string() +
                            " is owned by nobody (uid 65534), not by root (uid 0) who runs "
                            "tamrix-service: run it as nobody, or run: chown -R root " +
                            dir.string(),
                        0),
                0u)
          << m;
    }
    // The file is byte for byte unchanged after both refusals.
    EXPECT_EQ(test::ReadFile(file), before);
    EXPECT_FALSE(fs::exists(dir / "tamrix-service.db-journal"));
  }
}

// Opening to write refuses a regular file where the directory should be, and leaves its contents
// alone. Opening read-only refuses a missing directory and does not create it.
TEST(StoreOpen, RefusesADataDirectoryThatIsAFileOrMissingForReading) {
  test::TempDir tmp;
  const fs::path file = tmp.Write("state", "not a directory");
  Result<std::unique_ptr<Store>> store = Store::Open(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "data directory " + file.string() + " is not a directory");
  EXPECT_EQ(test::ReadFile(file), "not a directory");

  store = Store::Open(tmp.path() / "none", ReadOnly());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("does not exist"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

// Eight threads record 25 events each. Meanwhile a second, read-only connection polls the newest
// ten rows, and another thread creates enrollments on the writing connection. Nothing may fail or
// log, and all 200 opened events must arrive with distinct requests.
TEST(StoreAudit, ConcurrentWritersAreAllRecordedWhileOthersReadAndWrite) {
  test::TempDir tmp;
  Log log;
  auto store = MustOpen(tmp.path() / "d", Logging(log));
  ASSERT_TRUE(store);
  auto reader = MustOpen(tmp.path() / "d", ReadOnly());
  ASSERT_TRUE(reader);

  std::atomic<bool> writing{true};
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  auto note = [&](const Error& e) {
    std::lock_guard<std::mutex> lock(errors_mutex);
    errors.push_back(e.message());
  };
  // A second connection reading, and the store's own connection writing approvers.
  std::thread read([&] {
    while (writing) {
      Result<std::vector<AuditRecord>> audit = reader->ReadAudit(10);
      if (!audit) note(audit.error());
    }
  });
  std::thread invite([&] {
    for (int i = 0; writing && i < 200; ++i) {
      Result<Invitation> inv =
          store->CreateEnrollment("approver" + std::to_string(i % 7), true, {}, kT0);
      if (!inv) note(inv.error());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        store->Record(Event(EventKind::kOpened, std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& w : writers) w.join();
  // Flush runs only after all writers have joined, so every Record call has already been queued.
  // The reader and the inviter keep going until writing turns false.
  EXPECT_FALSE(store->Flush());
  writing = false;
  read.join();
  invite.join();

  EXPECT_EQ(errors, std::vector<std::string>());
  EXPECT_EQ(log.lines, std::vector<std::string>());
  Result<std::vector<AuditRecord>> audit = reader->ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  std::set<std::string> requests;
  size_t opened = 0;
  for (const auto& r : *audit) {
    if (r.event != "opened") continue;  // the invites are audited too
    requests.insert(r.request);
    ++opened;
  }
  EXPECT_EQ(opened, 200u);
  EXPECT_EQ(requests.size(), 200u);
}

// A decision's `done` runs only once its row, and every event queued before it, can be read
// from another connection; what waits in the queue while the writer is busy shares one commit.
TEST(StoreAudit, ADecisionIsDoneOnlyOnceReadableElsewhereAndQueuedEventsCommitTogether) {
  test::TempDir tmp;
  auto store = MustOpen(tmp.path() / "d");
  ASSERT_TRUE(store);
  // A raw read-only SQLite handle separate from the store, so it sees only what has been
  // committed.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store->path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // The requests another connection can read now.
  auto visible = [&] {
    std::set<std::string> out;
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(other, "SELECT request FROM audit", -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW)
      out.insert(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    return out;
  };

  constexpr int kDecisions = 50;
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false, all_queued = false;
  std::vector<std::string> order;  // what was queued, in order
  struct Done {
    std::string request;
    size_t queued_before;  // events queued before it and itself
    std::set<std::string> seen;
  };
  std::vector<Done> dones;
  // Each callback first snapshots what the other connection sees, then stores its request's
  // position in order. The position is index plus one, so d0 gets 1.
  auto done_for = [&](std::string request, bool first) {
    return [&, request, first](Error e) {
      EXPECT_FALSE(e) << e.message();
      std::set<std::string> seen = visible();
      std::unique_lock<std::mutex> lock(mutex);
      const size_t at =
          static_cast<size_t>(std::find(order.begin(), order.end(), request) - order.begin() + 1);
      dones.push_back({request, at, std::move(seen)});
      if (first) {
        // The writer stays here, busy, while the rest is queued.
        first_started = true;
        changed.notify_all();
        // Blocking inside the first callback holds the writer thread, so everything queued
        // meanwhile is already waiting when it returns.
        changed.wait_for(lock, 120s, [&] { return all_queued; });
      }
      changed.notify_all();
    };
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("d0");
  }
  store->Commit(Event(EventKind::kApproved, "d0"), done_for("d0", true));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return first_started; }));
  }
  // Each round queues two best-effort events and then one decision, so order ends with 1 + 49 * 3
  // = 148 names.
  for (int i = 1; i < kDecisions; ++i) {
    for (int j = 0; j < 2; ++j) {
      // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) about "literal" + string.
      std::string name = "e";
      name.append(std::to_string(i)).append("-").append(std::to_string(j));
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
      }
      store->Record(Event(EventKind::kOpened, name));
    }
    std::string name = "d";
    name.append(std::to_string(i));
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(name);
    }
    store->Commit(Event(EventKind::kDenied, name), done_for(name, false));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    all_queued = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return dones.size() == kDecisions; }));
  }
  EXPECT_FALSE(store->Flush());
  sqlite3_close(other);

  std::lock_guard<std::mutex> lock(mutex);
  // For each decision, every name queued up to and including it must already have been visible to
  // the other connection.
  for (const Done& d : dones) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < d.queued_before; ++i)
      if (!d.seen.count(order[i])) missing.push_back(order[i]);
    EXPECT_EQ(missing, std::vector<std::string>())
        << "unreadable when " << d.request << " was done";
  }
  // d0 alone, then everything queued behind it in one transaction: every later decision was
  // done with all of them readable already.
  ASSERT_EQ(dones.size(), size_t{kDecisions});
  // The first snapshot held only d0. Every later one held all 148 names, which is possible only if
  // the backlog committed as one transaction before any of its callbacks ran.
  EXPECT_EQ(dones[0].request, "d0");
  EXPECT_EQ(dones[0].seen.size(), 1u);
  for (size_t i = 1; i < dones.size(); ++i)
    EXPECT_EQ(dones[i].seen.size(), order.size()) << dones[i].request;
}

// The two invalid bytes in the user agent come back as two replacement characters, and the write
// itself does not fail.
TEST(StoreAudit, KeepsTextThatIsNotUtf8AsReplacementCharacters) {
  test::TempDir tmp;
  auto store = MustOpen(tmp.path() / "d");
  ASSERT_TRUE(store);
  AuditEvent e = Event(EventKind::kRefused, "");
  e.detail["user_agent"] = std::string("bad \xff\xfe agent");
  store->Record(e);
  ASSERT_FALSE(store->Flush());
  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].detail, "{\"user_agent\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD agent\"}");
}

// A full disk, made real with a file size limit: writes past it fail with EFBIG. Restores the
// limit when it goes.
class FileSizeLimit {
 public:
  // Writes past `room` bytes beyond the end of `file` fail (as do those to larger files).
  FileSizeLimit(const fs::path& file, uintmax_t room) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved_;
    // The limit applies to the whole process and to absolute file size, so room is added to the
    // file's current size. With room 0, the file cannot grow at all.
    tight.rlim_cur = fs::file_size(file) + room;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  ~FileSizeLimit() { Lift(); }
  // lifted_ makes this run once, so a test can lift the limit early and the destructor then does
  // nothing.
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
  bool lifted_ = false;
};

// A decision's outcome, as the writer thread reports it.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the writer reports. An Error that tests false means the decision was committed.
  std::optional<Error> result;
  // The callback captures this, so the Outcome must stay alive until the writer calls it.
  std::function<void(Error)> Done() {
    return [this](Error e) {
      std::lock_guard<std::mutex> lock(mutex);
      result = std::move(e);
      changed.notify_all();
    };
  }
  // The outcome, waiting for it generously; nullopt when none came.
  std::optional<Error> Get() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 120s, [&] { return result.has_value(); });
    return result;
  }
};

// Maps rows to their requests, with outage rows shown as "(outage)" whatever their request field
// holds.
std::vector<std::string> Requests(const std::vector<AuditRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.event == "outage" ? "(outage)" : r.request);
  return out;
}

// While the wal cannot grow, queued events stay queued instead of being lost and decisions are
// refused. Once room returns, a single outage row with its counts is written ahead of the backlog.
TEST(StoreAudit, AFullDiskKeepsEventsQueuedRefusesDecisionsAndEndsInAnOutageRow) {
  test::TempDir tmp;
  Log log;
  auto store = MustOpen(tmp.path() / "d", Logging(log));
  ASSERT_TRUE(store);
  store->Record(Event(EventKind::kOpened, "before"));
  ASSERT_FALSE(store->Flush());
  EXPECT_TRUE(store->Writable());

  // The write-ahead log is what a commit makes grow.
  FileSizeLimit full(tmp.path() / "d" / "tamrix-service.db-wal", 4096);
  // More than the limit leaves room for, in every write.
  for (int i = 0; i < 100; ++i) {
    AuditEvent e = Event(EventKind::kOpened, "full-" + std::to_string(i));
    e.detail["user_agent"] = std::string(250, 'u');
    store->Record(e);
  }
  // The writer logs this line once a commit has failed, so waiting for it ensures the failure
  // happened before Flush is checked.
  EXPECT_TRUE(log.WaitFor("event(s) not written yet"));
  // Flush now returns an error, and the store reports that it is not writable.
  EXPECT_TRUE(store->Flush());
  EXPECT_FALSE(store->Writable());
  Outcome refused;
  // A decision made during the outage is refused through its done callback.
  store->Commit(Event(EventKind::kApproved, "refused-decision"), refused.Done());
  std::optional<Error> outcome = refused.Get();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  store->Record(Event(EventKind::kDenied, "during"));  // still accepted, queued

  // With the limit lifted, Flush retries the queue and succeeds.
  full.Lift();
  Error retried = store->Flush();
  EXPECT_FALSE(retried) << retried.message();
  EXPECT_TRUE(log.WaitFor("audit: writing again"));
  EXPECT_TRUE(store->Writable());
  Outcome committed;
  store->Commit(Event(EventKind::kApproved, "after"), committed.Done());
  outcome = committed.Get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();

  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  // The outage row follows the last row written before the failure and comes ahead of the events
  // it held back.
  std::vector<std::string> expected = {"before", "(outage)"};
  for (int i = 0; i < 100; ++i) expected.push_back("full-" + std::to_string(i));
  expected.push_back("during");
  expected.push_back("after");
  // The refused decision is never written later: it did not happen.
  EXPECT_EQ(Requests(*audit), expected);
  // lost is 0 because every event stayed queued, and refused counts the one decision. since and
  // until are time texts, which sort in time order when compared as strings.
  const nlohmann::json outage = nlohmann::json::parse((*audit)[1].detail);
  EXPECT_EQ(outage["lost"], 0);
  EXPECT_EQ(outage["refused"], 1);
  EXPECT_LE(outage["since"].get<std::string>(), outage["until"].get<std::string>());
  EXPECT_FALSE(outage["error"].get<std::string>().empty()) << outage;
}

// With a 64 KiB queue and a wal that cannot grow at all, viewed events fill only the share that
// best-effort events may use; the rest are dropped and counted. A denial recorded afterwards still
// fits.
TEST(StoreAudit, TheQueueIsBoundedInBytesAndBestEffortEventsGoFirst) {
  test::TempDir tmp;
  Log log;
  StoreOptions options = Logging(log);
  options.max_queued_bytes = 64 * 1024;
  auto store = MustOpen(tmp.path() / "d", options);
  ASSERT_TRUE(store);
  store->Record(Event(EventKind::kOpened, "before"));
  ASSERT_FALSE(store->Flush());

  // Room 0: the wal cannot grow from its current size.
  FileSizeLimit full(tmp.path() / "d" / "tamrix-service.db-wal", 0);
  AuditEvent viewed = Event(EventKind::kViewed, "");
  viewed.detail["user_agent"] = std::string(200, 'v');
  for (int i = 0; i < 1000; ++i) {
    viewed.request = "viewed-" + std::to_string(i);
    store->Record(viewed);
  }
  EXPECT_TRUE(log.WaitFor("dropping events until there is room"));
  // Decisions keep the room that best-effort events may not take.
  store->Record(Event(EventKind::kDenied, "denied"));
  Outcome refused;
  store->Commit(Event(EventKind::kApproved, "approved"), refused.Done());
  std::optional<Error> outcome = refused.Get();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);  // queued, then refused by the failing write

  full.Lift();
  ASSERT_FALSE(store->Flush());
  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit) << audit.error().message();
  size_t kept = 0;
  std::optional<nlohmann::json> outage;
  bool denied = false;
  for (const auto& r : *audit) {
    // Each comparison adds 1 or 0, so kept counts the viewed rows that were written.
    kept += r.event == "viewed";
    denied |= r.request == "denied";
    if (r.event == "outage") outage = nlohmann::json::parse(r.detail);
  }
  // Half of 64 KiB holds about a hundred such events; the rest were counted, not kept.
  EXPECT_GT(kept, 20u);
  EXPECT_LT(kept, 200u);
  EXPECT_TRUE(denied);
  ASSERT_TRUE(outage);
  // Every viewed event is either kept or counted as lost, so the two add up to the 1000 recorded.
  EXPECT_EQ((*outage)["lost"].get<size_t>() + kept, 1000u) << *outage;
  EXPECT_EQ((*outage)["refused"], 1);
}

// A 65536-byte field is escaped and cut to at most kAuditFieldBytes, and detail gains a cut entry
// with its length. A user agent with invalid bytes, a newline and an escape character comes back
// escaped, with the invalid bytes replaced.
TEST(StoreAudit, EveryTextIsInertAndCutWithTheCutNamed) {
  test::TempDir tmp;
  auto store = MustOpen(tmp.path() / "d");
  ASSERT_TRUE(store);
  AuditEvent e = Event(EventKind::kRefused, "");
  e.detail["what"] = "unknown bundle \"\xC2\x9B\xE2\x80\xAE" + std::string(65536, 'x') + "\"";
  e.detail["user_agent"] = std::string("bad \xff\xfe agent\n\x1b[2J");
  store->Record(e);
  ASSERT_FALSE(store->Flush());
  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  const nlohmann::json detail = nlohmann::json::parse((*audit)[0].detail);
  const std::string what = detail["what"];
  EXPECT_LE(what.size(), kAuditFieldBytes);
  EXPECT_EQ(what.rfind("unknown bundle \"\\u009b\\u202exxx", 0), 0u) << what;
  EXPECT_EQ(detail["user_agent"], "bad \xEF\xBF\xBD\xEF\xBF\xBD agent\\u000a\\u001b[2J");
  // 65536 + 22 is the value's length before escaping: 16 bytes of prefix up to the quote, 5
  // non-ASCII bytes, the x's, and the closing quote.
  EXPECT_EQ(detail["cut"], (nlohmann::json{{"what", 65536 + 22}}));
}

// A settable clock drives retention. Rows older than 400 days are deleted, one pruned row records
// the count, cutoff and retention, and a prune with nothing to delete writes no row.
TEST(StoreAudit, RowsPastTheRetentionArePrunedAndThePruneIsRecorded) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  // Atomic, because the clock is read from the writer thread while the test advances it.
  std::atomic<int64_t> now_ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(kT0.time_since_epoch()).count()};
  StoreOptions options;
  // Setting clock also stops MustOpen from turning retention off.
  options.clock = [&] { return TimePoint(std::chrono::milliseconds(now_ms.load())); };
  const auto day = std::chrono::hours(24);
  {
    auto store = MustOpen(dir, options);
    ASSERT_TRUE(store);
    // The prune that opening starts runs on the writer; let it pass before the old rows come.
    ASSERT_FALSE(store->Flush());
    // Ages of 500 and 401 days are past the 400-day retention and 399 is not, so exactly two rows
    // go.
    for (auto [name, age] :
         {std::pair{"500 days", 500}, {"401 days", 401}, {"399 days", 399}, {"today", 0}})
      store->Record(Event(EventKind::kOpened, name, kT0 - age * day));
    ASSERT_FALSE(store->Flush());
    store->PruneAudit();
    ASSERT_FALSE(store->Flush());
    Result<std::vector<AuditRecord>> audit = store->ReadAudit();
    ASSERT_TRUE(audit);
    // The pruned row has an empty request, which shows here as "".
    ASSERT_EQ(Requests(*audit), (std::vector<std::string>{"399 days", "today", ""}));
    const AuditRecord& pruned = audit->back();
    EXPECT_EQ(pruned.event, "pruned");
    EXPECT_EQ(pruned.time, FormatTime(kT0));
    EXPECT_EQ(
        nlohmann::json::parse(pruned.detail),
        (nlohmann::json{
            {"deleted", 2}, {"before", FormatTime(kT0 - 400 * day)}, {"retention_days", 400}}));
    // Nothing past the retention: no row.
    store->PruneAudit();
    ASSERT_FALSE(store->Flush());
    EXPECT_EQ(store->ReadAudit()->size(), 3u);
  }
  // Opening prunes too, in chunks when there is much to delete.
  Sql(dir / "tamrix-service.db",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO audit (time, event, request, bundle, who, address, detail) "
      "SELECT '2020-01-01T00:00:00.000Z', 'opened', 'old-' || i, 'app', '', '::1', '{}' FROM n");
  // Two days later the 399-day row is past 400 days as well, so it goes with the 12000 inserted
  // rows: 12001 deleted. The earlier pruned row and "today" stay.
  now_ms += std::chrono::duration_cast<std::chrono::milliseconds>(2 * day).count();
  auto store = MustOpen(dir, options);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Flush());
  Result<std::vector<AuditRecord>> audit = store->ReadAudit();
  ASSERT_TRUE(audit);
  ASSERT_EQ(Requests(*audit), (std::vector<std::string>{"today", "", ""}));
  EXPECT_EQ(nlohmann::json::parse(audit->back().detail)["deleted"], 12001);
}

// Removing the database file under an open store makes the next decision fail with a message about
// the deletion, and the store then reports that it is not writable.
TEST(StoreAudit, ADeletedDatabaseRefusesDecisions) {
  test::TempDir tmp;
  Log log;
  auto store = MustOpen(tmp.path() / "d", Logging(log));
  ASSERT_TRUE(store);
  store->Record(Event(EventKind::kOpened, "r1"));
  ASSERT_FALSE(store->Flush());
  // The store keeps its connection open; only the file's directory entry is gone.
  fs::remove(store->path());
  Outcome refused;
  store->Commit(Event(EventKind::kApproved, "r1"), refused.Done());
  std::optional<Error> outcome = refused.Get();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_NE(outcome->message().find("was deleted or replaced"), std::string::npos)
      << outcome->message();
  EXPECT_FALSE(store->Writable());
}

// The creates' batches and the audit writer commit on two connections at once. SQLite's own
// checkpoint then never lets the write-ahead log start again: it grew by every page written,
// and every commit past its threshold copied and synced.
TEST(StoreRequests, TheWriteAheadLogStartsAgainWhileBothConnectionsWrite) {
  test::TempDir tmp;
  auto store = MustOpen(tmp.path() / "d");
  ASSERT_TRUE(store);
  // 150 batches of 64 make 9600 requests. Each one is also recorded as an audit event, so both
  // connections commit throughout.
  constexpr int kBatches = 150, kPerBatch = 64;
  std::mt19937_64 random(7);
  const auto token = [&] { return std::to_string(random()) + std::to_string(random()); };
  for (int b = 0; b < kBatches; ++b) {
    std::vector<RequestInsert> batch;
    for (int i = 0; i < kPerBatch; ++i) {
      RequestInsert insert;
      StoredRequest& r = insert.request;
      // Random ids, as the service's: each lands on a page of its own.
      r.id = token();
      r.form_token = token();
      r.public_key = std::string(44, 'k');
      r.bundle = "app";
      for (int n = 0; n < 20; ++n) r.names.push_back("VARIABLE_" + std::to_string(n));
      r.format = "sh";
      r.client_address = "127.0.0.1";
      r.created = kT0;
      r.expires = kT0 + 5min;
      insert.link_secret = token();
      store->Record(Event(EventKind::kOpened, r.id));
      batch.push_back(std::move(insert));
    }
    ASSERT_FALSE(store->InsertRequests(batch)) << "batch " << b;
  }
  ASSERT_FALSE(store->Flush());
  EXPECT_EQ(Sql(store->path(), "SELECT count(*) FROM requests"),
            std::to_string(kBatches * kPerBatch) + "\n");
  // Of the order of SQLite's own default threshold: started again once it passed 4,000 pages
  // (16 MiB), and past them by no more than the commits that came before a checkpoint won.
  const fs::path wal = store->path().string() + "-wal";
  // 32 MiB is twice the 16 MiB threshold, leaving room for commits that land before a checkpoint
  // lets the log restart.
  EXPECT_LT(fs::file_size(wal), uintmax_t{32} << 20);
}

// What may happen to a database while its data directory stays: the mark file outlives it,
// and approvals stay refused.
TEST(StorePasskeys, TheMarkFileOutlivesADeletedEmptiedOrReplacedDatabase) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
  };
  const std::vector<Case> cases = {
      {"deleted",
       [](const fs::path& dir) {
         for (const char* f :
              {"tamrix-service.db", "tamrix-service.db-wal", "tamrix-service.db-shm"})
           fs::remove(dir / f);
       }},
      {"emptied",
       [](const fs::path& dir) {
         for (const char* f : {"tamrix-service.db-wal", "tamrix-service.db-shm"})
           fs::remove(dir / f);
         fs::resize_file(dir / "tamrix-service.db", 0);
       }},
      {"replaced by one without approvers",
       [](const fs::path& dir) {
         // A second data directory supplies a fresh database with no approvers, which is copied
         // over this one.
         test::TempDir other;
         { ASSERT_TRUE(MustOpen(other.path() / "d")); }
         for (const char* f : {"tamrix-service.db-wal", "tamrix-service.db-shm"})
           fs::remove(dir / f);
         fs::copy_file(other.path() / "d" / "tamrix-service.db", dir / "tamrix-service.db",
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "d";
    {
      // Completing alice's enrollment with a credential turns passkeys on, and with them the mark
      // file.
      auto store = MustOpen(dir);
      ASSERT_TRUE(store);
      Result<Invitation> inv = store->CreateEnrollment("alice", true, {}, kT0);
      ASSERT_TRUE(inv);
      ASSERT_TRUE(store->CompleteEnrollment(inv->token, Credential("a1"), kT0));
    }
    c.damage(dir);
    Log log;
    StoreOptions options = Logging(log);
    // A clock one hour after kT0 gives the passkeys-on row the time 15:05:09.123.
    options.clock = [] { return kT0 + 1h; };
    auto store = MustOpen(dir, std::move(options));
    ASSERT_TRUE(store);
    // Passkeys stay on from the file alone although no approver remains, and exactly one log line
    // explains why.
    EXPECT_TRUE(*store->PasskeysOn());
    EXPECT_FALSE(*store->AnyApprover());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("says approvals need a passkey, but the database had no such "
                                "mark (it was deleted, emptied or replaced)"),
              std::string::npos)
        << log.lines[0];
    EXPECT_NE(log.lines[0].find("tamrix-service approver open-links --yes"), std::string::npos);
    Result<std::vector<AuditRecord>> audit = store->ReadAudit();
    ASSERT_TRUE(audit);
    ASSERT_FALSE(audit->empty());
    EXPECT_EQ(audit->back().event, "passkeys-on");
    EXPECT_EQ(audit->back().time, "2026-12-16T15:05:09.123Z");
    EXPECT_EQ(audit->back().from, "data directory");
    // The database holds the mark again: the file alone no longer carries it.
    store.reset();
    fs::remove(dir / "passkeys-required");
    auto again = MustOpen(dir);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again->PasskeysOn());
    EXPECT_TRUE(fs::exists(dir / "passkeys-required"));
  }
}

}  // namespace
}  // namespace tamrix::service
