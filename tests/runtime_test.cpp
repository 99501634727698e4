// tamrix-service run as a service manager runs it: the real binary on 127.0.0.1, reloaded with
// SIGHUP while calls are held, its certificate renewed with openssl, its readiness read from a
// datagram socket the test binds, its listening socket passed by systemd-socket-activate, and
// its log in each of its formats.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/protocol.hpp"
#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
namespace protocol = api::protocol;

// Generous: CI is a loaded two-core box.
constexpr seconds kDeadline{60};

using Answer = test::CurlAnswer;
using test::Curl;
using test::Process;
using test::ServiceProcess;

// Both streams in one log, as a service manager's journal takes them.
const test::ProcessOptions kOneLog{.one_log = true};

// Opens a request and returns its id; "" (with a failure) when refused.
std::string Create(const std::string& base, const test::ClientKey& key,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = extra;
  const std::string body = json{{protocol::kClientPubkey, key.Base64()}}.dump();
  args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body,
                           base + std::string(protocol::kRequestsPath)});
  const Answer a = Curl(args);
  EXPECT_EQ(a.status, 201) << a.body << a.err;
  return json::parse(a.body, nullptr, false).value(protocol::kId, "");
}

Answer Wait(const std::string& base, const std::string& id, int hold,
            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = extra;
  args.push_back(base + std::string(protocol::kRequestsPath) + "/" + id +
                 std::string(protocol::kWaitSuffix) + "?" + std::string(protocol::kIntervalParam) +
                 "=" + std::to_string(hold));
  return Curl(args);
}

// What an automatically approved request of the default bundle delivers: the opened box.
std::string Delivered(const std::string& base) {
  const test::ClientKey key;
  const std::string id = Create(base, key);
  if (id.empty()) return "(not created)";
  const Answer a = Wait(base, id, 0);
  const json box = json::parse(a.body, nullptr, false);
  if (box.value(protocol::kStatus, "") != protocol::kReady) return "(not ready: " + a.body + ")";
  return key.Open(box.value(protocol::kCiphertextBase64, ""));
}

// The audit's "reloaded" rows, oldest first.
std::vector<json> ReloadRows(const fs::path& data) {
  std::vector<json> rows;
  for (const json& row : test::AuditRows(data, {"--limit", "1000"}))
    if (row.is_object() && row.value("event", "") == "reloaded") rows.push_back(row);
  return rows;
}

// A fresh free port on 127.0.0.1 (closed again: a program binds it next).
int FreePort() {
  int port = 0;
  const int fd = test::ListenOnLoopback(&port);
  close(fd);
  return port;
}

// A self-signed certificate for 127.0.0.1 with this serial and lifetime, written to
// cert.pem and key.pem in `dir` (over what was there).
void MakeCertificate(const fs::path& dir, const std::string& serial, int days) {
  ASSERT_EQ(test::MakeSelfSignedCertificate(dir, serial, days), "");
}

// The serial of the certificate a new handshake with 127.0.0.1:port presents, as openssl
// prints it ("1001"); empty when the handshake failed.
std::string PresentedSerial(int port) {
  test::RunOptions o;
  const test::RunResult hello =
      test::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                 "-servername", "127.0.0.1"},
                o);
  const size_t begin = hello.out.find("-----BEGIN CERTIFICATE-----");
  const size_t end = hello.out.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return "";
  o.input = hello.out.substr(begin, end + 25 - begin) + "\n";
  const test::RunResult x = test::Run({"openssl", "x509", "-noout", "-serial"}, o);
  const std::string out = x.out.substr(0, x.out.find('\n'));
  return out.rfind("serial=", 0) == 0 ? out.substr(7) : "";
}

// A datagram socket the test binds, standing for the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Messages until one contains `want`; all of them read so far, or what came with "(none)"
  // appended when none did within the deadline.
  std::string Until(const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    std::string all;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string message(buf, static_cast<size_t>(n));
      all += message + "\n--\n";
      if (message.find(want) != std::string::npos) return all;
    }
    return all + "(none)";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A service over a bundle directory in a fresh work directory.
