/*
 * Exercises the passkey verifier from both ends. Every signature case runs once per algorithm,
 * ES256 and EdDSA: a test Signer and a Ceremony describe an authenticator's answer,
 * MakeRegistration or MakeAssertion turns it into decoded input, and VerifyRegistration or
 * VerifyAssertion judges it against an expectation built from the test origin and relying party.
 * The fault tables change one thing in an otherwise good ceremony and compare the exact error
 * text, so those messages are part of what the tests pin down. Other tests replay real browser
 * output read from the source tree, check that the served script matches passkey.js, and check
 * that the rendered pages carry the attributes the script reads.
 */
#include "service/webauthn/passkey.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service/testing/passkey_ceremony.hpp"
#include "internal/crypto/base64url.hpp"
#include "service/web/page.hpp"
#include "service/web/passkey_script.hpp"

namespace tamrix::service {
namespace {

using json = nlohmann::json;

using namespace test;

constexpr const char* kOrigin = kTestOrigin;
constexpr const char* kRpId = kTestRpId;

// The service's side takes the ceremony's issued challenge, while the client-data fields come from
// the same Ceremony; a fault that changes only the client side (client_challenge, origin, rp_id)
// therefore makes the two disagree.
PasskeyExpectation Expect(const Ceremony& c) { return {kOrigin, kRpId, c.challenge}; }

class PasskeyAlgorithms : public ::testing::TestWithParam<int64_t> {};
// The name generator turns the COSE number into the ES256 or EdDSA suffix seen in test names.
INSTANTIATE_TEST_SUITE_P(Es256AndEdDsa, PasskeyAlgorithms,
                         ::testing::Values(kCoseEs256, kCoseEdDsa),
                         [](const auto& p) { return p.param == kCoseEs256 ? "ES256" : "EdDSA"; });

TEST_P(PasskeyAlgorithms, AGoodRegistrationThenAGoodAssertionAreAccepted) {
  Signer signer = Signer::Make(GetParam());
  Ceremony reg{.type = "webauthn.create", .sign_count = 0};
  Result<PasskeyCredential> credential =
      VerifyRegistration(MakeRegistration(signer, reg), Expect(reg));
  ASSERT_TRUE(credential) << credential.error().message();
  EXPECT_EQ(credential->id, reg.credential_id);
  EXPECT_EQ(credential->public_key, signer.Spki());
  EXPECT_EQ(credential->algorithm, GetParam());
  EXPECT_EQ(credential->sign_count, 0u);

  // Two approvals in a row, by an authenticator that counts.
  uint32_t stored = credential->sign_count;
  // The counts 1 and 7 show that a count only has to rise, not rise by one. Each pass also gets
  // its own 32-byte challenge, filled with the count's byte.
  for (uint32_t count : {1u, 7u}) {
    Ceremony get{.type = "webauthn.get",
                 .challenge = std::string(32, static_cast<char>(count)),
                 .sign_count = count};
    // Each assertion is checked against the count the previous one returned, the way a route would
    // store it between approvals.
    credential->sign_count = stored;
    Result<uint32_t> next = VerifyAssertion(MakeAssertion(signer, get), *credential, Expect(get));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, count);
    stored = *next;
  }
}

// name labels the failure, change alters a good Ceremony, and reason is the exact error message
// expected.
struct Fault {
  const char* name;
  std::function<void(Ceremony&)> change;
  const char* reason;
};

// Each fault alone, on an otherwise good assertion.
TEST_P(PasskeyAlgorithms, AssertionFaultsAreRefusedEachWithItsReason) {
  Signer signer = Signer::Make(GetParam());
  Signer other = Signer::Make(GetParam());
  // Flag 0x01 is WebAuthn's user-present bit and 0x04 its user-verified bit, so 0x01 alone lacks
  // verification and 0x04 alone lacks presence. The three sign-count cases after a stored 5 (4, 5
  // and 0) show that an equal count or a drop to 0 is refused like any drop.
  const std::vector<Fault> faults = {
      {"flipped signature bit", [](Ceremony& c) { c.flip_signature_bit = true; },
       "signature does not verify"},
      {"another challenge", [](Ceremony& c) { c.client_challenge = std::string(32, 'x'); },
       "challenge does not match"},
      {"challenge not base64url",
       [](Ceremony& c) {
         // The whole client data is replaced. "a+b/" uses the standard alphabet, so it can never
         // equal the challenge's base64url form, and it is reported as a challenge mismatch rather
         // than as bad JSON.
         c.raw_client_data =
             R"({"type":"webauthn.get","challenge":"a+b/","origin":"http://localhost:8080"})";
       },
       "challenge does not match"},
      {"another origin", [](Ceremony& c) { c.origin = "http://localhost:8081"; },
       "origin \"http://localhost:8081\" is not \"http://localhost:8080\""},
      {"origin with a path", [](Ceremony& c) { c.origin = "http://localhost:8080/"; },
       "origin \"http://localhost:8080/\" is not \"http://localhost:8080\""},
      {"another relying party", [](Ceremony& c) { c.rp_id = "example.com"; },
       "relying party does not match"},
      {"user verification clear", [](Ceremony& c) { c.flags = 0x01; }, "user verification missing"},
      {"user presence clear", [](Ceremony& c) { c.flags = 0x04; }, "user presence missing"},
      {"registration type", [](Ceremony& c) { c.type = "webauthn.create"; },
       "type \"webauthn.create\" is not \"webauthn.get\""},
      {"sign count going back", [](Ceremony& c) { c.stored_count = 5, c.sign_count = 4; },
       "sign count went backwards"},
      {"sign count standing still", [](Ceremony& c) { c.stored_count = 5, c.sign_count = 5; },
       "sign count went backwards"},
      {"sign count dropping to 0", [](Ceremony& c) { c.stored_count = 5, c.sign_count = 0; },
       "sign count went backwards"},
      {"cross-origin frame", [](Ceremony& c) { c.cross_origin = true; },
       "called from a frame of another site"},
      {"client data not JSON", [](Ceremony& c) { c.raw_client_data = "{\"type\":"; },
       "client data is not JSON"},
      {"client data with a NUL", [](Ceremony& c) { c.raw_client_data = std::string("{}\0x", 4); },
       "client data is not JSON"},
      {"another credential id", [](Ceremony& c) { c.posted_id = "someone-else"; },
       "credential does not match"},
  };
  // Each fault starts from a fresh good ceremony. The stored credential takes the ceremony's
  // stored_count, which is how the sign-count faults reach the credential side.
  for (const Fault& fault : faults) {
    Ceremony c{.type = "webauthn.get", .sign_count = 0};
    fault.change(c);
    // Field order is id, public_key, algorithm, sign_count.
    PasskeyCredential stored{c.credential_id, signer.Spki(), GetParam(), c.stored_count};
    Result<uint32_t> got = VerifyAssertion(MakeAssertion(signer, c), stored, Expect(c));
    ASSERT_FALSE(got) << fault.name;
    EXPECT_EQ(got.error().message(), fault.reason) << fault.name;
  }

  // Signed by a key other than the stored one.
  Ceremony c{.type = "webauthn.get"};
  // The id matches and the assertion is well formed, but it is signed by another key of the same
  // algorithm, so only the signature check can refuse it.
  PasskeyCredential stored{c.credential_id, signer.Spki(), GetParam(), 0};
  Result<uint32_t> got = VerifyAssertion(MakeAssertion(other, c), stored, Expect(c));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "signature does not verify");
}

