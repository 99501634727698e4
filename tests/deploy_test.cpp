// tamrix-service as it is deployed: the real binary over HTTPS with certificates made here by
// openssl, behind Debian's nginx terminating TLS, and its data directory across runs. The real
// tamrix get is the client where it matters, trusting the test's CA through SSL_CERT_FILE; the
// curl tool makes the other calls, so what is tested is what a client on the wire sees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/protocol.hpp"
#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

extern char** environ;

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
namespace protocol = api::protocol;

// No call a test makes goes through a proxy of the environment.
const std::map<std::string, std::optional<std::string>> kNoProxy = {{"http_proxy", std::nullopt},
                                                                    {"https_proxy", std::nullopt},
                                                                    {"HTTPS_PROXY", std::nullopt},
                                                                    {"ALL_PROXY", std::nullopt},
                                                                    {"all_proxy", std::nullopt}};

using Answer = test::CurlAnswer;
using test::Curl;
using test::Process;
const test::ProcessOptions kOneLog{.one_log = true};

// A client's key pair, as tamrix get makes one.
using Keys = test::ClientKey;

// How the calls reach the service: its base URL and curl's flags for getting there.
struct Reach {
  std::string base;                // "https://approve.test:8443"
  std::vector<std::string> extra;  // --cacert, --resolve
  std::vector<std::string> With(std::vector<std::string> args) const {
    args.insert(args.begin(), extra.begin(), extra.end());
    return args;
  }
};

// The create call; returns the answer's JSON (empty on failure, with a test failure).
json Create(const Reach& to, const Keys& keys) {
  const std::string body = json{{protocol::kClientPubkey, keys.Base64()}}.dump();
  Answer a = Curl(to.With({"-H", "Content-Type: application/json", "-H", "User-Agent: deploy-test",
                           "--data-binary", body, to.base + std::string(protocol::kRequestsPath)}));
  EXPECT_EQ(a.status, 201) << a.body << a.err;
  if (a.status != 201) return json::object();
  return json::parse(a.body, nullptr, false);
}

Answer Wait(const Reach& to, const std::string& id, int hold = 0) {
  return Curl(to.With({to.base + std::string(protocol::kRequestsPath) + "/" + id +
                       std::string(protocol::kWaitSuffix) + "?" +
                       std::string(protocol::kIntervalParam) + "=" + std::to_string(hold)}));
}

// Decides through the approval page as a browser would: fetch it with a cookie jar, take the
// form token, post the decision from the page's origin.
Answer Decide(const Reach& to, const json& created, const std::string& decision,
              const fs::path& jar, const std::string& origin) {
  const std::string link = to.base + created.value(protocol::kVerificationUriComplete, "");
  Answer page = Curl(to.With({"-c", jar.string(), link}));
  EXPECT_EQ(page.status, 200) << page.body << page.err;
  std::smatch m;
  const std::regex csrf_re("name=\"csrf\" value=\"([^\"]+)\"");
  if (!std::regex_search(page.body, m, csrf_re)) {
    ADD_FAILURE() << "no form token on the page:\n" << page.body;
    return {};
  }
  const std::string csrf = m[1].str();
  return Curl(
      to.With({"-b", jar.string(), "-H", "Origin: " + origin, "-H", "User-Agent: deploy-test",
               "--data", "csrf=" + csrf + "&decision=" + decision, link}));
}

