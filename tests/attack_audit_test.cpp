// Attacks on the audit trail, against the real tamrix-service on 127.0.0.1: a flood of creates
// naming huge unknown bundles, a full disk and a deleted database under an approval, and
// outside text made to forge log lines or drive a terminal. Many clients are sources bound
// to 127.0.0.N.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/base64url.hpp"
#include "service/store/store.hpp"
#include "service/webauthn/passkey.hpp"
#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The data directory's files, in bytes.
uintmax_t DirectoryBytes(const fs::path& dir) {
  uintmax_t total = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) total += f.file_size();
  return total;
}

// The real service on a free port of 127.0.0.1 over `data`, with one bundle.
class Service : public test::ServiceProcess {
 public:
  Service(const test::TempDir& work, const fs::path& data, std::vector<std::string> extra = {})
      : ServiceProcess(Args(work, data, std::move(extra)),
                       work.path() / ("service-" + std::to_string(++runs_))) {
    WaitListening();
  }

 private:
  static std::vector<std::string> Args(const test::TempDir& work, const fs::path& data,
                                       std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(work.Write("app.env", "API_TOKEN=tok-attack-0001\n").string());
    return args;
  }
  static inline int runs_ = 0;
};

// `tamrix-service audit` as an administrator runs it, while the service runs or after.
std::string Audit(const fs::path& data, bool as_json) {
  std::vector<std::string> args = {"audit", "--data", data.string()};
  if (as_json) args.push_back("--json");
  test::RunResult r = test::RunService(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

using test::AuditRows;
using Client = test::HttpClient;
using Answer = test::HttpAnswer;

// A request opened and its approval page fetched, as a terminal and a browser would.
struct Opened {
  std::string id, link, csrf, cookie, page;
};

Opened Open(Client& c, const test::ClientKey& key, const json& extra = json::object()) {
  json body{{"client_pubkey", key.Base64()}};
  body.update(extra);
  Answer created = c.Call("POST", "/api/v1/requests", body.dump());
  EXPECT_EQ(created.status, 201) << created.body;
  Opened o;
  const json answer = json::parse(created.body, nullptr, false);
  if (created.status != 201) return o;
  o.id = answer["id"];
  const std::string uri = answer["verification_uri_complete"];
  o.link = uri;
  Answer page = c.Call("GET", uri);
  EXPECT_EQ(page.status, 200) << page.body;
  o.page = page.body;
  std::smatch m;
  if (std::regex_search(page.body, m,
                        std::regex(R"re((?:name="csrf" value|data-csrf)="([^"]+)")re")))
    o.csrf = m[1];
  const std::string set_cookie = page.Header("Set-Cookie");
  o.cookie = set_cookie.substr(0, set_cookie.find(';'));
  return o;
}

Answer Approve(Client& c, const Opened& o) {
  return c.Call("POST", o.link, "csrf=" + o.csrf + "&decision=approve",
                {"Cookie: " + o.cookie, "Content-Type: application/x-www-form-urlencoded"});
}

// A wait call held on its own connection while the test approves.
class HeldWait {
 public:
  HeldWait(int port, const std::string& id, int hold) {
    thread_ = std::thread([this, port, id, hold] {
      Client c(port);
      answer_ = c.Call("GET", "/api/v1/requests/" + id + "/wait?interval=" + std::to_string(hold));
    });
  }
  ~HeldWait() {
    if (thread_.joinable()) thread_.join();
  }
  const Answer& Get() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }

 private:
  std::thread thread_;
  Answer answer_;
};

bool Ready(const Answer& a) {
  return a.status == 200 && json::parse(a.body, nullptr, false).value("status", "") == "ready";
}

// Whether the audit on disk holds `event` for request `id`.
bool OnDisk(const fs::path& data, const std::string& event, const std::string& id) {
  for (const json& row : AuditRows(data))
    if (row.value("event", "") == event && row.value("request", "") == id) return true;
  return false;
}

TEST(AttackAudit, AFloodOfCreatesNamingHugeUnknownBundlesGrowsTheDataDirectoryLittle) {
  test::TempDir work;
  const fs::path data = work.path() / "data";
  Service service(work, data);
  ASSERT_GT(service.port(), 0) << service.Log();
  const uintmax_t before = DirectoryBytes(data);

  constexpr int kClients = 4, kEach = 2000;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Client c(service.port(), "127.0.0." + std::to_string(2 + t));
      const std::string key = test::ClientKey().Base64();
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::string(65000, 'x') + std::to_string(i);
        Answer a = c.Call("POST", "/api/v1/requests",
                          json{{"client_pubkey", key}, {"bundle_id", name}}.dump());
        if (a.status != 404) return;
        ++refused;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(refused, kClients * kEach);
  const uintmax_t running = DirectoryBytes(data);  // the write-ahead log included
  ASSERT_EQ(service.Stop(), 0);                    // writes the counted refusals
  const uintmax_t stopped = DirectoryBytes(data);

  // Before the audit was bounded, this grew the directory by 527 MB.
  const uintmax_t grown = std::max(running, stopped) - std::min(before, std::max(running, stopped));
  EXPECT_LT(grown, 4u * 1024 * 1024)
      << before << " bytes before, " << running << " running, " << stopped << " stopped";
  // Nothing was lost: the rows of their own and the counts add up to every refusal; each
  // row holds the name cut and says so.
  uint64_t counted = 0;
  size_t rows = 0, whole = 0;
  for (const json& row : AuditRows(data)) {
    if (row.value("event", "") != "refused") continue;
    ++rows;
    const json& detail = row["detail"];
    if (detail.value("reason", "") == "repeated") {
      counted += detail.value("count", 0);
      EXPECT_EQ(row.value("from", ""), "127.0.0.0/24");
      continue;
    }
    ++counted;
    if (detail.value("what", "").size() > 256 || !detail.contains("cut")) ++whole;
  }
  EXPECT_EQ(whole, 0u) << "of " << rows << " rows";
  EXPECT_EQ(counted, static_cast<uint64_t>(kClients * kEach));
}

// A small file system for the data directory, which the test fills to the last block.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a file until the disk takes no more.
  void Fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    for (int i = 0; i < 4096 && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
    }
    ::close(fd);
  }
  void Free() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(AttackAudit, WithTheDiskFullNoBoxGoesOutWithoutItsApprovalOnDisk) {
  test::TempDir work;
  SmallDisk disk(work.path() / "disk");
  if (!disk.mounted()) {
    if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs: " << std::strerror(errno);
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  const fs::path data = work.path() / "disk" / "data";
  Service service(work, data);
  ASSERT_GT(service.port(), 0) << service.Log();
  Client browser(service.port());
  const test::ClientKey key;

  Opened o = Open(browser, key);
  // Its rows on disk before the disk fills (bounded: 600 looks, 50 ms apart).
  for (int i = 0; i < 600 && !OnDisk(data, "viewed", o.id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(OnDisk(data, "viewed", o.id));
  disk.Fill();
  // A request is kept on disk before its create is answered: none is opened now.
  Answer full =
      browser.Call("POST", "/api/v1/requests", json{{"client_pubkey", key.Base64()}}.dump());
  EXPECT_EQ(full.status, 503) << full.body;
  {
    HeldWait wait(service.port(), o.id, 3);
    Answer refused = Approve(browser, o);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("cannot write its audit trail now"), std::string::npos);
    EXPECT_FALSE(Ready(wait.Get())) << wait.Get().body;
  }
  EXPECT_FALSE(OnDisk(data, "approved", o.id));
  Answer page = browser.Call("GET", o.link);
  EXPECT_NE(page.body.find("cannot record decisions now"), std::string::npos) << page.body;

  // Space comes back: the same request is approved, without a restart, and its approval is
  // on disk before the box is delivered.
  disk.Free();
  {
    HeldWait wait(service.port(), o.id, 20);
    Answer approved = Approve(browser, o);
    EXPECT_EQ(approved.status, 200) << approved.body;
    ASSERT_TRUE(Ready(wait.Get())) << wait.Get().body;
    EXPECT_EQ(key.Open(json::parse(wait.Get().body)["ciphertext_base64"]),
              "{\"API_TOKEN\":\"tok-attack-0001\"}");
  }
  EXPECT_TRUE(OnDisk(data, "approved", o.id));
  ASSERT_EQ(service.Stop(), 0);
  // What waited in memory was written once the disk took it, after the row that says when
  // it did not; the refused approval never was. The request was opened and shown before the
  // disk filled.
  std::vector<std::string> events;
  std::optional<json> outage;
  for (const json& row : AuditRows(data)) {
    events.push_back(row.value("event", ""));
    if (events.back() == "outage") outage = row["detail"];
  }
  EXPECT_EQ(events, (std::vector<std::string>{"opened", "viewed", "outage", "viewed", "approved",
                                              "delivered"}))
      << service.Log();
  ASSERT_TRUE(outage);
  EXPECT_EQ((*outage)["refused"], 1);
  EXPECT_EQ((*outage)["error"], "commit: database or disk is full");
}

TEST(AttackAudit, WithTheDatabaseDeletedNothingIsApproved) {
  test::TempDir work;
  const fs::path data = work.path() / "data";
  Service service(work, data);
  ASSERT_GT(service.port(), 0) << service.Log();
  Client browser(service.port());
  const test::ClientKey key;
  Opened o = Open(browser, key);
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(data / (std::string("tamrix-service.db") + suffix));

  HeldWait wait(service.port(), o.id, 3);
  Answer refused = Approve(browser, o);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(Ready(wait.Get())) << wait.Get().body;
  Answer page = browser.Call("GET", o.link);
  EXPECT_NE(page.body.find("cannot record decisions now"), std::string::npos);
  EXPECT_NE(service.Log().find("was deleted or replaced"), std::string::npos) << service.Log();
}

// The bytes that must never reach a log or a terminal raw: C0 controls but the line feed,
// DEL, C1 controls (U+0080-U+009F in UTF-8), and the bidi embeddings, overrides and
// isolates.
std::vector<std::string> RawControls(std::string_view text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
        (c == 0xE2 && next == 0x80 && third >= 0xAA && third <= 0xAE) ||
        (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9))
      found.push_back(test::Visible(text.substr(i > 20 ? i - 20 : 0, 40)));
  }
  return found;
}

TEST(AttackAudit, OutsideTextLeavesNoRawControlInTheLogOrTheAudit) {
  test::TempDir work;
  const fs::path data = work.path() / "data";
  {
    // An approver with a passkey, stored as an enrollment leaves it; the test never signs:
    // what it sends fails before any signature is checked.
    Result<std::unique_ptr<service::Store>> store = service::Store::Open(data);
    ASSERT_TRUE(store) << store.error().message();
    const auto now = std::chrono::system_clock::now();
    Result<service::Invitation> inv = (*store)->CreateEnrollment("alice", true, {}, now);
    ASSERT_TRUE(inv) << inv.error().message();
    service::StoredCredential credential;
    credential.id = "cred-attack";
    credential.public_key = "not checked";
    credential.algorithm = service::kCoseEs256;
    ASSERT_TRUE((*store)->CompleteEnrollment(inv->token, credential, now));
  }
  Service service(work, data);
  ASSERT_GT(service.port(), 0) << service.Log();
  Client browser(service.port());
  const test::ClientKey key;

  const std::string forged = "\n\x1b[2J2024-05-01T12:00:00.000Z info request 0 approved\x1b[0m";
  const std::string bidi =
      "\xC2\x9B"
      "31m\xE2\x80\xAE"
      "exe.txt\xE2\x81\xA6";
  // A create with C1 and bidi characters in its format and user agent, and one naming an
  // unknown bundle with a line feed and escapes.
  Opened o = Open(browser, key, {{"format", "sh" + bidi + forged}});
  ASSERT_FALSE(o.id.empty());
  Answer unknown =
      browser.Call("POST", "/api/v1/requests",
                   json{{"client_pubkey", key.Base64()}, {"bundle_id", bidi + forged}}.dump(),
                   {"User-Agent: agent" + bidi});
  EXPECT_EQ(unknown.status, 404);

  // Passkey answers whose client data carries the forgery in its type, then in its origin.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.page, m, std::regex(R"re(data-challenge="([^"]+)")re")))
      << o.page;
  std::string challenge = m[1];
  const std::string origin = "http://localhost:" + std::to_string(service.port());
  for (const json& client_data :
       {json{{"type", "webauthn.get" + forged + bidi}, {"origin", origin}},
        json{{"type", "webauthn.get"}, {"origin", origin + forged + bidi}}}) {
    json cd = client_data;
    cd["challenge"] = challenge;
    Answer a =
        browser.Call("POST", o.link + "/passkey",
                     json{{"csrf", o.csrf},
                          {"id", crypto::Base64UrlEncode("cred-attack")},
                          {"clientDataJSON", crypto::Base64UrlEncode(cd.dump())},
                          {"authenticatorData", crypto::Base64UrlEncode(std::string(37, '\0'))},
                          {"signature", crypto::Base64UrlEncode("sig")}}
                         .dump(),
                     {"Cookie: " + o.cookie, "Content-Type: application/json"});
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_NE(a.body.find("did not check out"), std::string::npos) << a.body;
    challenge = json::parse(a.body, nullptr, false).value("challenge", "");
  }
  ASSERT_EQ(service.Stop(), 0);

  const std::string log = service.Log();
  EXPECT_EQ(RawControls(log), std::vector<std::string>());
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_TRUE(std::regex_match(
        log.substr(start, nl - start),
        std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (info|warning|error) .*")))
        << log.substr(start, nl - start);
  EXPECT_NE(log.find("passkey did not verify (type"), std::string::npos) << log;
  // Escaped, not dropped: by the log's escaping, or by the passkey check's own quoting.
  EXPECT_TRUE(log.find("\\u001b[2J2024-05-01T12") != std::string::npos ||
              log.find("\\x1b[2J2024-05-01T12") != std::string::npos)
      << log;

  const std::string audit_json = Audit(data, true), audit_table = Audit(data, false);
  EXPECT_EQ(RawControls(audit_json), std::vector<std::string>());
  EXPECT_EQ(RawControls(audit_table), std::vector<std::string>());
  // The text is there, escaped, not dropped.
  size_t refusals = 0;
  for (const json& row : AuditRows(data)) {
    if (row["detail"].value("reason", "") == "passkey did not verify") {
      ++refusals;
      EXPECT_NE(row["detail"].value("what", "").find("\\u000a\\u001b[2J"), std::string::npos)
          << row;
    }
    if (row.value("event", "") == "opened") {
      EXPECT_NE(row["detail"].value("format_sent", "").find("\\u009b31m\\u202e"), std::string::npos)
          << row;
    }
  }
  EXPECT_EQ(refusals, 2u);
}

}  // namespace
}  // namespace tamrix
