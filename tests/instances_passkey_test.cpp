// Passkeys on two real tamrix-service instances sharing one real PostgreSQL (started by the
// test), each call sent to the instance a round-robin balancer might pick: an enrollment's page,
// options and passkey split over both, then at once (no pause for the instances' periodic read
// of the approvers) the approval page and the passkey's answer on the instance that did not
// store the passkey. A key made here stands in for the phone.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/crypto/base64url.hpp"
#include "service/testing/passkey_ceremony.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The public URL both instances share: the passkeys' origin and relying party.
constexpr char kPublicHost[] = "localhost:8080";
constexpr char kOrigin[] = "http://localhost:8080";

using test::FirstGroup;

std::string CookieOf(const httplib::Result& r) {
  return test::CookiePair(r ? r->get_header_value("Set-Cookie") : "");
}

std::string B64(std::string_view raw) { return crypto::Base64UrlEncode(raw); }

class InstancesPasskeys : public testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    std::string why;
    server_ = test::RunningPostgres(&why);
    if (server_ == nullptr) TAMRIX_SKIP_UNLESS_CI(why);
    uri_ = server_->Uri(server_->CreateDatabase("passkeys"));
    for (const auto& [name, line] : {std::pair{"alpha", "A=alpha-1\n"}, {"beta", "B=beta-2\n"}}) {
      bundles_.push_back(dir_.Write(std::string(name) + ".env", line).string());
      ::chmod(bundles_.back().c_str(), 0600);
    }
    // One after the other: the first makes the schema.
    for (int n = 0; n < 2; ++n) {
      std::vector<std::string> argv = {"--listen",     "127.0.0.1:0", "--database", uri_,
                                       "--public-url", kOrigin,       "--interval", "1"};
      argv.insert(argv.end(), bundles_.begin(), bundles_.end());
      instances_.push_back(std::make_unique<test::ServiceProcess>(
          argv, dir_.path() / ("instance" + std::to_string(n)),
          test::ProcessOptions{{{"PGPASSFILE", server_->passfile().string()}}}));
      ASSERT_GT(instances_.back()->WaitListening(120s), 0) << instances_.back()->Log();
    }
  }

  // A browser on the public URL talking to instance `n` directly.
  httplib::Client Client(int n) const {
    httplib::Client c("127.0.0.1", instances_[n]->port());
    c.set_connection_timeout(30);
    c.set_read_timeout(60);
    c.set_default_headers({{"Host", kPublicHost}, {"Origin", kOrigin}});
    return c;
  }

  // `approver invite` through the binary; the link's token.
  std::string Invite(const std::string& name, const std::string& bundle) {
    test::RunOptions o;
    o.env["PGPASSFILE"] = server_->passfile().string();
    test::RunResult r = test::RunService({"approver", "invite", name, "--bundles", bundle,
                                          "--database", uri_, "--public-url", kOrigin},
                                         o);
    EXPECT_EQ(r.status, 0) << r.err;
    return FirstGroup(r.out, "/enroll/([A-Za-z0-9_-]+)");
  }

  test::PostgresServer* server_ = nullptr;
  std::string uri_;
  test::TempDir dir_;
  std::vector<std::string> bundles_;
  std::vector<std::unique_ptr<test::ServiceProcess>> instances_;
};