// Runs the real tamrix get against `api_base` trusting only `ca` (through SSL_CERT_FILE),
// approves the link it prints through the page reached by `page`, and checks it prints the
// bundle's variable on standard output and exits 0.
void GetApprovedTrustingTheCa(const std::string& api_base, const fs::path& ca, const Reach& page,
                              const std::string& origin, const fs::path& work) {
  const test::ProcessOptions trust{
      .env = {{"SSL_CERT_FILE", ca.string()}, {"SSL_CERT_DIR", std::nullopt}}};
  Process get({test::TamrixBinary().string(), "get", "--api-base", api_base, "--format", "sh"},
              work / "get", trust);
  std::optional<std::string> link = get.WaitFor("(/a/[A-Za-z0-9_-]+)");
  ASSERT_TRUE(link.has_value()) << get.Log();
  json from_get{{protocol::kVerificationUriComplete, *link}};
  EXPECT_EQ(Decide(page, from_get, "approve", work / "get.jar", origin).status, 200);
  EXPECT_EQ(get.Wait(test::kProcessDeadline), 0) << get.Log();
  // The prompt goes to standard output too (neither stream is a terminal): the variables are
  // its last line, and no value reaches standard error.
  const std::string out = get.Out();
  const size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const std::string last_line = out.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_EQ(last_line.rfind("export API_TOKEN=", 0), 0u) << out;
  EXPECT_NE(last_line.find("tok-"), std::string::npos) << out;
  EXPECT_EQ(get.Err().find("tok-"), std::string::npos) << get.Log();
}