struct Workspace {
  test::TempDir work;
  fs::path bundles = work.path() / "bundles";
  fs::path data = work.path() / "data";
  Workspace() {
    fs::create_directory(bundles);
    fs::permissions(bundles, fs::perms::owner_all, fs::perm_options::replace);
  }
  void Bundle(const std::string& name, const std::string& content) const {
    const fs::path p = bundles / name;
    const fs::path tmp = bundles / (".new-" + name);
    work.Write("bundles/.new-" + name, content);
    chmod(tmp.c_str(), 0600);
    fs::rename(tmp, p);
  }
  // The service's arguments after its program name.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"--listen", "127.0.0.1:0", "--data", data.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(bundles.string());
    return argv;
  }
};

// Starts a service with --auto-approve over app.env = TOKEN=one; then for each step writes the
// file, sends SIGHUP and checks what the reload logged, what the next create delivers and
// the audit row of each reload.
struct ReloadStep {
  std::string file;
  std::string content;
  std::string delivered;  // the value the next create delivers
  std::string log;        // a line the reload logs
  std::string result;     // the audit row's result
};

void RunReloadSteps(const Workspace& s, const std::vector<ReloadStep>& steps) {
  ServiceProcess service(s.Args({"--auto-approve"}), s.work.path() / "service", kOneLog);
  const int port = service.WaitListening();
  ASSERT_NE(port, 0) << service.Log();
  const std::string base = service.url();
  EXPECT_NE(Delivered(base).find("one"), std::string::npos);
  size_t reloads = 0;
  for (const ReloadStep& step : steps) {
    SCOPED_TRACE(step.content);
    s.Bundle(step.file, step.content);
    service.Signal(SIGHUP);
    ++reloads;
    ASSERT_TRUE(service.WaitFor("(reloaded)(,|\n)", test::kProcessDeadline, reloads))
        << service.Log();
    EXPECT_NE(service.Log().find(step.log), std::string::npos) << service.Log();
    EXPECT_NE(Delivered(base).find(step.delivered), std::string::npos) << service.Log();
  }
  ASSERT_TRUE(service.Running()) << "SIGHUP ended the service:\n" << service.Log();
  EXPECT_EQ(service.Stop(), 0) << service.Log();
  const std::vector<json> rows = ReloadRows(s.data);
  ASSERT_EQ(rows.size(), steps.size());
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i]["detail"].value("result", ""), steps[i].result) << rows[i];
}

TEST(Reload, ABrokenBundleFileKeepsTheBundlesAsTheyWereAndIsNamed) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  RunReloadSteps(
      s, {
             {"app.env", "TOKEN=\"unterminated\n", "one",
              "reload failed in part: bundles kept as they were: " +
                  (s.bundles / "app.env").string() + ": line 1: missing closing double quote",
              "failed"},
             // Put right again: nothing kept any more.
             {"app.env", "TOKEN=one\n", "one", "info reloaded\n", "ok"},
             // An encrypted file the service cannot open: it was given no identity.
             {"other.env.age", "age-encryption.org/v1\ngarbage\n", "one",
              "reload failed in part: bundles kept as they were: " +
                  (s.bundles / "other.env.age").string() + ": encrypted with age",
              "failed"},
         });
}

// New creates get the new values; a request opened before the reload keeps its own.
TEST(Reload, AChangedBundleIsServedToTheNextCreate) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  RunReloadSteps(s, {
                        {"app.env", "TOKEN=two\n", "two", "info reloaded\n", "ok"},
                        {"app.env", "TOKEN=\"unterminated\n", "two", "kept as they were", "failed"},
                        {"app.env", "TOKEN=three\n", "three", "info reloaded\n", "ok"},
                    });
}