// The same one-fault-at-a-time scheme for enrollment. A challenge of 31 bytes differs in length as
// well as content.
TEST_P(PasskeyAlgorithms, RegistrationFaultsAreRefusedEachWithItsReason) {
  Signer signer = Signer::Make(GetParam());
  const std::vector<Fault> faults = {
      {"approval type", [](Ceremony& c) { c.type = "webauthn.get"; },
       "type \"webauthn.get\" is not \"webauthn.create\""},
      {"another challenge", [](Ceremony& c) { c.client_challenge = std::string(31, 'y'); },
       "challenge does not match"},
      {"another origin", [](Ceremony& c) { c.origin = "https://localhost:8080"; },
       "origin \"https://localhost:8080\" is not \"http://localhost:8080\""},
      {"another relying party", [](Ceremony& c) { c.rp_id = "127.0.0.1"; },
       "relying party does not match"},
      {"user verification clear", [](Ceremony& c) { c.flags = 0x01; }, "user verification missing"},
      {"user presence clear", [](Ceremony& c) { c.flags = 0x04; }, "user presence missing"},
      {"no attested credential data", [](Ceremony& c) { c.attested = false; },
       "attested credential data missing"},
      {"posted id not the authenticator's", [](Ceremony& c) { c.posted_id = "other-id"; },
       "credential id does not match the authenticator data"},
  };
  for (const Fault& fault : faults) {
    Ceremony c{.type = "webauthn.create"};
    fault.change(c);
    Result<PasskeyCredential> got = VerifyRegistration(MakeRegistration(signer, c), Expect(c));
    ASSERT_FALSE(got) << fault.name;
    EXPECT_EQ(got.error().message(), fault.reason) << fault.name;
  }
}

