// Approvers with passkeys, through the routes in-process: a real store in a temporary
// directory, enrollments and approvals posted as the page's script posts them, with keys made
// in the test standing in for authenticators.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/crypto/base64url.hpp"
#include "service/store/store.hpp"
#include "service/testing/passkey_ceremony.hpp"
#include "service/testing/routes_fixture.hpp"
#include "service/web/passkey_script.hpp"
#include "service/web/routes.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace test;

// Returns the value of the first ` name="..."` attribute in the HTML, or an empty string when
// there is none. The leading space in the pattern stops a longer attribute name that ends in
// `name` from matching. `name` goes into the regex unescaped, so it must hold no regex
// metacharacters; the callers pass only letters and hyphens.
std::string Attr(const std::string& html, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

// What an approval page view hands the script.
struct PasskeyPage {
  // Stays 0 only if View never ran; View copies the answer's HTTP status here.
  int status = 0;
  // `challenge` stays empty when the page has no data-challenge attribute or when its value does
  // not decode as base64url.
  std::string html, csrf, cookie, challenge;  // challenge: raw bytes
  // Filled from the whitespace-separated data-credentials attribute and left encoded, so tests
  // compare against Base64UrlEncode of each credential id.
  std::vector<std::string> credentials;       // base64url
};

// Runs the routes against a real Store on disk, so enrollments, credentials and sign counts
// persist the way the service keeps them, while time and audit stay the base fixture's fakes.
class RoutesPasskeyTest : public RoutesTest {
 protected:
  void SetUp() override {
    // The store lives under `dir_`. `dir_` is declared before `store_`, so it is destroyed after
    // the store that writes into it.
    Result<std::unique_ptr<Store>> store = Store::Open(dir_.path() / "data");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(store.value());
    // Assigned before Start is called. The raw pointer stays valid because `store_` owns the store
    // for the fixture's whole life.
    approvers_ = store_.get();
    Options options;
    // Every relying-party and origin check below derives from this URL: the pages carry rp id
    // "localhost", and origin errors name it with port 8080.
    options.public_url = kTestOrigin;
    Start(options);
  }

  // Uses the fake loop's wall clock, so store timestamps and invite expiry move only with
  // `loop_.Advance`.
  TimePoint wall() { return loop_.clock()().wall; }

  // An invite for `name`, enrolled through the enrollment page and its two posts with
  // `signer`'s key; the credential id is the name's. Returns the last answer.
  Answer Enroll(const std::string& name, const std::vector<std::string>& bundles,
                const Signer& signer, uint32_t sign_count = 0,
                const std::function<void(Ceremony&)>& fault = {}) {
    // The flag passed is true exactly when no bundle is named. A failed invite is only EXPECTed,
    // so the dereference on the next line assumes it succeeded.
    Result<Invitation> inv = store_->CreateEnrollment(name, bundles.empty(), bundles, wall());
    EXPECT_TRUE(inv) << inv.error().message();
    return EnrollWith(inv->token, name, signer, sign_count, fault);
  }

  Answer EnrollWith(const std::string& token, const std::string& name, const Signer& signer,
                    uint32_t sign_count = 0, const std::function<void(Ceremony&)>& fault = {}) {
    // The GET hands out the two halves of the form token: data-csrf in the HTML and a cookie. Both
    // must travel with each later post.
    Answer page = Call("GET", std::string(protocol::kEnrollPath) + token);
    EXPECT_EQ(page.status(), 200) << page.text();
    const std::string csrf = Attr(page.text(), "data-csrf");
    const std::string set_cookie = page.header("Set-Cookie");
    // The cookie must be scoped to this enrollment's own path. Checking that here means every
    // enrollment in every test checks it.
    EXPECT_NE(set_cookie.find("; Path=/enroll/" + token + ";"), std::string::npos) << set_cookie;
    // Keeps only the `name=value` part before the first ';', which is what a Cookie request header
    // carries.
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    // The first post asks for registration options. It is what makes the service issue the
    // challenge the registration must sign, so skipping it leaves the second post with "stale
    // challenge".
    Answer options = Call(
        "POST",
        std::string(protocol::kEnrollPath) + token + std::string(protocol::kEnrollOptionsSuffix),
        json{{"csrf", csrf}}.dump(), {{"Cookie", cookie}});
    EXPECT_EQ(options.status(), 200) << options.text();
    Ceremony c{.type = "webauthn.create"};
    c.challenge = crypto::Base64UrlDecode(options.body().value("challenge", "")).value();
    c.sign_count = sign_count;
    // The id is "cred-NAME" so that Assert, which builds the same id, signs as this credential
    // later.
    c.credential_id = "cred-" + name;
    // `fault` runs after every field is set, so a test can override any of them, the challenge and
    // sign count included, just before signing.
    if (fault) fault(c);
    RegistrationInput in = MakeRegistration(signer, c);
    // The registration goes to the bare enrollment path. Binary fields are base64url-encoded as
    // the page's script sends them, and the COSE algorithm is sent as a number.
    return Call("POST", std::string(protocol::kEnrollPath) + token,
                json{{"csrf", csrf},
                     {"id", crypto::Base64UrlEncode(in.id)},
                     {"clientDataJSON", crypto::Base64UrlEncode(in.client_data_json)},
                     {"authenticatorData", crypto::Base64UrlEncode(in.authenticator_data)},
                     {"publicKey", crypto::Base64UrlEncode(in.public_key)},
                     {"publicKeyAlgorithm", in.public_key_algorithm}}
                    .dump(),
                {{"Cookie", cookie}});
  }

  // `headers` lets a test set, for example, the Host the page is opened through. Every field comes
  // from one GET, so the challenge and the cookie belong to the same view.
  PasskeyPage View(const Opened& o, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer a = Call("GET", o.link, "", std::move(headers));
    PasskeyPage p;
    p.status = a.status();
    p.html = a.text();
    p.csrf = Attr(p.html, "data-csrf");
    const std::string set_cookie = a.header("Set-Cookie");
    p.cookie = set_cookie.substr(0, set_cookie.find(';'));
    // A missing or undecodable challenge leaves `p.challenge` empty instead of failing, so pages
    // without passkeys can still be viewed.
    Result<std::string> challenge = crypto::Base64UrlDecode(Attr(p.html, "data-challenge"));
    if (challenge) p.challenge = *challenge;
    // Splits on whitespace. A page that offers no credentials gives an empty list.
    std::istringstream ids(Attr(p.html, "data-credentials"));
    for (std::string id; ids >> id;) p.credentials.push_back(id);
    return p;
  }

  // The assertion `signer` makes for this page view as credential "cred-NAME".
  AssertionInput Assert(const PasskeyPage& page, const std::string& name, const Signer& signer,
                        const std::function<void(Ceremony&)>& fault = {}) {
    // Unless `fault` sets it, the sign count is Ceremony's default. Tests that need a count above
    // the stored one set it explicitly.
    Ceremony c{.type = "webauthn.get"};
    c.challenge = page.challenge;
    c.credential_id = "cred-" + name;
    if (fault) fault(c);
    return MakeAssertion(signer, c);
  }

  // Posts JSON to the request's passkey endpoint with the csrf and cookie of the same view the
  // challenge came from. The user handle is always sent empty.
  Answer Post(const Opened& o, const PasskeyPage& page, const AssertionInput& in) {
    return Call("POST", o.link + std::string(protocol::kPasskeySuffix),
                json{{"csrf", page.csrf},
                     {"id", crypto::Base64UrlEncode(in.id)},
                     {"clientDataJSON", crypto::Base64UrlEncode(in.client_data_json)},
                     {"authenticatorData", crypto::Base64UrlEncode(in.authenticator_data)},
                     {"signature", crypto::Base64UrlEncode(in.signature)},
                     {"userHandle", ""}}
                    .dump(),
                {{"Cookie", page.cookie}, {"Content-Type", "application/json"}});
  }

  // interval=0 makes the wait answer at once. "(gone)" shows up when the answer has no status
  // member, as with a 404 body that carries only an error.
  std::string Pending(const Opened& o) {
    return Wait(o.id, "interval=0").body().value("status", "(gone)");
  }

  tamrix::test::TempDir dir_;
  std::unique_ptr<Store> store_;
  // The two signers use different COSE algorithms (ES256 and EdDSA), so both verification paths
  // run through the routes.
  Signer alice_ = Signer::Make(kCoseEs256);
  Signer bob_ = Signer::Make(kCoseEdDsa);
};

TEST_F(RoutesPasskeyTest, AnEnrolledApproverApprovesWithAPasskeyAndTheAuditNamesThem) {
  // Alice's credential is stored with sign count 3 and may approve bundle "app". Bob's is stored
  // with the default count and may approve only "other".
  Answer enrolled = Enroll("alice", {"app"}, alice_, 3);
  ASSERT_EQ(enrolled.status(), 200) << enrolled.text();
  EXPECT_EQ(enrolled.body()["ok"], true);
  EXPECT_NE(enrolled.body()["message"].get<std::string>().find("requests for app"),
            std::string::npos);
  ASSERT_EQ(Enroll("bob", {"other"}, bob_).status(), 200);

  Opened o = Create();
  // Held before the decision, so its answer shows that a passkey approval wakes a waiting
  // terminal.
  Answer held = Wait(o.id, "interval=5");
  PasskeyPage page = View(o);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.html.find(">Approve with passkey</button>"), std::string::npos);
  // In passkey mode the page must not carry the plain form's approve value, only the passkey
  // button.
  EXPECT_EQ(page.html.find("decision\" value=\"approve"), std::string::npos);
  // The challenge is 32 raw bytes once decoded from the page's base64url.
  EXPECT_EQ(page.challenge.size(), 32u);
  // Every enrolled passkey is offered, bob's too: the service, not the browser, refuses his.
  EXPECT_EQ(page.credentials, (std::vector<std::string>{crypto::Base64UrlEncode("cred-alice"),
                                                        crypto::Base64UrlEncode("cred-bob")}));
  EXPECT_EQ(Attr(page.html, "data-rp-id"), "localhost");

  // Count 4 is above the 3 stored at enrollment, which the sign-count check requires.
  Answer approved =
      Post(o, page, Assert(page, "alice", alice_, [](Ceremony& c) { c.sign_count = 4; }));
  ASSERT_EQ(approved.status(), 200) << approved.text();
  EXPECT_EQ(approved.body()["ok"], true);
  ASSERT_TRUE(held.sent());
  // `key_.Open` decrypts the box with the test client's private key, showing the right secrets
  // went to the held terminal.
  EXPECT_EQ(json::parse(key_.Open(held.body()["ciphertext_base64"]), nullptr, false),
            (json{{"DB_URL", "postgres://pw-db-0001@h/db"}, {"TOKEN", "tok-0002"}}));

  // Enrollment is the first audited event of this test, so the front of the trail is alice's.
  const AuditEvent& enroll_event = audit_.events.front();
  EXPECT_EQ(EventName(enroll_event.kind), "enrolled");
  EXPECT_EQ(enroll_event.who, "alice");
  EXPECT_EQ(enroll_event.detail["bundles"], (json{"app"}));
  // Searched for by kind because views and deliveries are audited around the approval.
  auto approval = std::find_if(audit_.events.begin(), audit_.events.end(),
                               [](const AuditEvent& e) { return e.kind == EventKind::kApproved; });
  ASSERT_NE(approval, audit_.events.end());
  EXPECT_EQ(approval->who, "alice");
  EXPECT_EQ(approval->request, o.id);
  EXPECT_EQ(approval->detail["passkey"], crypto::Base64UrlEncode("cred-alice"));

  // The count is stored: the same count again is refused from now on.
  Result<std::optional<StoredCredential>> stored = store_->FindCredential("cred-alice");
  ASSERT_TRUE(stored && stored->has_value());
  // The stored count moved from 3 to the 4 the assertion carried. The last-used time is set too.
  EXPECT_EQ((*stored)->sign_count, 4u);
  EXPECT_FALSE((*stored)->last_used.empty());
}