TEST(Reload, AHeldWaitOutlivesTheReloadAndTheServiceTellsItsManager) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  NotifySocket manager(s.work.path() / "notify");
  ASSERT_TRUE(manager.bound());
  ServiceProcess service(
      s.Args(), s.work.path() / "service",
      {.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}}, .one_log = true});
  const int port = service.WaitListening();
  ASSERT_NE(port, 0) << service.Log();
  EXPECT_NE(manager.Until("READY=1").find("READY=1\nSTATUS=serving"), std::string::npos);
  EXPECT_NE(manager.Until("WATCHDOG=1").find("WATCHDOG=1"), std::string::npos);
  const std::string base = service.url();

  const test::ClientKey key;
  const std::string id = Create(base, key);
  ASSERT_FALSE(id.empty());
  // Held for up to 30 s: only the stop below answers it.
  std::future<Answer> held = std::async(std::launch::async, [&] { return Wait(base, id, 30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // likely parked by now

  service.Signal(SIGHUP);
  const std::string reload = manager.Until("READY=1");
  EXPECT_TRUE(std::regex_search(reload, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+")))
      << reload;
  EXPECT_NE(reload.find("READY=1"), std::string::npos) << reload;
  ASSERT_TRUE(service.WaitFor("reloaded")) << service.Log();
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the reload answered or dropped the held wait";

  service.Signal(SIGTERM);
  EXPECT_NE(manager.Until("STOPPING=1").find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(service.Stop(), 0) << service.Log();
  const Answer answer = held.get();
  EXPECT_EQ(answer.status, 200) << answer.err;
  EXPECT_EQ(json::parse(answer.body, nullptr, false).value(protocol::kStatus, ""),
            protocol::kPending)
      << answer.body;
}

TEST(Reload, ARenewedCertificateGoesToNewHandshakesWhileAnOpenConnectionKeepsItsOwn) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  TAMRIX_REQUIRE_PROGRAM("openssl");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  const fs::path tls = s.work.path() / "tls";
  fs::create_directory(tls);
  MakeCertificate(tls, "0x1001", 30);
  ServiceProcess service(
      s.Args({"--tls-cert", (tls / "cert.pem").string(), "--tls-key", (tls / "key.pem").string()}),
      s.work.path() / "service", kOneLog);
  const int port = service.WaitListening();
  ASSERT_NE(port, 0) << service.Log();
  EXPECT_EQ(service.Log().find("warning: the TLS certificate"), std::string::npos) << service.Log();
  const std::string base = service.url();
  EXPECT_EQ(PresentedSerial(port), "1001");

  const test::ClientKey key;
  const std::vector<std::string> trust = {"--cacert", (tls / "cert.pem").string()};
  const std::string id = Create(base, key, trust);
  ASSERT_FALSE(id.empty());
  // A connection made with the old certificate, held through the reload.
  std::future<Answer> held =
      std::async(std::launch::async, [&, trust] { return Wait(base, id, 30, trust); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // likely parked by now

  // Renewed, for five days only: the reload warns about its end.
  MakeCertificate(tls, "0x2002", 5);
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitFor("reloaded")) << service.Log();
  EXPECT_NE(service.Log().find("warning: the TLS certificate expires on"), std::string::npos)
      << service.Log();
  EXPECT_EQ(PresentedSerial(port), "2002");

  // A broken certificate keeps the renewed one.
  s.work.Write("tls/cert.pem", "not a certificate\n");
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitFor("(reloaded)(,|\n)", test::kProcessDeadline, 2)) << service.Log();
  EXPECT_NE(service.Log().find("reload failed in part: TLS certificate kept as it was: " +
                               (tls / "cert.pem").string()),
            std::string::npos)
      << service.Log();
  EXPECT_EQ(PresentedSerial(port), "2002");

  EXPECT_EQ(service.Stop(), 0) << service.Log();
  const Answer answer = held.get();
  EXPECT_EQ(answer.status, 200) << answer.err;
  EXPECT_EQ(json::parse(answer.body, nullptr, false).value(protocol::kStatus, ""),
            protocol::kPending)
      << answer.body;
}

// The configuration file edited between reloads: what the next calls are told and allowed,
// the keys that need a restart named, a broken file keeping the settings in place, and a flag
// given on the command line winning over the file every time.
TEST(Reload, TheConfigurationFilesReloadableKeysReachTheNextCalls) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  const fs::path config = s.work.Write("config.toml", "interval = 5\n");
  ServiceProcess service(s.Args({"--config", config.string(), "--expires", "120"}),
                         s.work.path() / "service", kOneLog);
  ASSERT_NE(service.WaitListening(), 0) << service.Log();
  const std::string base = service.url();
  const std::string file = config.string();
  struct Step {
    std::string file;
    int64_t interval;    // told to the next create
    int creates;         // that one fresh client address may open (of 3 tried)
    std::string log;     // a line the reload logs
    std::string result;  // the audit row's result
  } steps[] = {
      {"interval = 2\nexpires = 900\nmax_open_per_client = 1\n", 2, 1,
       "reload: max_open_per_client = 1 from now on", "ok"},
      {"interval = 3\nmax_open_per_client = \"many\"\n", 2, 1,
       "reload failed in part: settings kept as they were: " + file +
           ":2: max_open_per_client wants an integer, not a string",
       "failed"},
      {"interval = 3\nmax_open_per_client = 0\n", 2, 1,
       "reload failed in part: settings kept as they were: " + file +
           ":2: max_open_per_client wants a count from 1 to 1000000, not \"0\"",
       "failed"},
      // Back to the default limit; the retention is the store's, read at start only.
      {"interval = 4\naudit_retention_days = 30\n", 4, 3,
       "warning warning: reload: audit_retention_days = 30 takes effect only when the service "
       "is restarted",
       "ok"},
  };
  int reloads = 0, client = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.file);
    s.work.Write("config.toml", step.file);
    service.Signal(SIGHUP);
    ASSERT_TRUE(service.WaitFor("(reloaded)(,|\n)", test::kProcessDeadline, ++reloads))
        << service.Log();
    EXPECT_NE(service.Log().find(step.log), std::string::npos) << service.Log();
    const std::vector<std::string> from = {"--interface", "127.0.0." + std::to_string(++client)};
    int created = 0;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> args = from;
      const std::string body = json{{protocol::kClientPubkey, test::ClientKey().Base64()}}.dump();
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body,
                               base + std::string(protocol::kRequestsPath)});
      const Answer a = Curl(args);
      if (a.status != 201) {
        EXPECT_EQ(a.status, 429) << a.body << a.err;
        break;
      }
      ++created;
      const json answer = json::parse(a.body, nullptr, false);
      EXPECT_EQ(answer.value(protocol::kInterval, int64_t{0}), step.interval) << a.body;
      EXPECT_EQ(answer.value(protocol::kExpiresIn, int64_t{0}), 120) << "the flag lost: " << a.body;
    }
    EXPECT_EQ(created, step.creates);
  }
  ASSERT_TRUE(service.Running()) << service.Log();
  EXPECT_EQ(service.Stop(), 0) << service.Log();
  const std::vector<json> rows = ReloadRows(s.data);
  ASSERT_EQ(rows.size(), std::size(steps));
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i]["detail"].value("result", ""), steps[i].result) << rows[i];
  EXPECT_EQ(rows[0]["detail"]["changed"], json({"interval = 2", "max_open_per_client = 1"}))
      << rows[0];
  EXPECT_EQ(rows[3]["detail"]["need_restart"], json({"audit_retention_days = 30"})) << rows[3];
}