// The table covers wrong curves (P-384, and X25519 under -8), an unsupported algorithm (-257 is
// refused by its number before the key is looked at), keys paired with the other algorithm, and
// malformed DER. A valid SPKI with one byte appended must be refused, so the parse has to consume
// the whole input.
TEST(PasskeyRegistration, KeysOfOtherKindsOrAlgorithmsAreRefused) {
  Signer es = Signer::Make(kCoseEs256);
  Signer ed = Signer::Make(kCoseEdDsa);
  // Key holds each generated key, and get() lends it to SpkiOf.
  Key p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  Key x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  struct Case {
    const char* name;
    std::string key;
    int64_t algorithm;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"P-384 key", Signer::SpkiOf(p384.get()), kCoseEs256,
       "public key is neither P-256 nor Ed25519"},
      {"X25519 key", Signer::SpkiOf(x25519.get()), kCoseEdDsa,
       "public key is neither P-256 nor Ed25519"},
      {"RSA key as RS256", Signer::SpkiOf(rsa.get()), -257,
       "algorithm -257 is neither ES256 nor EdDSA"},
      {"P-256 key posted as EdDSA", es.Spki(), kCoseEdDsa,
       "public key does not match algorithm -8"},
      {"Ed25519 key posted as ES256", ed.Spki(), kCoseEs256,
       "public key does not match algorithm -7"},
      {"truncated key", es.Spki().substr(0, 40), kCoseEs256, "public key does not parse"},
      {"key with trailing bytes", es.Spki() + "x", kCoseEs256, "public key does not parse"},
  };
  for (const Case& k : cases) {
    Ceremony c{.type = "webauthn.create"};
    // The registration is built with the good P-256 signer, then only the posted key and algorithm
    // are replaced, so each case fails on the key alone.
    RegistrationInput in = MakeRegistration(es, c);
    in.public_key = k.key;
    in.public_key_algorithm = k.algorithm;
    Result<PasskeyCredential> got = VerifyRegistration(in, Expect(c));
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().message(), k.reason) << k.name;
  }
}

TEST(PasskeyAssertion, AuthenticatorDataTooShortIsRefused) {
  Signer signer = Signer::Make(kCoseEs256);
  Ceremony c{.type = "webauthn.get"};
  AssertionInput in = MakeAssertion(signer, c);
  // WebAuthn authenticator data is at least 37 bytes (32-byte relying-party hash, 1 flag byte,
  // 4-byte counter), so 36 is one byte short.
  in.authenticator_data.resize(36);
  PasskeyCredential stored{c.credential_id, signer.Spki(), kCoseEs256, 0};
  Result<uint32_t> got = VerifyAssertion(in, stored, Expect(c));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "authenticator data is too short");
}