// `reason` is matched exactly against the audit detail, while `message` only has to appear inside
// the answer's error text.
struct Refusal {
  const char* name;
  int status;
  const char* reason;
  const char* message;  // part of the page's message
  // The assertion posted, from a fresh page view of the open request.
  std::function<AssertionInput(const PasskeyPage&)> make;
};

TEST_F(RoutesPasskeyTest, RefusedAnswersLeaveTheRequestOpenWithAFreshChallenge) {
  // Alice's stored count is 5. Every case that should fail for another reason signs with 9, so the
  // count never becomes the cause of the refusal.
  ASSERT_EQ(Enroll("alice", {"app"}, alice_, 5).status(), 200);
  ASSERT_EQ(Enroll("bob", {"other"}, bob_).status(), 200);
  Opened o = Create();
  // A second open request, whose page views issue challenges bound to it rather than to `o`.
  Opened other = Create();
  const Signer stranger = Signer::Make(kCoseEs256);

  const std::vector<Refusal> cases = {
      {"unknown credential", 403, "unknown credential", "is not enrolled with this service",
       [&](const PasskeyPage& p) { return Assert(p, "eve", stranger); }},
      {"approver not allowed for the bundle", 403, "approver not allowed",
       "The approver \xE2\x80\x9C"
       "bob\xE2\x80\x9D may not approve the bundle \xE2\x80\x9C"
       "app\xE2\x80\x9D",
       [&](const PasskeyPage& p) { return Assert(p, "bob", bob_); }},
      {"a challenge issued for another request", 403, "stale challenge", "out of date",
       [&](const PasskeyPage&) {
         // The challenge comes from a view of `other` but is posted to `o`, so it is refused as
         // stale for `o`.
         return Assert(View(other), "alice", alice_, [](Ceremony& c) { c.sign_count = 9; });
       }},
      {"a challenge never issued", 403, "stale challenge", "out of date",
       [&](const PasskeyPage& p) {
         return Assert(p, "alice", alice_, [](Ceremony& c) {
           // 32 bytes that the service never issued, the same length as a real challenge.
           c.challenge = std::string(32, '\x01');
           c.sign_count = 9;
         });
       }},
      {"a challenge pushed out by later views", 403, "stale challenge", "out of date",
       [&](const PasskeyPage& p) {
         // The page's challenge plus eight later views of `o` is enough for the service to stop
         // accepting the first one. At most eight challenges per request are therefore kept
         // outstanding.
         for (int i = 0; i < 8; ++i) View(o);
         return Assert(p, "alice", alice_, [](Ceremony& c) { c.sign_count = 9; });
       }},
      {"another origin", 403, "passkey did not verify",
       "origin \"http://evil.example\" is not \"http://localhost:8080\"",
       [&](const PasskeyPage& p) {
         return Assert(p, "alice", alice_, [](Ceremony& c) {
           // Only the origin in the client data changes. The error names the expected origin,
           // which comes from the public URL set in SetUp.
           c.origin = "http://evil.example";
           c.sign_count = 9;
         });
       }},
      {"user verification clear", 403, "passkey did not verify", "user verification missing",
       [&](const PasskeyPage& p) {
         return Assert(p, "alice", alice_, [](Ceremony& c) {
           // Only the lowest flag bit is set, so the user-verification bit the case is named after
           // stays clear.
           c.flags = 0x01;
           c.sign_count = 9;
         });
       }},
      {"a sign count going back", 403, "passkey did not verify", "sign count went backwards",
       [&](const PasskeyPage& p) {
         // 4 is below the stored 5, and refused assertions never raise it, so this case holds
         // however it is ordered.
         return Assert(p, "alice", alice_, [](Ceremony& c) { c.sign_count = 4; });
       }},
      {"a flipped signature bit", 403, "passkey did not verify", "signature does not verify",
       [&](const PasskeyPage& p) {
         return Assert(p, "alice", alice_, [](Ceremony& c) {
           c.flip_signature_bit = true;
           c.sign_count = 9;
         });
       }},
  };
  // Each case gets a fresh page view of `o`, so a challenge spent or pushed out by one case cannot
  // affect the next.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    PasskeyPage page = View(o);
    const AssertionInput in = c.make(page);
    // Counted before the post, so the check below proves this refusal added an event rather than
    // finding an older one.
    const size_t before = audit_.events.size();
    Answer a = Post(o, page, in);
    EXPECT_EQ(a.status(), c.status) << a.text();
    EXPECT_NE(a.body().value("error", "").find(c.message), std::string::npos) << a.text();
    // Every refusal answer carries a new 32-byte challenge, which the script can use to retry
    // without reloading the page.
    Result<std::string> fresh = crypto::Base64UrlDecode(a.body().value("challenge", ""));
    EXPECT_TRUE(fresh && fresh->size() == 32) << a.text();
    ASSERT_GT(audit_.events.size(), before);
    const AuditEvent& e = audit_.events.back();
    EXPECT_EQ(EventName(e.kind), "refused");
    EXPECT_EQ(e.detail["reason"], c.reason);
    EXPECT_EQ(e.request, o.id);
    // After each refusal the request must still be pending: no refusal decides it.
    EXPECT_EQ(Pending(o), "pending");
  }
  // Still 5 after all cases, including those signed with 9: a refused assertion never updates the
  // stored count.
  EXPECT_EQ(store_->FindCredential("cred-alice")->value().sign_count, 5u);

  // The fresh challenge an answer carries is good for the retry.
  PasskeyPage page = View(o);
  Answer refused = Post(o, page, Assert(page, "bob", bob_));
  ASSERT_EQ(refused.status(), 403);
  // The challenge from the refusal's answer replaces the one from the page view, as the script
  // does for a retry.
  page.challenge = crypto::Base64UrlDecode(refused.body()["challenge"].get<std::string>()).value();
  Answer retried =
      Post(o, page, Assert(page, "alice", alice_, [](Ceremony& c) { c.sign_count = 6; }));
  EXPECT_EQ(retried.status(), 200) << retried.text();
}