// One transfer of a curl batch: its options as in a curl config file ("url", "data-binary",
// "header", ...). Its status line and body land in files of the batch's directory.
using Transfer = std::vector<std::pair<std::string, std::string>>;

std::string CurlConfigQuoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The argv of one curl process making every transfer at once, each on its own connection;
// the config file is written to `dir`.
std::vector<std::string> CurlBatchArgv(const fs::path& dir, const std::vector<Transfer>& all) {
  std::string config;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) config += "next\n";
    for (const auto& [name, value] : all[i])
      config += name + " = " + CurlConfigQuoted(value) + "\n";
    config += "output = " + CurlConfigQuoted((dir / ("body." + std::to_string(i))).string()) + "\n";
    config +=
        "dump-header = " + CurlConfigQuoted((dir / ("head." + std::to_string(i))).string()) + "\n";
    config += "max-time = 120\n";
  }
  const fs::path file = dir / "batch.curlrc";
  FILE* f = fopen(file.c_str(), "w");
  fwrite(config.data(), 1, config.size(), f);
  fclose(f);
  return {"curl", "-sS",        "--parallel", "--parallel-max", std::to_string(all.size()),
          "-K",   file.string()};
}

// One transfer's answer: its last status (0: no answer), body and header block, and curl's
// standard error for the whole batch.
struct BatchAnswer {
  int status = 0;
  std::string body;
  std::string head;
  std::string err;
};