TEST(PasskeyParse, PostedBodiesAreDecodedAndBadOnesNamed) {
  // One body serves both parsers, since each ignores members it does not use. "AQI" decodes to
  // bytes 01 02, "e30" to "{}", and "dXNlcg" to "user".
  json good = {{"csrf", "ignored"},           {"id", "AQI"},           {"clientDataJSON", "e30"},
               {"authenticatorData", "AAAA"}, {"signature", "MEUCIQ"}, {"publicKey", "MCow"},
               {"publicKeyAlgorithm", -7},    {"userHandle", "dXNlcg"}};
  Result<AssertionInput> a = ParseAssertion(good.dump());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "\x01\x02");
  EXPECT_EQ(a->client_data_json, "{}");
  EXPECT_EQ(a->user_handle, "user");
  Result<RegistrationInput> r = ParseRegistration(good.dump());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->public_key_algorithm, -7);

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* reason;
  };
  // Decoding is strict: padding, the +/ alphabet and leftover non-zero bits ("AB" carries 12 bits
  // for one byte) are all refused. A member with the wrong JSON type is reported as missing.
  const std::vector<Case> cases = {
      {"padding", [](json& j) { j["id"] = "AQI="; }, "id is not base64url"},
      {"standard alphabet", [](json& j) { j["signature"] = "ab+/"; }, "signature is not base64url"},
      {"loose bits", [](json& j) { j["authenticatorData"] = "AB"; },
       "authenticatorData is not base64url"},
      {"a number, not text", [](json& j) { j["clientDataJSON"] = 5; }, "clientDataJSON is missing"},
      {"missing member", [](json& j) { j.erase("id"); }, "id is missing"},
      {"bad user handle", [](json& j) { j["userHandle"] = "!"; }, "userHandle is not base64url"},
  };
  for (const Case& k : cases) {
    json body = good;
    k.change(body);
    Result<AssertionInput> got = ParseAssertion(body.dump());
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().message(), k.reason) << k.name;
  }

  json no_alg = good;
  // The algorithm must be a JSON number; the string "-7" counts as absent.
  no_alg["publicKeyAlgorithm"] = "-7";
  EXPECT_EQ(ParseRegistration(no_alg.dump()).error().message(), "publicKeyAlgorithm is missing");
  // "[1]" is JSON but not an object, and "{" is cut short. The third body is five bytes with a NUL
  // after "{}", so the parser must see the whole view rather than stop at the NUL.
  for (std::string_view body :
       {std::string_view("[1]"), std::string_view("{"), std::string_view("{}\0{}", 5)}) {
    EXPECT_EQ(ParseAssertion(body).error().message(), "the answer is not JSON");
  }
}

TEST(PasskeyChallenge, IsThirtyTwoFreshBytes) {
  std::string a = NewPasskeyChallenge();
  EXPECT_EQ(a.size(), 32u);
  // Two fresh 32-byte values colliding is negligible, so inequality is a fair freshness check.
  EXPECT_NE(a, NewPasskeyChallenge());
}

// Without TAMRIX_SOURCE_DIR, paths resolve from the working directory. A missing file yields an
// empty string, which callers treat as missing.
std::string ReadSourceFile(const std::string& relative) {
  const char* dir = std::getenv("TAMRIX_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Made by Chromium's virtual authenticator (ctap2, internal, resident key, user verification)
// through service/web/passkey.js: a registration, then an approval with it; once per key type.
class PasskeyChromium : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Es256AndEdDsa, PasskeyChromium,
                         ::testing::Values("chromium-es256", "chromium-eddsa"), [](const auto& p) {
                           return std::string(p.param) == "chromium-es256" ? "ES256" : "EdDSA";
                         });

// Each fixture holds the origin, the relying party id, both issued challenges in base64url, and
// the posted registration and assertion bodies. Those bodies go through the same parsers the
// routes use.
TEST_P(PasskeyChromium, ARealRegistrationAndAssertionVerify) {
  const std::string file = std::string("service/webauthn/testdata/passkey/") + GetParam() + ".json";
  std::string text = ReadSourceFile(file);
  ASSERT_FALSE(text.empty()) << file << " is missing";
  json fixture = json::parse(text);
  const std::string origin = fixture["origin"];
  const std::string rp_id = fixture["rpId"];
  Result<std::string> reg_challenge =
      crypto::Base64UrlDecode(fixture["registrationChallenge"].get<std::string>());
  Result<std::string> get_challenge =
      crypto::Base64UrlDecode(fixture["assertionChallenge"].get<std::string>());
  ASSERT_TRUE(reg_challenge && get_challenge);

  Result<RegistrationInput> reg = ParseRegistration(fixture["registration"].dump());
  ASSERT_TRUE(reg) << reg.error().message();
  Result<PasskeyCredential> credential = VerifyRegistration(*reg, {origin, rp_id, *reg_challenge});
  ASSERT_TRUE(credential) << credential.error().message();
  EXPECT_EQ(credential->algorithm, fixture["registration"]["publicKeyAlgorithm"].get<int64_t>());

  Result<AssertionInput> assertion = ParseAssertion(fixture["assertion"].dump());
  ASSERT_TRUE(assertion) << assertion.error().message();
  Result<uint32_t> count =
      VerifyAssertion(*assertion, *credential, {origin, rp_id, *get_challenge});
  ASSERT_TRUE(count) << count.error().message();

  // The same assertion against the registration's challenge, or after its count was stored.
  EXPECT_EQ(
      VerifyAssertion(*assertion, *credential, {origin, rp_id, *reg_challenge}).error().message(),
      "challenge does not match");
  // A replay is refused only when the authenticator counts. With a count of 0, storing it would
  // leave the credential unchanged, so that check is skipped.
  if (*count > 0) {
    PasskeyCredential later = *credential;
    later.sign_count = *count;
    EXPECT_EQ(VerifyAssertion(*assertion, later, {origin, rp_id, *get_challenge}).error().message(),
              "sign count went backwards");
  }
}

TEST(PasskeyScript, IsTheFileInTheSourceTree) {
  std::string file = ReadSourceFile("service/web/passkey.js");
  ASSERT_FALSE(file.empty());
  // The served script must equal the tree's passkey.js byte for byte, so the two cannot drift
  // apart.
  EXPECT_EQ(PasskeyScript(), file);
}

}  // namespace
}  // namespace tamrix::service

