// Attacks on "who may approve", against the real tamrix-service on 127.0.0.1: an approver enrolls
// through the enrollment page's calls with a key made here standing in for the phone, and then
// the passkeys are taken away in every way an attacker with the admin's or the disk's help
// might try (the last approver removed, the database deleted), or an old invite reused. The
// plain approve form must stay refused (403) until the explicit admin command. Also the files
// the service must refuse at start: a TLS key others may read, another user's data directory,
// a damaged schema version.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/base64url.hpp"
#include "service/testing/passkey_ceremony.hpp"
#include "service/webauthn/passkey.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test::ServiceBinary;
using Service = test::ServiceProcess;

using test::FirstGroup;

std::string CookieOf(const httplib::Result& r) {
  return test::CookiePair(r ? r->get_header_value("Set-Cookie") : "");
}

class AttackPasskeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!fs::exists(ServiceBinary())) GTEST_SKIP() << ServiceBinary() << " is not built";
    bundle_ = dir_.Write("team.env", "API_TOKEN=tok-attack\n");
    ::chmod(bundle_.c_str(), 0600);
  }

  fs::path data() const { return dir_.path() / "data"; }

  // Starts the service over `data()`; fails the test when it does not listen.
  void Start(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {"--listen", "127.0.0.1:0", "--data", data().string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(bundle_.string());
    service_ = std::make_unique<Service>(argv, dir_.path() / ("service" + std::to_string(++runs_)));
    port_ = service_->WaitListening();
    ASSERT_NE(port_, 0) << service_->Err();
  }

  std::string Origin() const { return "http://localhost:" + std::to_string(port_); }

  // Every call names the service as a browser on this machine does, with its origin.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(30);
    c.set_read_timeout(60);
    c.set_default_headers({{"Host", "localhost:" + std::to_string(port_)}, {"Origin", Origin()}});
    return c;
  }

  test::RunResult Admin(std::vector<std::string> args) {
    args.insert(args.end(), {"--data", data().string()});
    return test::RunService(args);
  }

  // `approver invite` through the binary; returns the link's token.
  std::string Invite(const std::string& name) {
    test::RunResult r =
        Admin({"approver", "invite", name, "--bundles", "team", "--public-url", Origin()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string token = FirstGroup(r.out, "/enroll/([A-Za-z0-9_-]+)");
    EXPECT_FALSE(token.empty()) << r.out;
    return token;
  }

  // The enrollment page's three calls, as its script makes them. Returns the last status.
  int Enroll(const std::string& token, const service::test::Signer& signer) {
    httplib::Client c = Client();
    httplib::Result page = c.Get("/enroll/" + token);
    if (!page || page->status != 200) return page ? page->status : 0;
    const std::string csrf = FirstGroup(page->body, " data-csrf=\"([^\"]*)\"");
    const httplib::Headers cookie = {{"Cookie", CookieOf(page)}};
    httplib::Result options = c.Post("/enroll/" + token + "/options", cookie,
                                     json{{"csrf", csrf}}.dump(), "application/json");
    if (!options || options->status != 200) return options ? options->status : 0;
    service::test::Ceremony ceremony{.type = "webauthn.create"};
    ceremony.challenge =
        crypto::Base64UrlDecode(json::parse(options->body).value("challenge", "")).value();
    ceremony.origin = Origin();
    ceremony.rp_id = "localhost";
    ceremony.credential_id = "phone-of-" + token;
    service::RegistrationInput in = service::test::MakeRegistration(signer, ceremony);
    httplib::Result done =
        c.Post("/enroll/" + token, cookie,
               json{{"csrf", csrf},
                    {"id", crypto::Base64UrlEncode(in.id)},
                    {"clientDataJSON", crypto::Base64UrlEncode(in.client_data_json)},
                    {"authenticatorData", crypto::Base64UrlEncode(in.authenticator_data)},
                    {"publicKey", crypto::Base64UrlEncode(in.public_key)},
                    {"publicKeyAlgorithm", in.public_key_algorithm}}
                   .dump(),
               "application/json");
    return done ? done->status : 0;
  }

  struct Approval {
    int status = 0;
    std::string page;  // the approval page the form was taken from
  };

  // A terminal's request, then the plain Approve form posted from its page as a browser would.
  Approval ApproveWithTheLinkAlone() {
    httplib::Client c = Client();
    test::ClientKey key;
    httplib::Result created = c.Post(
        "/api/v1/requests", json{{"client_pubkey", key.Base64()}}.dump(), "application/json");
    if (!created || created->status != 201) return {};
    const json r = json::parse(created->body, nullptr, false);
    const std::string link = r.value("verification_uri_complete", "");
    httplib::Result page = c.Get(link);
    if (!page || page->status != 200) return {};
    Approval a;
    a.page = page->body;
    const std::string form =
        "csrf=" + FirstGroup(page->body, "name=\"csrf\" value=\"([^\"]+)\"") + "&decision=approve";
    httplib::Result decided =
        c.Post(link, {{"Cookie", CookieOf(page)}}, form, "application/x-www-form-urlencoded");
    a.status = decided ? decided->status : 0;
    return a;
  }

  // An administration command's change reaches the running service when it next reads its
  // approvers (every 2 s): tries again, up to the deadline, until `seen` holds.
  Approval ApproveOnceSeen(const std::function<bool(const Approval&)>& seen) {
    Approval a = ApproveWithTheLinkAlone();
    const auto until = std::chrono::steady_clock::now() + test::kProcessDeadline;
    while (!seen(a) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(500ms);  // waiting for the reread; not a timing assumption
      a = ApproveWithTheLinkAlone();
    }
    return a;
  }

  test::TempDir dir_;
  fs::path bundle_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
  int runs_ = 0;
  service::test::Signer phone_ = service::test::Signer::Make(service::kCoseEs256);
};

TEST_F(AttackPasskeys, TakingThePasskeysAwayNeverReopensTheLinkAlone) {
  Start();
  EXPECT_EQ(Enroll(Invite("alice"), phone_), 200);
  EXPECT_EQ(ApproveWithTheLinkAlone().status, 403);

  // The last approver removed while the service runs.
  test::RunResult removed = Admin({"approver", "remove", "alice"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("nothing can be approved until an approver is invited"),
            std::string::npos)
      << removed.out;
  Approval after_remove = ApproveOnceSeen([](const Approval& a) {
    return a.page.find("nobody can approve this request now") != std::string::npos;
  });
  EXPECT_EQ(after_remove.status, 403);
  EXPECT_NE(after_remove.page.find("nobody can approve this request now"), std::string::npos);
  EXPECT_EQ(after_remove.page.find("anyone with this link can approve"), std::string::npos);

  // The database deleted behind the service's back, and the service restarted.
  service_->Stop();
  for (const char* f : {"tamrix-service.db", "tamrix-service.db-wal", "tamrix-service.db-shm"})
    fs::remove(data() / f);
  Start();
  EXPECT_NE(service_->Err().find("approving with the link alone stays refused"), std::string::npos)
      << service_->Err();
  EXPECT_EQ(ApproveWithTheLinkAlone().status, 403);

  // Only the explicit command opens it again, and the running service notices without a
  // restart.
  test::RunResult opened = Admin({"approver", "open-links", "--yes"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(ApproveOnceSeen([](const Approval& a) { return a.status == 200; }).status, 200);
  test::RunResult audit = Admin({"audit"});
  for (const char* event : {"passkeys-on", "passkeys-off"})
    EXPECT_NE(audit.out.find(event), std::string::npos) << event << "\n" << audit.out;
  EXPECT_NE(audit.out.find("approver open-links"), std::string::npos) << audit.out;
}

TEST_F(AttackPasskeys, AnOlderInviteStopsWorkingWhenTheNameIsInvitedAgain) {
  Start();
  const std::string old_link = Invite("bob");
  const std::string new_link = Invite("bob");
  httplib::Result old_page = Client().Get("/enroll/" + old_link);
  ASSERT_TRUE(old_page);
  EXPECT_EQ(old_page->status, 404);
  EXPECT_EQ(Enroll(old_link, phone_), 404);
  EXPECT_EQ(Enroll(new_link, phone_), 200);
  test::RunResult audit = Admin({"audit", "--json"});
  EXPECT_NE(audit.out.find(R"("voided_links":1)"), std::string::npos) << audit.out;
}

TEST_F(AttackPasskeys, RequirePasskeysRefusesTheLinkAloneFromTheFirstStart) {
  Start({"--require-passkeys"});
  Approval a = ApproveWithTheLinkAlone();
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.page.find("nobody can approve this request now"), std::string::npos);
}

// Each refused with exit status 2, naming the file, serving nothing, changing nothing.
TEST_F(AttackPasskeys, FilesOthersMayUseAreRefusedAtStart) {
  if (!test::HaveProgram("openssl")) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "openssl is missing in CI";
    GTEST_SKIP() << "openssl is not installed: no test certificate";
  }
  test::RunOptions in_dir;
  in_dir.cwd = dir_.path();
  test::RunResult made = test::Run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=localhost", "-days", "2"},
      in_dir);
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path key = dir_.path() / "key.pem", cert = dir_.path() / "cert.pem";
  ::chmod(key.c_str(), 0644);
  const bool root = ::geteuid() == 0;  // as in CI: then a directory can go to another user

  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> prepare;
    std::vector<std::string> flags;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a TLS key readable by others",
       {},
       {"--tls-cert", cert.string(), "--tls-key", key.string()},
       {key.string(), "readable by others", "chmod 600"}},
      {"a negative schema version",
       [](const fs::path& data) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((data / "tamrix-service.db").c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = -1", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       {},
       {"tamrix-service.db is damaged or not a database (schema version -1)"}},
      {"a data directory another user owns",
       [](const fs::path& data) {
         ASSERT_EQ(::chown(data.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       {},
       {"is owned by nobody", "chown -R root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("another user") != std::string::npos && !root) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        ADD_FAILURE() << "CI runs the tests as root; this case needs it";
      continue;
    }
    fs::remove_all(data());
    {
      Start();  // a sound data directory first
      service_->Stop();
    }
    if (c.prepare) c.prepare(data());
    const std::string db_before = test::ReadFile(data() / "tamrix-service.db");
    std::vector<std::string> argv = {"--listen", "127.0.0.1:0", "--data", data().string()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(bundle_.string());
    Service refused(argv, dir_.path() / "refused");
    EXPECT_EQ(refused.WaitListening(), 0) << "it listened:\n" << refused.Err();
    EXPECT_EQ(refused.Wait(test::kProcessDeadline), std::optional<int>(2)) << refused.Err();
    for (const auto& part : c.said) EXPECT_NE(refused.Err().find(part), std::string::npos) << part;
    EXPECT_EQ(test::ReadFile(data() / "tamrix-service.db"), db_before);
    if (root) {
      EXPECT_EQ(::chown(data().c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
  }
}

}  // namespace
}  // namespace tamrix