// What the batch in `dir` got: each transfer's last status (0: no answer) and body.
std::vector<BatchAnswer> CurlBatchAnswers(const fs::path& dir, size_t count) {
  std::vector<BatchAnswer> out(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string head = test::ReadFile(dir / ("head." + std::to_string(i)));
    const size_t last = head.rfind("HTTP/");
    if (last != std::string::npos && head.size() > last + 12)
      out[i].status = std::atoi(head.c_str() + head.find(' ', last) + 1);
    out[i].body = test::ReadFile(dir / ("body." + std::to_string(i)));
    out[i].head = head;
  }
  return out;
}

std::vector<BatchAnswer> CurlBatch(const fs::path& dir, const std::vector<Transfer>& all) {
  fs::create_directories(dir);
  test::RunOptions o;
  o.timeout = std::chrono::seconds(180);
  const test::RunResult r = test::Run(CurlBatchArgv(dir, all), o);
  std::vector<BatchAnswer> out = CurlBatchAnswers(dir, all.size());
  for (BatchAnswer& a : out) a.err = r.err;
  return out;
}

using test::HeldWaits;

// A hundred terminals' wait calls (one curl process, a connection each, from five networks)
// held across a reload that changes the bundle and the certificate; then each request is
// approved through its page: every wait call is answered, none dropped, each with the new value,
// and a new handshake presents the new certificate.
TEST(Reload, AHundredHeldWaitsSurviveANewBundleAndCertificateAndGetTheNewValue) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  TAMRIX_REQUIRE_PROGRAM("openssl");
  constexpr size_t kTerminals = 100;
  Workspace s;
  s.Bundle("app.env", "TOKEN=old-value\n");
  const fs::path tls = s.work.path() / "tls";
  fs::create_directory(tls);
  MakeCertificate(tls, "0x1001", 30);
  const fs::path old_cert = s.work.path() / "old-cert.pem";
  fs::copy_file(tls / "cert.pem", old_cert);
  ServiceProcess service(s.Args({"--tls-cert", (tls / "cert.pem").string(), "--tls-key",
                                 (tls / "key.pem").string(), "--metrics-listen", "127.0.0.1:0"}),
                         s.work.path() / "service", kOneLog);
  const int port = service.WaitListening();
  ASSERT_NE(port, 0) << service.Log();
  const int metrics = service.WaitMetrics();
  ASSERT_NE(metrics, 0) << service.Log();
  const std::string base = service.url();
  auto from = [](size_t i) {
    return "127.0." + std::to_string(1 + i / 20) + "." + std::to_string(1 + i % 20);
  };

  std::vector<test::ClientKey> keys(kTerminals);
  std::vector<Transfer> creates;
  for (size_t i = 0; i < kTerminals; ++i)
    creates.push_back({{"url", base + std::string(protocol::kRequestsPath)},
                       {"cacert", old_cert.string()},
                       {"interface", from(i)},
                       {"header", "Content-Type: application/json"},
                       {"data-binary", json{{protocol::kClientPubkey, keys[i].Base64()}}.dump()}});
  const std::vector<BatchAnswer> created = CurlBatch(s.work.path() / "creates", creates);
  std::vector<std::string> ids, links;
  for (const BatchAnswer& a : created) {
    ASSERT_EQ(a.status, 201) << a.head << a.body;
    const json answer = json::parse(a.body, nullptr, false);
    ids.push_back(answer.value(protocol::kId, ""));
    links.push_back(base + answer.value(protocol::kVerificationUriComplete, ""));
  }

  // The terminals wait, each on a connection made with the old certificate.
  std::vector<Transfer> waits;
  for (size_t i = 0; i < kTerminals; ++i)
    waits.push_back({{"url", base + std::string(protocol::kRequestsPath) + "/" + ids[i] +
                                 std::string(protocol::kWaitSuffix) + "?" +
                                 std::string(protocol::kIntervalParam) + "=30"},
                     {"cacert", old_cert.string()},
                     {"interface", from(i)}});
  const fs::path waits_dir = s.work.path() / "waits";
  fs::create_directories(waits_dir);
  Process waiting(CurlBatchArgv(waits_dir, waits), s.work.path() / "waits", kOneLog);
  bool parked = false;
  for (int i = 0; i < 600 && !parked; ++i) {
    parked = HeldWaits(metrics) == static_cast<int>(kTerminals);
    if (!parked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(parked) << HeldWaits(metrics) << service.Log() << waiting.Log();

  s.Bundle("app.env", "TOKEN=new-value\n");
  MakeCertificate(tls, "0x2002", 30);
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitFor("(reloaded)(,|\n)")) << service.Log();
  EXPECT_EQ(PresentedSerial(port), "2002");
  EXPECT_EQ(HeldWaits(metrics), static_cast<int>(kTerminals))
      << "the reload answered or dropped held waits";

  // Approved as browsers do: the page (its form token and cookie), then the form, over new
  // connections that get the new certificate.
  const std::string new_cert = (tls / "cert.pem").string();
  std::vector<Transfer> pages;
  for (size_t i = 0; i < kTerminals; ++i)
    pages.push_back({{"url", links[i]}, {"cacert", new_cert}});
  const std::vector<BatchAnswer> shown = CurlBatch(s.work.path() / "pages", pages);
  std::vector<Transfer> decisions;
  for (size_t i = 0; i < kTerminals; ++i) {
    ASSERT_EQ(shown[i].status, 200) << shown[i].head << shown[i].err;
    std::smatch csrf, cookie;
    ASSERT_TRUE(
        std::regex_search(shown[i].body, csrf, std::regex("name=\"csrf\" value=\"([^\"]+)\"")));
    ASSERT_TRUE(
        std::regex_search(shown[i].head, cookie, std::regex("[Ss]et-[Cc]ookie: *([^;\r]+)")));
    const std::string link = links[i];
    decisions.push_back({{"url", link.substr(0, link.find('?'))},
                         {"cacert", new_cert},
                         {"header", "Cookie: " + cookie[1].str()},
                         {"header", "Content-Type: application/x-www-form-urlencoded"},
                         {"data-binary", "secret=" + link.substr(link.find("secret=") + 7) +
                                             "&csrf=" + csrf[1].str() + "&decision=approve"}});
  }
  for (const BatchAnswer& a : CurlBatch(s.work.path() / "decisions", decisions))
    EXPECT_EQ(a.status, 200) << a.head << a.body;

  // Every held wait is answered with the box (a wait answered "pending" first would mean the
  // hold ran out before the approvals: asked once more).
  ASSERT_TRUE(waiting.Wait(std::chrono::seconds(150))) << waiting.Log();
  std::vector<BatchAnswer> answers = CurlBatchAnswers(waits_dir, kTerminals);
  std::vector<Transfer> again;
  std::vector<size_t> again_index;
  for (size_t i = 0; i < kTerminals; ++i) {
    ASSERT_EQ(answers[i].status, 200)
        << "dropped: " << i << " " << answers[i].head << waiting.Log();
    if (json::parse(answers[i].body, nullptr, false).value(protocol::kStatus, "") ==
        protocol::kPending) {
      again.push_back(waits[i]);
      again[again.size() - 1][1].second = new_cert;
      again_index.push_back(i);
    }
  }
  if (!again.empty()) {
    const std::vector<BatchAnswer> late = CurlBatch(s.work.path() / "again", again);
    for (size_t j = 0; j < again.size(); ++j) answers[again_index[j]] = late[j];
  }
  for (size_t i = 0; i < kTerminals; ++i) {
    const json box = json::parse(answers[i].body, nullptr, false);
    ASSERT_EQ(box.value(protocol::kStatus, ""), protocol::kReady) << answers[i].body;
    EXPECT_NE(keys[i].Open(box.value(protocol::kCiphertextBase64, "")).find("new-value"),
              std::string::npos);
  }
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

TEST(SocketActivation, ServesOnThePassedSocketAndAnswersTheConnectionThatStartedIt) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  TAMRIX_REQUIRE_PROGRAM("systemd-socket-activate");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  const int port = FreePort();
  std::vector<std::string> argv = {"systemd-socket-activate", "-l",
                                   "127.0.0.1:" + std::to_string(port),
                                   test::ServiceBinary().string()};
  // --listen names another port: the passed socket wins over it.
  for (const std::string& a : s.Args({"--auto-approve"})) argv.push_back(a);
  Process activator(argv, s.work.path() / "activator", kOneLog);
  ASSERT_TRUE(activator.WaitFor("Listening on 127\\.0\\.0\\.1:" + std::to_string(port)))
      << activator.Log();
  // The service starts only now, for this call, which waits in the socket's queue meanwhile.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(Delivered(base).find("one"), std::string::npos) << activator.Log();
  EXPECT_TRUE(
      activator.WaitFor("listening on 1 socket\\(s\\) passed by the service manager, "
                        "the first on port " +
                        std::to_string(port)))
      << activator.Log();
  EXPECT_EQ(activator.Stop(), 0) << activator.Log();
}