namespace tamrix::service {
namespace {

// What the script relies on and what a person without script is told, on both passkey pages;
// a hostile name stays text; and the open mode's page without any of it.
TEST(PasskeyPages, CarryTheScriptContractAndEscapeEveryValue) {
  // Values with quotes, < and & check escaping in text and attributes alike: the token shows up as
  // &quot; inside the data-options, data-post and href URLs.
  EnrollView enroll{"tok\"en",   "cs<rf", "eve \"<script>\"",       {"demo"}, false,
                    "localhost", "noon",  "https://approve.example"};
  ApprovalView view;
  view.link = "l&1";
  view.csrf = "c1";
  view.bundle_name = "demo";
  view.names = {"A"};
  // The allowed credential ids should come out space-separated in data-credentials.
  PasskeyApprovalView passkey{"ch", "localhost", {"id1", "id2"}, "https://approve.example"};
  // Rendered without passkey data, the approval page falls back to its open mode.
  const std::string open_mode = RenderApprovalPage(view);
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> wanted;
  };
  const std::vector<Case> cases = {
      {"enroll",
       RenderEnrollPage(enroll),
       {">Create passkey</button>", "data-passkey=\"enroll\"",
        "data-options=\"/enroll/tok&quot;en/options\"", "data-post=\"/enroll/tok&quot;en\"",
        "data-csrf=\"cs&lt;rf\"", "eve &quot;&lt;script&gt;&quot;", "<noscript>",
        "href=\"https://approve.example/enroll/tok&quot;en\""}},
      {"approve",
       RenderApprovalPage(view, &passkey),
       {">Approve with passkey</button>", ">Deny</button>", "data-passkey=\"approve\"",
        "data-post=\"/a/l&amp;1/passkey\"", "data-csrf=\"c1\"", "data-rp-id=\"localhost\"",
        "data-challenge=\"ch\"", "data-credentials=\"id1 id2\"",
        "href=\"https://approve.example/a/l&amp;1\"", "<noscript>"}},
  };
  for (const Case& c : cases) {
    for (const std::string& want : c.wanted) {
      EXPECT_NE(c.html.find(want), std::string::npos) << c.name << " lacks " << want;
    }
    // One script, from the service itself: the policy allows no inline script.
    const std::string tag = "<script src=\"/static/passkey.js\" defer></script>";
    // The first script tag must be the external one with defer, and none may follow, because the
    // policy allows no inline script.
    size_t first = c.html.find("<script");
    EXPECT_EQ(c.html.substr(first, tag.size()), tag) << c.name;
    EXPECT_EQ(c.html.find("<script", first + 1), std::string::npos) << c.name;
    // Passkey pages must offer no plain approve form field, so approving goes only through the
    // passkey; a Deny button is still expected.
    EXPECT_EQ(c.html.find("decision\" value=\"approve"), std::string::npos) << c.name;
  }

  // Nobody enrolled: the plain forms, no script, and the page says who may approve.
  for (const std::string want : {"decision\" value=\"approve\"", "decision\" value=\"deny\"",
                                 "anyone with this link can approve"})
    EXPECT_NE(open_mode.find(want), std::string::npos) << "open mode lacks " << want;
  // The open mode carries the plain approve and deny fields, and no script or passkey button.
  EXPECT_EQ(open_mode.find("<script"), std::string::npos);
  EXPECT_EQ(open_mode.find("Approve with passkey"), std::string::npos);
}

}  // namespace
}  // namespace tamrix::service
