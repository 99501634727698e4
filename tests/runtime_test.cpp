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