// A restart under socket activation: systemd-socket-activate opens two sockets and hands them
// to a shell that keeps them while it runs the service twice, as the service manager keeps a
// socket unit's. A client that connects while the service is down waits in the queue and is
// answered by the next run; both sockets are served by each run.
TEST(SocketActivation, AClientConnectingDuringARestartIsAnsweredOnEitherSocket) {
  TAMRIX_REQUIRE_PROGRAM("curl");
  TAMRIX_REQUIRE_PROGRAM("systemd-socket-activate");
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  const fs::path dir = s.work.path();
  const fs::path manager = s.work.Write(
      "manager.sh",
      "dir=$1; shift\n"
      "run() { sh -c 'echo $$ > \"$0/service.pid\"; export LISTEN_PID=$$; exec \"$@\"' \"$dir\" "
      "\"$@\"; }\n"
      "run \"$@\"\n"
      "n=0\n"
      "while [ ! -e \"$dir/restart\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
      "run \"$@\"\n");
  const int ports[] = {FreePort(), FreePort()};
  std::vector<std::string> argv = {"systemd-socket-activate",
                                   "-l",
                                   "127.0.0.1:" + std::to_string(ports[0]),
                                   "-l",
                                   "127.0.0.1:" + std::to_string(ports[1]),
                                   "sh",
                                   manager.string(),
                                   dir.string()};
  argv.push_back(test::ServiceBinary().string());
  for (const std::string& a : s.Args({"--auto-approve"})) argv.push_back(a);
  Process activator(argv, dir / "activator", kOneLog);
  // Whatever happens below, no run outlives the test.
  struct KillRun {
    fs::path pid;
    ~KillRun() {
      const std::string text = test::ReadFile(pid);
      if (!text.empty()) kill(std::stoi(text), SIGKILL);
    }
  } kill_run{dir / "service.pid"};
  ASSERT_TRUE(activator.WaitFor("Listening on 127\\.0\\.0\\.1:" + std::to_string(ports[1])))
      << activator.Log();
  const std::string bases[] = {"http://127.0.0.1:" + std::to_string(ports[0]),
                               "http://127.0.0.1:" + std::to_string(ports[1])};
  for (const std::string& base : bases)
    EXPECT_NE(Delivered(base).find("one"), std::string::npos) << base << activator.Log();
  ASSERT_TRUE(activator.WaitFor("listening on 2 socket\\(s\\) passed by the service manager"))
      << activator.Log();

  const pid_t first = std::stoi(test::ReadFile(dir / "service.pid"));
  kill(first, SIGTERM);
  bool gone = false;
  for (int i = 0; i < 600 && !(gone = kill(first, 0) != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(gone) << activator.Log();
  // Down now, between the runs: the connection is taken into the socket's queue all the same.
  test::RawConnection during(ports[1]);
  ASSERT_TRUE(during.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ports[1]) +
                          "\r\nConnection: close\r\n\r\n"));
  s.work.Write("restart", "");
  ASSERT_TRUE(activator.WaitFor("listening on 2 socket\\(s\\) passed by the service manager",
                                test::kProcessDeadline, 2))
      << activator.Log();
  const std::string answer = during.ReadToEnd(std::chrono::seconds(60));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << activator.Log();
  EXPECT_NE(Delivered(bases[0]).find("one"), std::string::npos) << activator.Log();

  const pid_t second = std::stoi(test::ReadFile(dir / "service.pid"));
  EXPECT_NE(second, first);
  kill(second, SIGTERM);
  EXPECT_EQ(activator.Wait(test::kProcessDeadline), 0) << activator.Log();
}