TEST_F(InstancesPasskeys, EnrolledThroughBothAndApprovedAtOnceThroughEither) {
  struct Case {
    std::string approver, bundle;
    int page, options, finish;  // the instances of the enrollment's three calls
    int approval_page, answer;  // and of the approval's two
  };
  // alice is the first approver (passkeys turn on with her); bob's page is shown by an instance
  // that knows alice but not him.
  const std::vector<Case> cases = {
      {"alice", "alpha", 0, 1, 0, 0, 1},
      {"bob", "beta", 1, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approver);
    const std::string token = Invite(c.approver, c.bundle);
    ASSERT_FALSE(token.empty());
    const service::test::Signer phone = service::test::Signer::Make(service::kCoseEs256);

    httplib::Result page = Client(c.page).Get("/enroll/" + token);
    ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    const std::string csrf = FirstGroup(page->body, " data-csrf=\"([^\"]*)\"");
    const httplib::Headers cookie = {{"Cookie", CookieOf(page)}};
    httplib::Result options = Client(c.options).Post(
        "/enroll/" + token + "/options", cookie, json{{"csrf", csrf}}.dump(), "application/json");
    ASSERT_TRUE(options && options->status == 200) << (options ? options->body : "no answer");
    service::test::Ceremony enroll{.type = "webauthn.create"};
    enroll.challenge =
        crypto::Base64UrlDecode(json::parse(options->body).value("challenge", "")).value();
    enroll.origin = kOrigin;
    enroll.credential_id = "phone-of-" + c.approver;
    const service::RegistrationInput reg = service::test::MakeRegistration(phone, enroll);
    const std::string registration = json{
        {"csrf", csrf},
        {"id", B64(reg.id)},
        {"clientDataJSON", B64(reg.client_data_json)},
        {"authenticatorData", B64(reg.authenticator_data)},
        {"publicKey", B64(reg.public_key)},
        {"publicKeyAlgorithm",
         reg.public_key_algorithm}}.dump();
    httplib::Result done =
        Client(c.finish).Post("/enroll/" + token, cookie, registration, "application/json");
    ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");
    // The token is spent in the database: the same registration is refused by the other.
    httplib::Result again =
        Client(1 - c.finish).Post("/enroll/" + token, cookie, registration, "application/json");
    EXPECT_TRUE(again && again->status == 404) << (again ? again->body : "no answer");

    test::ClientKey key;
    httplib::Result created =
        Client(c.approval_page)
            .Post("/api/v1/requests",
                  json{{"client_pubkey", key.Base64()}, {"bundle_id", c.bundle}}.dump(),
                  "application/json");
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
    const std::string link = json::parse(created->body).value("verification_uri_complete", "");
    const std::string path = link.substr(link.find("/a/"));
    httplib::Result view = Client(c.approval_page).Get(path);
    ASSERT_TRUE(view && view->status == 200);
    EXPECT_NE(view->body.find("data-passkey-start"), std::string::npos);
    EXPECT_EQ(view->body.find("No enrolled approver may approve"), std::string::npos)
        << "the page did not read the approvers again";
    EXPECT_NE(view->body.find(B64(enroll.credential_id)), std::string::npos);

    service::test::Ceremony approve{.type = "webauthn.get"};
    approve.challenge =
        crypto::Base64UrlDecode(FirstGroup(view->body, " data-challenge=\"([^\"]*)\"")).value();
    approve.origin = kOrigin;
    approve.credential_id = enroll.credential_id;
    approve.sign_count = 1;
    const service::AssertionInput a = service::test::MakeAssertion(phone, approve);
    httplib::Result answered =
        Client(c.answer).Post(path + "/passkey", {{"Cookie", CookieOf(view)}},
                              json{{"csrf", FirstGroup(view->body, " data-csrf=\"([^\"]*)\"")},
                                   {"id", B64(a.id)},
                                   {"clientDataJSON", B64(a.client_data_json)},
                                   {"authenticatorData", B64(a.authenticator_data)},
                                   {"signature", B64(a.signature)},
                                   {"userHandle", ""}}
                                  .dump(),
                              "application/json");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << answered->body;
  }
}

// The first passkey, enrolled through one instance, turns passkeys on for the other at once: a
// plain form shown by it before is refused there, not accepted until its next periodic read.
TEST_F(InstancesPasskeys, APlainFormIsRefusedAtOnceWhenThePasskeysTurnOnElsewhere) {
  test::ClientKey key;
  httplib::Result created = Client(1).Post(
      "/api/v1/requests", json{{"client_pubkey", key.Base64()}, {"bundle_id", "alpha"}}.dump(),
      "application/json");
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no answer");
  const std::string link = json::parse(created->body).value("verification_uri_complete", "");
  const std::string path = link.substr(link.find("/a/"));
  httplib::Result view = Client(1).Get(path);
  ASSERT_TRUE(view && view->status == 200);
  const std::string form_csrf = FirstGroup(view->body, "name=\"csrf\" value=\"([^\"]*)\"");
  ASSERT_FALSE(form_csrf.empty()) << "no plain form on the page: " << view->body;

  const std::string token = Invite("alice", "alpha");
  ASSERT_FALSE(token.empty());
  const service::test::Signer phone = service::test::Signer::Make(service::kCoseEs256);
  httplib::Result page = Client(0).Get("/enroll/" + token);
  ASSERT_TRUE(page && page->status == 200);
  const std::string csrf = FirstGroup(page->body, " data-csrf=\"([^\"]*)\"");
  const httplib::Headers cookie = {{"Cookie", CookieOf(page)}};
  httplib::Result options = Client(0).Post("/enroll/" + token + "/options", cookie,
                                           json{{"csrf", csrf}}.dump(), "application/json");
  ASSERT_TRUE(options && options->status == 200);
  service::test::Ceremony enroll{.type = "webauthn.create"};
  enroll.challenge =
      crypto::Base64UrlDecode(json::parse(options->body).value("challenge", "")).value();
  enroll.origin = kOrigin;
  enroll.credential_id = "phone-of-alice";
  const service::RegistrationInput reg = service::test::MakeRegistration(phone, enroll);
  httplib::Result done = Client(0).Post("/enroll/" + token, cookie,
                                        json{{"csrf", csrf},
                                             {"id", B64(reg.id)},
                                             {"clientDataJSON", B64(reg.client_data_json)},
                                             {"authenticatorData", B64(reg.authenticator_data)},
                                             {"publicKey", B64(reg.public_key)},
                                             {"publicKeyAlgorithm", reg.public_key_algorithm}}
                                            .dump(),
                                        "application/json");
  ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");

  httplib::Result approved =
      Client(1).Post(path, {{"Cookie", CookieOf(view)}}, "decision=approve&csrf=" + form_csrf,
                     "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 403) << approved->body;
}

}  // namespace
}  // namespace tamrix