// A private CA; a server certificate for localhost, 127.0.0.1 and approve.test signed by it; a
// key that matches nothing; a certificate that ended in 2020. Made once for the suite.
class Deployed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::HaveProgram("openssl") || !test::HaveProgram("curl")) return;
    certs_ = new test::TempDir();
    const fs::path d = certs_->path();
    bool ok = true;
    auto run = [&](std::vector<std::string> argv) {
      test::RunOptions o;
      o.cwd = d;
      test::RunResult r = test::Run(argv, o);
      if (r.status != 0) {
        ADD_FAILURE() << argv[1] << ": " << r.err;
        ok = false;
      }
    };
    const std::vector<std::string> p256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                           "-nodes"};
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), p256.begin(), p256.end());
      head.insert(head.end(), tail.begin(), tail.end());
      run(head);
    };
    req({"openssl", "req", "-x509"},
        {"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Deploy Test CA", "-days", "30"});
    req({"openssl", "req"}, {"-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost"});
    certs_->Write("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:approve.test\n");
    run({"openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "30", "-extfile", "san.ext", "-out", "leaf.pem"});
    run({"openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         "other.key"});
    certs_->Write("index.txt", "");
    certs_->Write("serial", "01\n");
    certs_->Write("ca.cnf",
                  "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
                  "serial = serial\ndefault_md = sha256\npolicy = any\n[any]\n"
                  "commonName = supplied\n");
    run({"openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
         "-in", "leaf.csr", "-out", "expired.pem", "-notext", "-startdate", "20200101000000Z",
         "-enddate", "20200102000000Z"});
    if (!ok) {
      delete certs_;
      certs_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!test::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed: no client for calls";
    if (!certs_) GTEST_SKIP() << "openssl is not installed (or failed): no test certificates";
    bundle_ = work_.Write("team.env", "API_TOKEN=tok-" + std::to_string(getpid()) + "\n");
  }
  static fs::path Cert(const std::string& name) { return certs_->path() / name; }

  // Starts the service with `flags` on `bundles` (the suite's one bundle when none) and waits
  // for its address; fails the test when it never listens.
  std::unique_ptr<test::ServiceProcess> Start(std::vector<std::string> flags, std::string* base,
                                              std::vector<std::string> bundles = {}) {
    std::vector<std::string> argv = {"--listen", "127.0.0.1:0", "--interval", "1"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (bundles.empty()) bundles.push_back(bundle_.string());
    argv.insert(argv.end(), bundles.begin(), bundles.end());
    auto svc = std::make_unique<test::ServiceProcess>(
        argv, work_.path() / ("service" + std::to_string(++runs_)), kOneLog);
    EXPECT_NE(svc->WaitListening(), 0) << "the service did not start:\n" << svc->Log();
    *base = svc->url();
    return svc;
  }

  test::RunResult Audit(const fs::path& data, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"audit", "--data", data.string()});
    return test::RunService(flags);
  }

  static test::TempDir* certs_;
  test::TempDir work_;
  fs::path bundle_;
  int runs_ = 0;
};
test::TempDir* Deployed::certs_ = nullptr;

using test::JsonLines;

TEST_F(Deployed, CreateAndWaitOverHttpsWithThePrivateCaTrusted) {
  std::string base;
  auto svc = Start({"--tls-cert", Cert("leaf.pem").string(), "--tls-key", Cert("leaf.key").string(),
                    "--data", (work_.path() / "data").string()},
                   &base);
  ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
  const Reach to{base, {"--cacert", Cert("ca.pem").string()}};

  // Without the CA, the certificate is not trusted: curl refuses (its exit status 60).
  Answer untrusted = Curl({base + "/"});
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  Keys keys;
  json created = Create(to, keys);
  const std::string id = created.value(protocol::kId, "");
  ASSERT_FALSE(id.empty());
  Answer pending = Wait(to, id);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(json::parse(pending.body, nullptr, false).value(protocol::kStatus, ""),
            protocol::kPending);

  Answer approved = Decide(to, created, "approve", work_.path() / "jar", base);
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_NE(test::ReadFile(work_.path() / "jar").find("tamrix_csrf_"), std::string::npos);
  Answer ready = Wait(to, id, 5);
  ASSERT_EQ(ready.status, 200) << ready.body;
  const json r = json::parse(ready.body, nullptr, false);
  EXPECT_EQ(r.value(protocol::kStatus, ""), protocol::kReady);
  EXPECT_NE(keys.Open(r.value(protocol::kCiphertextBase64, "")).find("tok-"), std::string::npos);

  // The real client: without the CA it refuses the certificate and opens nothing; trusting the
  // CA by SSL_CERT_FILE alone, it is approved.
  test::RunOptions plain;
  plain.env = kNoProxy;
  plain.env["SSL_CERT_FILE"] = std::nullopt;
  plain.env["SSL_CERT_DIR"] = std::nullopt;
  plain.timeout = std::chrono::seconds(90);
  test::RunResult refused =
      test::Run({test::TamrixBinary().string(), "get", "--api-base", base}, plain);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("/approve/"), std::string::npos) << refused.out;
  GetApprovedTrustingTheCa(base, Cert("ca.pem"), to, base, work_.path());
  EXPECT_EQ(svc->Stop(), 0) << svc->Log();
}

TEST_F(Deployed, StartUpRefusalsNameTheirCauseAndServeNothing) {
  const fs::path loose = work_.path() / "loose";
  fs::create_directory(loose);
  chmod(loose.c_str(), 0755);
  const fs::path file = work_.Write("a-file", "not a directory\n");
  const fs::path damaged = work_.path() / "damaged";
  fs::create_directory(damaged);
  chmod(damaged.c_str(), 0700);
  const std::string garbage(8192, 'x');
  work_.Write("damaged/tamrix-service.db", garbage);
  chmod((damaged / "tamrix-service.db").c_str(), 0600);
  const std::string data = (work_.path() / "data").string();
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::vector<std::string> message_holds;
  };
  const Case cases[] = {
      {"a key that does not match",
       {"--tls-cert", Cert("leaf.pem").string(), "--tls-key", Cert("other.key").string()},
       {Cert("other.key").string(), "does not match"}},
      {"an expired certificate",
       {"--tls-cert", Cert("expired.pem").string(), "--tls-key", Cert("leaf.key").string()},
       {Cert("expired.pem").string(), "expired"}},
      {"half a pair", {"--tls-cert", Cert("leaf.pem").string()}, {"--tls-key"}},
      {"plain HTTP on every address",
       {"--listen", "0.0.0.0:0"},
       {"0.0.0.0", "--tls-cert FILE --tls-key FILE", "--insecure-http"}},
      {"a data directory others may read", {"--data", loose.string()}, {loose.string(), "chmod"}},
      {"a data directory that is a file", {"--data", file.string()}, {file.string()}},
      {"a damaged database", {"--data", damaged.string()}, {"damaged or not a database"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    if (std::find(c.flags.begin(), c.flags.end(), "--data") == c.flags.end()) {
      argv.push_back("--data");
      argv.push_back(data);
    }
    argv.push_back(bundle_.string());
    test::RunResult r = test::RunService(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    for (const std::string& part : c.message_holds)
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " not in:\n" << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::ReadFile(file), "not a directory\n");
  EXPECT_EQ(test::ReadFile(damaged / "tamrix-service.db"), garbage);
}

// nginx terminates TLS for approve.test and passes the calls on to the service on loopback.
TEST_F(Deployed, BehindNginxTheGetFlowIsApprovedAndForeignNamesRefused) {
  const fs::path nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) GTEST_SKIP() << "nginx is not installed (Debian's nginx-light)";
  int port = 0;
  const int probe = test::ListenOnLoopback(&port);
  close(probe);
  const std::string public_url = "https://approve.test:" + std::to_string(port);

  std::string service_base;
  const fs::path data = work_.path() / "data";
  auto svc =
      Start({"--insecure-http", "--allow-host", "approve.test", "--public-url", public_url,
             "--data", data.string(), "--trusted-proxy", "127.0.0.1", "--max-open-per-client", "3"},
            &service_base);
  ASSERT_FALSE(service_base.empty());

  const fs::path dir = work_.path() / "nginx";
  fs::create_directories(dir / "logs");
  // Every path nginx writes is inside the test's folder; `user` only matters when run as root.
  const std::string conf = std::string(geteuid() == 0 ? "user root;\n" : "") +
                           "worker_processes 1;\npid " + (dir / "nginx.pid").string() +
                           ";\nerror_log " + (dir / "logs/error.log").string() +
                           " info;\nevents { worker_connections 64; }\nhttp {\n"
                           // The link's token is its path: the log keeps the prefix only.
                           "  map $uri $logged_uri { ~^/a/ /a/...; default $uri; }\n"
                           "  log_format noquery '$remote_addr - $remote_user [$time_local] "
                           "\"$request_method $logged_uri $server_protocol\" $status "
                           "$body_bytes_sent';\n"
                           "  access_log " +
                           (dir / "logs/access.log").string() +
                           " noquery;\n"
                           "  client_body_temp_path " +
                           (dir / "body").string() +
                           ";\n"
                           "  proxy_temp_path " +
                           (dir / "proxy").string() +
                           ";\n"
                           "  fastcgi_temp_path " +
                           (dir / "fastcgi").string() +
                           ";\n"
                           "  uwsgi_temp_path " +
                           (dir / "uwsgi").string() +
                           ";\n"
                           "  scgi_temp_path " +
                           (dir / "scgi").string() +
                           ";\n"
                           "  server {\n"
                           "    listen 127.0.0.1:" +
                           std::to_string(port) +
                           " ssl;\n"
                           "    server_name approve.test;\n"
                           "    ssl_certificate " +
                           Cert("leaf.pem").string() +
                           ";\n"
                           "    ssl_certificate_key " +
                           Cert("leaf.key").string() +
                           ";\n"
                           "    location / {\n"
                           "      proxy_pass " +
                           service_base +
                           ";\n"
                           "      proxy_http_version 1.1;\n"
                           "      proxy_set_header Host $http_host;\n"
                           "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                           "      proxy_read_timeout 60s;\n"
                           "    }\n"
                           "  }\n"
                           "}\n";
  work_.Write("nginx/nginx.conf", conf);
  test::RunResult check =
      test::Run({nginx.string(), "-t", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  if (check.status != 0) GTEST_SKIP() << "nginx cannot run here: " << check.err;
  Process proxy({nginx.string(), "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g",
                 "daemon off;"},
                work_.path() / "nginx", kOneLog);

  // The calls come from 127.0.0.7, which nginx passes on in X-Forwarded-For.
  const Reach to{
      public_url,
      {"--cacert", Cert("ca.pem").string(), "--resolve",
       "approve.test:" + std::to_string(port) + ":127.0.0.1", "--interface", "127.0.0.7"}};
  // nginx has no start-up line: its first answer says it is up.
  Answer up;
  for (int i = 0; i < 600 && up.status == 0; ++i) {
    up = Curl(to.With({public_url + "/"}));
    if (up.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(up.status, 200) << up.err << "\n"
                            << proxy.Log() << test::ReadFile(dir / "logs/error.log");

  Keys keys;
  json created = Create(to, keys);
  const std::string id = created.value(protocol::kId, "");
  ASSERT_FALSE(id.empty());
  // The page's cookie is Secure: browsers reach it by https, though it arrived by http.
  Answer page =
      Curl(to.With({"-i", public_url + created.value(protocol::kVerificationUriComplete, "")}));
  EXPECT_NE(page.body.find("; Secure"), std::string::npos) << page.body.substr(0, 800);
  // It names the client behind the proxy, not the proxy, whatever the client claims itself.
  EXPECT_NE(page.body.find("<dt>Requested from</dt><dd>127.0.0.7</dd>"), std::string::npos)
      << page.body;
  Keys spoofer;
  const std::string spoof_body = json{{protocol::kClientPubkey, spoofer.Base64()}}.dump();
  Answer spoofed = Curl(
      to.With({"-H", "Content-Type: application/json", "-H", "X-Forwarded-For: 203.0.113.66",
               "--data-binary", spoof_body, public_url + std::string(protocol::kRequestsPath)}));
  ASSERT_EQ(spoofed.status, 201) << spoofed.body;
  Answer spoofed_page = Curl(to.With(
      {public_url +
       json::parse(spoofed.body, nullptr, false).value(protocol::kVerificationUriComplete, "")}));
  EXPECT_NE(spoofed_page.body.find("<dd>127.0.0.7</dd>"), std::string::npos) << spoofed_page.body;
  EXPECT_EQ(spoofed_page.body.find("203.0.113.66"), std::string::npos) << spoofed_page.body;

  // The per-client limit of open requests counts each client behind the proxy on its own:
  // 127.0.0.8 fills its 3, and 127.0.0.9 still opens.
  auto create_from = [&](const std::string& source) {
    Keys k;
    return Curl({"--cacert", Cert("ca.pem").string(), "--resolve",
                 "approve.test:" + std::to_string(port) + ":127.0.0.1", "--interface", source, "-H",
                 "Content-Type: application/json", "--data-binary",
                 json{{protocol::kClientPubkey, k.Base64()}}.dump(),
                 public_url + std::string(protocol::kRequestsPath)})
        .status;
  };
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(create_from("127.0.0.8"));
  EXPECT_EQ(statuses, (std::vector<int>{201, 201, 201, 429}));
  EXPECT_EQ(create_from("127.0.0.9"), 201);

  // A page of another site, and the public name over plain http, may not decide.
  const fs::path jar = work_.path() / "jar";
  EXPECT_EQ(Decide(to, created, "approve", jar, "https://evil.example").status, 403);
  EXPECT_EQ(
      Decide(to, created, "approve", jar, "http://approve.test:" + std::to_string(port)).status,
      403);
  Answer approved = Decide(to, created, "approve", jar, public_url);
  EXPECT_EQ(approved.status, 200) << approved.body;
  Answer ready = Wait(to, id, 5);
  ASSERT_EQ(ready.status, 200) << ready.body;
  const json r = json::parse(ready.body, nullptr, false);
  EXPECT_EQ(r.value(protocol::kStatus, ""), protocol::kReady);
  EXPECT_NE(keys.Open(r.value(protocol::kCiphertextBase64, "")).find("tok-"), std::string::npos);

  // The real client through the proxy, by its address (which the certificate also names).
  GetApprovedTrustingTheCa("https://127.0.0.1:" + std::to_string(port), Cert("ca.pem"), to,
                           public_url, work_.path());

  // A name that is not the service's, through the same proxy: refused.
  Answer foreign = Curl(to.With({"-H", "Host: evil.example", public_url + "/"}));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_NE(foreign.body.find("host not allowed"), std::string::npos) << foreign.body;

  // The proxy's log has the pages' prefix but never a link's token.
  const std::string access = test::ReadFile(dir / "logs/access.log");
  const std::string link = created.value(protocol::kVerificationUriComplete, "");
  EXPECT_NE(access.find("GET /a/... "), std::string::npos) << access;
  EXPECT_EQ(access.find(link.substr(3)), std::string::npos) << access;
  // The audit names the client too.
  EXPECT_EQ(svc->Stop(), 0) << svc->Log();
  test::RunResult audit = Audit(data, {"--json"});
  ASSERT_EQ(audit.status, 0) << audit.err;
  bool opened_from_client = false;
  for (const json& e : JsonLines(audit.out))
    opened_from_client =
        opened_from_client || (e.value("event", "") == "opened" && e.value("request", "") == id &&
                               e.value("from", "") == "127.0.0.7");
  EXPECT_TRUE(opened_from_client) << audit.out;
}

// As the packaged unit starts it on a fresh install: a bundles directory with no .env file yet.
// The service runs, says it has nothing to serve and refuses creates as for an unknown bundle;
// a directory or named file that is not there still stops the start.
TEST_F(Deployed, WithNoBundleYetItRunsAndRefusesCreatesAsForAnUnknownBundle) {
  const fs::path dir = work_.path() / "bundles";
  fs::create_directory(dir);
  work_.Write("bundles/README", "no bundle here\n");
  const std::string data = (work_.path() / "data").string();
  std::string base;
  auto svc = Start({"--data", data}, &base, {dir.string() + "/"});
  ASSERT_FALSE(base.empty());
  EXPECT_NE(svc->Log().find("nothing to serve: no .env or .env.age file in " + dir.string() + "/"),
            std::string::npos)
      << svc->Log();
  for (const std::string& bundle : {std::string(), std::string("team")}) {
    SCOPED_TRACE("bundle_id \"" + bundle + "\"");
    json call{{protocol::kClientPubkey, Keys().Base64()}};
    if (!bundle.empty()) call[protocol::kBundleId] = bundle;
    Answer a = Curl({"-H", "Content-Type: application/json", "-H", "User-Agent: deploy-test",
                     "--data-binary", call.dump(), base + std::string(protocol::kRequestsPath)});
    EXPECT_EQ(a.status, 404) << a.body << a.err;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value(protocol::kError, ""),
              "unknown bundle \"" + bundle + "\"")
        << a.body;
  }
  EXPECT_EQ(svc->Stop(), 0) << svc->Log();

  for (const fs::path& missing : {work_.path() / "gone/", work_.path() / "gone.env"}) {
    SCOPED_TRACE(missing.string());
    test::RunResult r = test::RunService(
        {"--listen", "127.0.0.1:0", "--data", data, dir.string(), missing.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(missing.string() + ": no such file or directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  }
}

TEST_F(Deployed, TheAuditOutlivesARestartAndReadsWhileTheServiceRuns) {
  const fs::path data = work_.path() / "data";
  std::string ids[2];
  for (int run = 0; run < 2; ++run) {
    std::string base;
    auto svc = Start({"--data", data.string()}, &base);
    ASSERT_FALSE(base.empty());
    const Reach to{base, {}};
    Keys keys;
    json created = Create(to, keys);
    ids[run] = created.value(protocol::kId, "");
    ASSERT_FALSE(ids[run].empty());
    if (run == 1) {
      // While the service runs: both runs' events, eventually (the writer is a queue).
      bool both = false;
      for (int i = 0; i < 600 && !both; ++i) {
        test::RunResult a = Audit(data, {"--json"});
        ASSERT_EQ(a.status, 0) << a.err;
        both = a.out.find(ids[0]) != std::string::npos && a.out.find(ids[1]) != std::string::npos;
        if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(both) << "the audit lacks a run's request";
    }
    EXPECT_EQ(svc->Stop(), 0) << svc->Log();
  }
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((data / "tamrix-service.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Deployed, TwoHundredConcurrentCallsAreAllRecorded) {
  const fs::path data = work_.path() / "data";
  std::string base;
  auto svc = Start(
      {"--data", data.string(), "--max-open-per-client", "1000", "--max-open-per-network", "1000"},
      &base);
  ASSERT_FALSE(base.empty());
  // One curl with 200 transfers at once, 50 in flight: each a create call.
  Keys keys;
  const std::string body = json{{protocol::kClientPubkey, keys.Base64()}}.dump();
  std::vector<std::string> args = {
      "--parallel", "--parallel-max", "50", "-H", "Content-Type: application/json", "--data-binary",
      body};
  for (int i = 0; i < 200; ++i) args.push_back(base + std::string(protocol::kRequestsPath));
  Answer all = Curl(args);
  // Each transfer writes its JSON answer, then a line with its status.
  const std::string out = all.body + "\n" + std::to_string(all.status);
  size_t created = 0;
  for (size_t at = out.find("\n201"); at != std::string::npos; at = out.find("\n201", at + 1))
    ++created;
  EXPECT_EQ(created, 200u) << all.err << out.substr(0, 2000);
  EXPECT_EQ(svc->Stop(), 0) << svc->Log();  // stopping writes out the queue

  test::RunResult a = Audit(data, {"--json"});
  ASSERT_EQ(a.status, 0) << a.err;
  int opened = 0;
  std::set<std::string> ids;
  for (const json& e : JsonLines(a.out)) {
    if (e.value("event", "") != "opened") continue;
    ++opened;
    ids.insert(e.value("request", ""));
  }
  EXPECT_EQ(opened, 200);
  EXPECT_EQ(ids.size(), 200u);
}

// One request approved with the real tamrix get waiting, one denied: the trail each leaves.
TEST_F(Deployed, AnApprovedAndADeniedRequestLeaveTheirTrail) {
  const fs::path data = work_.path() / "data";
  std::string base;
  auto svc = Start({"--data", data.string()}, &base);
  ASSERT_FALSE(base.empty());
  const Reach to{base, {}};

  Process get({test::TamrixBinary().string(), "get", "--api-base", base, "--format", "sh"},
              work_.path() / "get", kOneLog);
  std::optional<std::string> link = get.WaitFor("(/a/[A-Za-z0-9_-]+)");
  ASSERT_TRUE(link.has_value()) << get.Log();
  json from_get{{protocol::kVerificationUriComplete, *link}};
  EXPECT_EQ(Decide(to, from_get, "approve", work_.path() / "jar1", base).status, 200);
  EXPECT_EQ(get.Wait(test::kProcessDeadline), 0) << get.Log();
  EXPECT_NE(get.Log().find("export API_TOKEN="), std::string::npos) << get.Log();

  Keys keys;
  json denied = Create(to, keys);
  EXPECT_EQ(Decide(to, denied, "deny", work_.path() / "jar2", base).status, 200);
  EXPECT_EQ(Wait(to, denied.value(protocol::kId, ""), 5).status, 404);
  EXPECT_EQ(svc->Stop(), 0);

  test::RunResult table = Audit(data);
  test::RunResult lines = Audit(data, {"--json"});
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(lines.status, 0) << lines.err;
  std::cout << table.out << "\n" << lines.out;
  std::vector<std::string> events;
  for (const json& e : JsonLines(lines.out)) events.push_back(e.value("event", ""));
  EXPECT_EQ(events, (std::vector<std::string>{"opened", "viewed", "approved", "delivered", "opened",
                                              "viewed", "denied"}));
  for (const json& e : JsonLines(lines.out)) {
    if (e.value("event", "") == "approved" || e.value("event", "") == "denied") {
      EXPECT_EQ(e.value("who", ""), "link");
    }
  }
  // Never a value, a link secret or a form token.
  EXPECT_EQ(lines.out.find("tok-"), std::string::npos);
  EXPECT_EQ(lines.out.find(link->substr(3)), std::string::npos);
}

}  // namespace
}  // namespace tamrix