TEST_F(RoutesPasskeyTest, AnAnswerCountsOnce) {
  ASSERT_EQ(Enroll("alice", {"app"}, alice_).status(), 200);
  Opened o = Create();
  PasskeyPage page = View(o);
  // Built once and posted later, to show that a valid assertion loses its value once its challenge
  // is spent.
  const AssertionInput good = Assert(page, "alice", alice_);

  // Refused after its challenge was spent: the same challenge does not work a second time.
  AssertionInput broken = good;
  // Flips one bit in the middle of the signature. The copy shares `good`'s challenge.
  broken.signature[broken.signature.size() / 2] ^= 0x10;
  EXPECT_EQ(Post(o, page, broken).status(), 403);
  // Even a valid answer is refused now, as "stale challenge": the failed post spent the challenge
  // both answers carry.
  Answer replayed = Post(o, page, good);
  EXPECT_EQ(replayed.status(), 403);
  EXPECT_EQ(audit_.events.back().detail["reason"], "stale challenge");
  EXPECT_EQ(Pending(o), "pending");

  // Accepted once; the same answer again, for this request or the next, gets nowhere.
  PasskeyPage fresh = View(o);
  const AssertionInput once = Assert(fresh, "alice", alice_);
  ASSERT_EQ(Post(o, fresh, once).status(), 200);
  // The identical answer posted again gets 409 because the request is already decided.
  EXPECT_EQ(Post(o, fresh, once).status(), 409);
  Opened next = Create();
  PasskeyPage next_page = View(next);
  // Its challenge belonged to a view of `o`, so it cannot be replayed against a new request
  // either.
  Answer again = Post(next, next_page, once);
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(audit_.events.back().detail["reason"], "stale challenge");
  EXPECT_EQ(Pending(next), "pending");
}

