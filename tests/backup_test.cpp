// Backups of the real tamrix-service's data directory on 127.0.0.1, taken with the backup
// command while calls keep the audit writer busy: each copy is a sound database holding every
// row committed before it began, and restored into a data directory of its own it serves again
// with the same audit.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

using test::kProcessDeadline;

// The status of one call on a fresh connection; 0 when there was no answer.
int Call(int port, const std::string& method, const std::string& target,
         const std::string& body = "") {
  return test::Call(port, method, target, body).status;
}

// The real service on a free port of 127.0.0.1, its log at `stem`.
class Service : public test::ServiceProcess {
 public:
  Service(const fs::path& stem, std::vector<std::string> args)
      : ServiceProcess(WithListen(std::move(args)), stem) {
    WaitListening();
  }

 private:
  static std::vector<std::string> WithListen(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return args;
  }
};

// The administration commands run without the machine's configuration file.
test::RunOptions NoConfig() {
  test::RunOptions o;
  o.env["TAMRIX_SERVICE_DEFAULT_CONFIG"] = "";
  return o;
}

// The command's audit of `data` as JSON lines.
std::vector<std::string> AuditLines(const fs::path& data) {
  test::RunResult r = test::RunService({"audit", "--json", "--data", data.string()}, NoConfig());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  return lines;
}

// PRAGMA integrity_check of a database file opened read-only: "ok" when sound.
std::string IntegrityCheck(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = std::string("cannot open: ") + sqlite3_errmsg(db);
  } else {
    char* err = nullptr;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* p, int n, char** values, char**) {
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(p) += values[i] ? values[i] : "";
          return 0;
        },
        &out, &err);
    if (err) out += err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

// The copy put into a new data directory as the README's restore says: owner-only modes.
fs::path Restore(const fs::path& copy, const fs::path& data) {
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  fs::copy_file(copy, data / "tamrix-service.db");
  fs::permissions(data / "tamrix-service.db", fs::perms::owner_read | fs::perms::owner_write);
  return data;
}

TEST(Backup, CopiesTakenDuringWritesHoldEveryCommittedRowAndRestore) {
  test::TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path bundle = work.Write("app.env", "API_TOKEN=tok-backup-0001\n");
  Service service(work.path() / "log",
                  {"--data", data.string(), "--max-open", "100000", "--max-open-per-client",
                   "100000", "--max-open-per-network", "100000", bundle.string()});
  ASSERT_GT(service.port(), 0) << service.Log();

  // Calls that each write an "opened" row, until the backups are done.
  std::atomic<bool> stop{false};
  std::atomic<int> created{0}, failed{0};
  std::thread writer([&] {
    const std::string create = json{{"client_pubkey", test::ClientKey().Base64()}}.dump();
    const auto until = std::chrono::steady_clock::now() + 4 * kProcessDeadline;
    // Paced, so that the copies meet a writer that is busy but not ahead by thousands of rows.
    for (int i = 0; i < 20000 && !stop && std::chrono::steady_clock::now() < until; ++i) {
      (Call(service.port(), "POST", "/api/v1/requests", create) == 201 ? created : failed)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{writer, stop};

  constexpr int kCopies = 5;
  std::vector<std::string> last_before;
  for (int i = 0; i < kCopies; ++i) {
    SCOPED_TRACE("copy " + std::to_string(i));
    // Let some rows come in between copies, waiting for them rather than for a time.
    const int want = created + 10;
    for (int n = 0; n < 1200 && created < want && !failed; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(created, want) << "failed calls: " << failed << "\n" << service.Log();

    const std::vector<std::string> before = AuditLines(data);
    const fs::path copy = work.path() / ("copy" + std::to_string(i) + ".db");
    test::RunResult b =
        test::RunService({"backup", copy.string(), "--data", data.string()}, NoConfig());
    ASSERT_EQ(b.status, 0) << b.err;
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(IntegrityCheck(copy), "ok");

    const std::vector<std::string> restored =
        AuditLines(Restore(copy, work.path() / ("restored" + std::to_string(i))));
    ASSERT_GE(restored.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), restored.begin()))
        << "the copy lost or changed a row committed before it";
    EXPECT_GT(before.size(), last_before.size());
    last_before = before;
  }
  stop = true;
  EXPECT_EQ(failed, 0);

  // A restored copy serves: the service starts on it and its audit keeps the copy's rows.
  service.Stop();
  const fs::path copy = work.path() / "copy0.db";
  const fs::path again = work.path() / "restored-served";
  Restore(copy, again);
  const std::vector<std::string> restored = AuditLines(again);
  {
    Service served(work.path() / "log2", {"--data", again.string(), bundle.string()});
    ASSERT_GT(served.port(), 0) << served.Log();
    EXPECT_EQ(Call(served.port(), "GET", "/readyz"), 200) << served.Log();
  }
  const std::vector<std::string> after = AuditLines(again);
  ASSERT_GE(after.size(), restored.size());
  EXPECT_TRUE(std::equal(restored.begin(), restored.end(), after.begin()));
}

}  // namespace
}  // namespace tamrix