TEST(Log, EveryLineHasItsTimeAndLevelOrTheJournalsPrefixOrIsJson) {
  Workspace s;
  s.Bundle("app.env", "TOKEN=one\n");
  const fs::path log = s.work.path() / "service.log";
  // The journal is recognised by the device and inode of standard error: the log file's own.
  s.work.Write("service.log", "");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    std::regex line;
  } cases[] = {
      {"text",
       {},
       {},
       std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (info|warning|error) .+")},
      {"journal", {}, {{"JOURNAL_STREAM", journal}}, std::regex("<[346]>[^<].*")},
      {"json", {"--log-format", "json"}, {{"JOURNAL_STREAM", journal}}, std::regex("\\{.*\\}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = c.flags;
    flags.push_back("--auto-approve");  // a warning among the lines
    // Written over in place, so that the inode stays the one named above.
    ServiceProcess service(s.Args(flags), s.work.path() / "service",
                           {.env = c.env, .one_log = true});
    ASSERT_TRUE(service.WaitFor("listening on")) << service.Log();
    EXPECT_EQ(service.Stop(), 0) << service.Log();
    const std::string text = service.Log();
    size_t start = 0, lines = 0;
    bool warning = false;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      ++lines;
      EXPECT_TRUE(std::regex_match(line, c.line)) << line;
      if (c.name == "json") {
        const json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        EXPECT_TRUE(j["time"].is_string() && j["level"].is_string() && j["message"].is_string())
            << line;
        warning = warning || j["level"] == "warning";
      } else {
        warning = warning || line.find(" warning WARNING: --auto-approve") != std::string::npos ||
                  line.rfind("<4>WARNING: --auto-approve", 0) == 0;
      }
    }
    EXPECT_GE(lines, 3u) << text;
    EXPECT_TRUE(warning) << text;
  }
}

}  // namespace
}  // namespace tamrix