TEST_F(RoutesPasskeyTest, TheFormApproveIsOnlyForOpenModeAndDenyNeedsNoPasskey) {
  // Nobody enrolled yet: open mode, as without a store.
  Opened open = Create();
  PageForm plain = Page(open);
  EXPECT_NE(plain.html.find("anyone with this link can approve"), std::string::npos);
  // Open-mode pages load no script at all.
  EXPECT_EQ(plain.html.find("<script"), std::string::npos);
  EXPECT_EQ(Decide(open, "approve").status(), 200);
  // Form decisions are audited with "link" as who, since no approver identity is known.
  EXPECT_EQ(audit_.events.back().who, "link");

  ASSERT_EQ(Enroll("alice", {"app"}, alice_).status(), 200);
  Opened o = Create();
  // Once an approver exists, the form's approve is refused with JSON whose error points to the
  // passkey button, and the request stays pending.
  Answer refused = Decide(o, "approve");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_NE(refused.body().value("error", "").find("Approve with passkey"), std::string::npos);
  EXPECT_EQ(EventName(audit_.events.back().kind), "refused");
  EXPECT_EQ(audit_.events.back().detail["reason"], "passkey required");
  EXPECT_EQ(Pending(o), "pending");

  // Held so the test can see that a denial by the plain form ends the wait with 404 at once.
  Answer held = Wait(o.id, "interval=5");
  EXPECT_EQ(Decide(o, "deny").status(), 200);
  EXPECT_EQ(held.status(), 404);
  EXPECT_EQ(audit_.events.back().who, "link");
}

TEST_F(RoutesPasskeyTest, RemovingTheLastApproverLeavesTheFormRefusedUntilOpenLinks) {
  ASSERT_EQ(Enroll("alice", {"app"}, alice_).status(), 200);
  // The administration commands run in another process: the routes see their change at the
  // next reading of the approvers.
  ASSERT_TRUE(store_->RemoveApprover("alice", wall()));
  // Two seconds of fake time is enough for the routes' next reading of the approvers.
  loop_.Advance(2s);
  Opened o = Create();
  PasskeyPage page = View(o);
  ASSERT_EQ(page.status, 200);
  // Having had an approver and lost it is not open mode again. The page says nobody can approve.
  EXPECT_NE(page.html.find("no approver with a passkey is enrolled: nobody can approve this "
                           "request now"),
            std::string::npos)
      << page.html;
  EXPECT_EQ(page.html.find("anyone with this link can approve"), std::string::npos);
  EXPECT_EQ(Decide(o, "approve").status(), 403);
  EXPECT_EQ(audit_.events.back().detail["reason"], "passkey required");
  log_.clear();
  // LogApprovers reports the same state and names the command that reopens the links.
  routes_->LogApprovers();
  EXPECT_NE(log_.find("nobody is enrolled: nothing can be approved until one is"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("tamrix-service approver open-links --yes"), std::string::npos) << log_;

  // The explicit command, noticed by the running routes without a restart.
  ASSERT_TRUE(store_->OpenLinks(wall(), {"approver open-links", "tester"}).value());
  // Still refused, because the routes have not read the approvers since the change.
  EXPECT_EQ(Decide(o, "approve").status(), 403);  // not read yet
  loop_.Advance(2s);
  // After the next reading, the form's approve works again and is audited as "link".
  EXPECT_EQ(Decide(o, "approve").status(), 200);
  EXPECT_EQ(audit_.events.back().who, "link");
}

TEST_F(RoutesPasskeyTest, PagesOpenedThroughAnIpAddressPointToThePublicUrl) {
  Result<Invitation> inv = store_->CreateEnrollment("alice", false, {"app"}, wall());
  ASSERT_TRUE(inv);
  const std::string note = "opened through an IP address";
  // Opened through an IP-address Host, the enrollment page carries a note and a link to the same
  // path under the public URL.
  Answer by_ip = Call("GET", std::string(protocol::kEnrollPath) + inv->token, "",
                      {{"Host", "127.0.0.1:8080"}});
  EXPECT_NE(by_ip.text().find(note), std::string::npos);
  EXPECT_NE(by_ip.text().find("href=\"http://localhost:8080/enroll/" + inv->token + "\""),
            std::string::npos);
  // Viewing the page earlier does not spend the invite: the full enrollment still succeeds.
  ASSERT_EQ(EnrollWith(inv->token, "alice", alice_).status(), 200);

  Opened o = Create();
  // Covers an IPv4 address, a bracketed IPv6 address and the public URL's own host name.
  for (const char* host : {"127.0.0.1:8080", "[::1]:8080", "localhost:8080"}) {
    SCOPED_TRACE(host);
    PasskeyPage page = View(o, {{"Host", host}});
    ASSERT_EQ(page.status, 200);
    // Only IP-address hosts get the note and the link to the public URL. The named host gets
    // neither.
    const bool ip = std::string(host) != "localhost:8080";
    EXPECT_EQ(page.html.find(note) != std::string::npos, ip);
    if (ip) {
      EXPECT_NE(page.html.find("href=\"http://localhost:8080" + o.link + "\""), std::string::npos);
    }
  }
}

TEST_F(RoutesPasskeyTest, EnrollmentRefusalsStoreNothingAndTheLinkWorksOnce) {
  Result<Invitation> inv = store_->CreateEnrollment("alice", false, {"app"}, wall());
  ASSERT_TRUE(inv);
  const std::string token = inv->token;

  // A registration for another site is refused; its challenge is spent with it.
  Answer wrong = EnrollWith(token, "alice", alice_, 0,
                            [](Ceremony& c) { c.origin = "http://localhost:9999"; });
  EXPECT_EQ(wrong.status(), 403);
  EXPECT_NE(wrong.body().value("error", "").find("origin"), std::string::npos);
  EXPECT_EQ(audit_.events.back().detail["reason"], "passkey did not verify");
  EXPECT_FALSE(store_->AnyApprover().value());

  // The form token must be the page's, in the field and in the cookie.
  Answer page = Call("GET", std::string(protocol::kEnrollPath) + token);
  const std::string csrf = Attr(page.text(), "data-csrf");
  const std::string cookie =
      page.header("Set-Cookie").substr(0, page.header("Set-Cookie").find(';'));
  // Three mismatches: the right field with no cookie, a wrong field with the cookie, and an empty
  // field with the cookie. Each is refused as "csrf" before any options are issued.
  for (const auto& [field, sent_cookie] :
       std::vector<std::pair<std::string, std::string>>{{csrf, ""}, {"00", cookie}, {"", cookie}}) {
    Answer a = Call(
        "POST",
        std::string(protocol::kEnrollPath) + token + std::string(protocol::kEnrollOptionsSuffix),
        json{{"csrf", field}}.dump(), {{"Cookie", sent_cookie}});
    EXPECT_EQ(a.status(), 403) << field << " / " << sent_cookie;
    EXPECT_EQ(audit_.events.back().detail["reason"], "csrf");
  }
  // A registration without a challenge of its own.
  Answer no_challenge = Call("POST", std::string(protocol::kEnrollPath) + token,
                             json{{"csrf", csrf}}.dump(), {{"Cookie", cookie}});
  EXPECT_EQ(no_challenge.status(), 403);
  EXPECT_EQ(audit_.events.back().detail["reason"], "stale challenge");

  // The successful enrollment uses up the link: both the page and the options endpoint answer 404
  // afterwards.
  ASSERT_EQ(EnrollWith(token, "alice", alice_).status(), 200);
  EXPECT_TRUE(store_->AnyApprover().value());
  EXPECT_EQ(Call("GET", std::string(protocol::kEnrollPath) + token).status(), 404);
  Answer reused =
      Call("POST",
           std::string(protocol::kEnrollPath) + token + std::string(protocol::kEnrollOptionsSuffix),
           json{{"csrf", csrf}}.dump(), {{"Cookie", cookie}});
  EXPECT_EQ(reused.status(), 404);

  // A link past its 15 minutes.
  Result<Invitation> late = store_->CreateEnrollment("bob", false, {"other"}, wall());
  ASSERT_TRUE(late);
  // One second past 15 minutes of fake time from the invite's creation, the page is gone.
  loop_.Advance(15min + 1s);
  EXPECT_EQ(Call("GET", std::string(protocol::kEnrollPath) + late->token).status(), 404);
  EXPECT_EQ(Call("GET", "/enroll/not-a-token").status(), 404);
}

TEST_F(RoutesPasskeyTest, TheLogKeepsOneLinePerEventWhateverTheClientDataSays) {
  ASSERT_EQ(Enroll("alice", {"app"}, alice_).status(), 200);
  Opened o = Create();
  // Text shaped like a log line. If a raw line break in client data reached the log, this would
  // start a line of its own.
  const std::string forged = "forged: request " + o.id + " approved by \"alice\"";
  const std::vector<std::function<void(Ceremony&)>> faults = {
      [&](Ceremony& c) { c.origin = "http://evil.example\n" + forged; },
      [&](Ceremony& c) { c.type = "webauthn.get\r\n" + forged; },
  };
  for (const auto& fault : faults) {
    log_.clear();
    PasskeyPage page = View(o);
    EXPECT_EQ(Post(o, page, Assert(page, "alice", alice_, fault)).status(), 403);
    // A fresh invite each round, because the refused enrollment below stores nothing and leaves
    // "carol" enrollable.
    Result<Invitation> inv = store_->CreateEnrollment("carol", false, {"app"}, wall());
    ASSERT_TRUE(inv);
    EXPECT_EQ(EnrollWith(inv->token, "carol", bob_, 0,
                         [&](Ceremony& c) {
                           fault(c);
                           // Turns the get type into a create type while keeping the injected
                           // tail. For example, "webauthn.get\r\n…" becomes
                           // "webauthn.create\r\n…", because position 9 is just after "webauthn."
                           // and "get" is 3 characters. The origin fault leaves the type
                           // untouched.
                           if (c.type.rfind("webauthn.get", 0) == 0) c.type.replace(9, 3, "create");
                         })
                  .status(),
              403);
    // No raw line break may precede the forged text and no CR may appear at all. The line feed
    // must appear escaped as \x0a, so each event stays on one log line.
    EXPECT_EQ(log_.find("\n" + forged), std::string::npos) << log_;
    EXPECT_EQ(log_.find('\r'), std::string::npos) << log_;
    EXPECT_NE(log_.find("\\x0a" + forged), std::string::npos) << log_;
  }
}

TEST_F(RoutesPasskeyTest, TheScriptIsServedFromTheServiceAndThePagesAllowOnlyIt) {
  Answer script = Call("GET", std::string(protocol::kScriptPath));
  ASSERT_EQ(script.status(), 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header("Cache-Control"), "public, max-age=300");
  // The script is served verbatim from PasskeyScript(), which lets the pages' policy allow script
  // only from the service itself.
  EXPECT_EQ(script.text(), PasskeyScript());

  ASSERT_EQ(Enroll("alice", {"app"}, alice_).status(), 200);
  Opened o = Create();
  Answer page = Call("GET", o.link);
  const std::string csp = page.header("Content-Security-Policy");
  // Directive by directive: the script only from the service itself, no inline script.
  std::vector<std::string> directives;
  // Splits the policy on ';' and trims leading spaces, so directives match whatever their order
  // and spacing. Other directives may also be present.
  std::istringstream parts(csp);
  for (std::string d; std::getline(parts, d, ';');)
    directives.push_back(d.substr(d.find_first_not_of(' ')));
  for (const char* want : {"default-src 'none'", "script-src 'self'", "connect-src 'self'"})
    EXPECT_NE(std::find(directives.begin(), directives.end(), want), directives.end()) << csp;
}

TEST_F(RoutesPasskeyTest, TheStartUpLogSaysWhoMayApprove) {
  // Before any enrollment, the startup log describes open mode.
  routes_->LogApprovers();
  EXPECT_NE(log_.find("anyone with the approval link can approve"), std::string::npos) << log_;
  ASSERT_EQ(Enroll("alice", {"app"}, alice_).status(), 200);
  log_.clear();
  routes_->LogApprovers();
  EXPECT_NE(log_.find("approvals need the passkey of an enrolled approver (relying party "
                      "localhost, origin http://localhost:8080)"),
            std::string::npos)
      << log_;

  // The public URL decides both; a default port is left out of the origin, as browsers do.
  log_.clear();
  // The relying party is the host in lower case. Port 443 is dropped from the https origin, and
  // this URL produces no warning.
  routes_->SetPublicUrl("https://Approve.Example:443");
  routes_->LogApprovers();
  EXPECT_NE(log_.find("(relying party approve.example, origin https://approve.example)"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("warning"), std::string::npos) << log_;
  // A public URL naming an IP address, v4 or v6, draws a warning because browsers will not use
  // passkeys there.
  for (const char* url : {"https://10.0.0.5:8443", "http://[::1]:8080"}) {
    log_.clear();
    routes_->SetPublicUrl(url);
    routes_->LogApprovers();
    EXPECT_NE(log_.find("names an IP address, where browsers refuse passkeys"), std::string::npos)
        << url << ": " << log_;
  }
}

}  // namespace
}  // namespace tamrix::service
