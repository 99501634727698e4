// The passkey checks on what the pages post: the JSON bodies, the client data JSON, the
// authenticator data in its binary layout, SPKI public keys and signatures, and base64url.
// Whatever the input, a check that passes must have had what WebAuthn asks for: the right type,
// challenge, origin and relying party, user presence and verification, a signature over exactly
// the bytes that were checked, and a sign count that grows.
//
// Input: byte 0 picks the mode, byte 1 a variant (which real ceremony, which key, the stored
// sign count); the rest is:
//   0: a registration body, checked against a real one's challenge (made by Chromium's
//      virtual authenticator, service/webauthn/testdata/passkey/);
//   1: an assertion body, checked against the real credential and challenge;
//   2: client data JSON, a NUL, then authenticator data, signed here by a key of the target's
//      own, so that the checks after the signature are reached;
//   3: a public key in DER, inside a registration that is right in every other way;
//   4: base64url text.
// TAMRIX_FUZZ_TRACE=1 prints what each check says, for writing seeds.

#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/crypto/base64url.hpp"
#include "service/testing/passkey_ceremony.hpp"
#include "service/webauthn/passkey.hpp"

using namespace tamrix;
using namespace tamrix::service;
using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "passkey oracle: %s\n", what);
  std::abort();
}

template <typename T>
void trace(const char* what, const Result<T>& r) {
  static const bool kTrace = std::getenv("TAMRIX_FUZZ_TRACE") != nullptr;
  if (kTrace) std::fprintf(stderr, "%s: %s\n", what, r ? "passed" : r.error().message().c_str());
}

// A real registration and assertion, and what they were made for.
struct Fixture {
  PasskeyExpectation registration_expected, assertion_expected;
  std::string registration_body, assertion_body;
  PasskeyCredential credential;
  AssertionInput assertion;
};

Fixture loadFixture(const char* name) {
  std::ifstream in(std::string(TAMRIX_SOURCE_DIR) + "/service/webauthn/testdata/passkey/" + name +
                   ".json");
  std::stringstream text;
  text << in.rdbuf();
  const json f = json::parse(text.str(), nullptr, false);
  if (f.is_discarded()) {
    std::fprintf(stderr, "passkey fuzz: cannot read the fixture %s\n", name);
    std::abort();
  }
  Fixture out;
  const std::string origin = f["origin"], rp_id = f["rpId"];
  out.registration_expected = {
      origin, rp_id,
      crypto::Base64UrlDecode(f["registrationChallenge"].get<std::string>()).value()};
  out.assertion_expected = {
      origin, rp_id, crypto::Base64UrlDecode(f["assertionChallenge"].get<std::string>()).value()};
  out.registration_body = f["registration"].dump();
  out.assertion_body = f["assertion"].dump();
  Result<RegistrationInput> reg = ParseRegistration(out.registration_body);
  Result<PasskeyCredential> credential = reg ? VerifyRegistration(*reg, out.registration_expected)
                                             : Result<PasskeyCredential>(reg.error());
  Result<AssertionInput> assertion = ParseAssertion(out.assertion_body);
  if (!credential || !assertion) {
    std::fprintf(stderr, "passkey fuzz: the fixture %s does not verify\n", name);
    std::abort();
  }
  out.credential = *credential;
  out.assertion = *assertion;
  return out;
}

const Fixture& fixture(unsigned which) {
  static const std::array<Fixture, 2> kFixtures = {loadFixture("chromium-es256"),
                                                   loadFixture("chromium-eddsa")};
  return kFixtures[which % 2];
}

// What a passing check must have seen, written from WebAuthn's rules.
void mustConform(std::string_view type, std::string_view client_data, std::string_view auth_data,
                 const PasskeyExpectation& expected) {
  if (client_data.find('\0') != std::string_view::npos) fail("client data with a NUL passed");
  const json c = json::parse(client_data, nullptr, false);
  if (!c.is_object()) fail("client data that is no JSON object passed");
  auto text = [&](const char* key) {
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
  };
  if (text("type") != type) fail("a wrong type passed");
  Result<std::string> challenge = crypto::Base64UrlDecode(text("challenge"));
  if (!challenge || *challenge != expected.challenge) fail("a wrong challenge passed");
  if (text("origin") != expected.origin) fail("a wrong origin passed");
  if (c.contains("crossOrigin") && c["crossOrigin"] == true) fail("a cross-origin call passed");
  if (auth_data.size() < 37) fail("short authenticator data passed");
  if (auth_data.substr(0, 32) != test::Sha256(expected.rp_id)) fail("a wrong relying party passed");
  if ((auth_data[32] & 0x05) != 0x05) fail("no user presence or verification passed");
}

uint32_t signCount(std::string_view auth_data) {
  uint32_t n = 0;
  for (size_t i = 33; i < 37; ++i) n = n << 8 | static_cast<unsigned char>(auth_data[i]);
  return n;
}

void mustGrow(uint32_t stored, uint32_t got) {
  if ((stored != 0 || got != 0) && got <= stored) fail("a sign count that did not grow passed");
}

void registrationBody(std::string_view body, unsigned variant) {
  const Fixture& f = fixture(variant);
  Result<RegistrationInput> in = ParseRegistration(body);
  trace("parse", in);
  if (!in) return;
  Result<PasskeyCredential> credential = VerifyRegistration(*in, f.registration_expected);
  trace("verify", credential);
  if (!credential) return;
  mustConform("webauthn.create", in->client_data_json, in->authenticator_data,
              f.registration_expected);
  if (!(in->authenticator_data[32] & 0x40)) fail("a registration without a credential passed");
  if (credential->id != in->id || credential->public_key != in->public_key ||
      credential->algorithm != in->public_key_algorithm)
    fail("the stored credential is not the one posted");
  if (credential->sign_count != signCount(in->authenticator_data)) fail("the wrong sign count");
}

void assertionBody(std::string_view body, unsigned variant) {
  const Fixture& f = fixture(variant);
  Result<AssertionInput> in = ParseAssertion(body);
  trace("parse", in);
  if (!in) return;
  PasskeyCredential credential = f.credential;
  credential.sign_count = variant / 2 % 4;
  Result<uint32_t> count = VerifyAssertion(*in, credential, f.assertion_expected);
  trace("verify", count);
  if (!count) return;
  // The fixture's signature covers its own bytes only: nothing else may pass with it.
  if (in->authenticator_data != f.assertion.authenticator_data ||
      in->client_data_json != f.assertion.client_data_json || in->id != f.credential.id)
    fail("an assertion passed with a signature over other bytes");
  mustConform("webauthn.get", in->client_data_json, in->authenticator_data, f.assertion_expected);
  mustGrow(credential.sign_count, *count);
}

const test::Signer& signer(unsigned variant) {
  static const test::Signer kEs256 = test::Signer::Make(kCoseEs256);
  static const test::Signer kEdDsa = test::Signer::Make(kCoseEdDsa);
  return variant % 2 ? kEdDsa : kEs256;
}

PasskeyExpectation testExpectation() {
  return {test::kTestOrigin, test::kTestRpId, test::Ceremony{}.challenge};
}

void signedAssertion(std::string_view rest, unsigned variant) {
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return;
  const test::Signer& key = signer(variant);
  AssertionInput in;
  in.id = "credential";
  in.client_data_json = std::string(rest.substr(0, nul));
  in.authenticator_data = std::string(rest.substr(nul + 1));
  in.signature = key.Sign(in.authenticator_data + test::Sha256(in.client_data_json));
  const bool forged = variant & 0x80;
  if (forged) in.signature[in.signature.size() / 2] ^= 0x01;
  const PasskeyCredential credential{"credential", key.Spki(), key.algorithm, (variant >> 1) % 4};
  const PasskeyExpectation expected = testExpectation();
  Result<uint32_t> count = VerifyAssertion(in, credential, expected);
  trace("verify", count);
  if (!count) return;
  if (forged) fail("a signature with a flipped bit passed");
  mustConform("webauthn.get", in.client_data_json, in.authenticator_data, expected);
  mustGrow(credential.sign_count, *count);
  if (*count != signCount(in.authenticator_data)) fail("the wrong sign count");
}

void anyKey(std::string_view der, unsigned variant) {
  static constexpr int64_t kAlgorithms[] = {kCoseEs256, kCoseEdDsa, -257, 0};
  test::Ceremony c{.type = "webauthn.create"};
  RegistrationInput in;
  in.id = c.credential_id;
  in.client_data_json = test::ClientData(c);
  in.authenticator_data = test::AuthData(c, true);
  in.public_key = std::string(der);
  in.public_key_algorithm = kAlgorithms[variant % 4];
  Result<PasskeyCredential> credential = VerifyRegistration(in, testExpectation());
  trace("verify", credential);
  if (!credential) return;
  if (in.public_key_algorithm != kCoseEs256 && in.public_key_algorithm != kCoseEdDsa)
    fail("a key of another algorithm passed");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) fail("a key that does not parse passed");
  const int id = EVP_PKEY_get_base_id(key);
  EVP_PKEY_free(key);
  if (id != (in.public_key_algorithm == kCoseEs256 ? EVP_PKEY_EC : EVP_PKEY_ED25519))
    fail("a key of another type passed");
}

void base64url(std::string_view text) {
  Result<std::string> bytes = crypto::Base64UrlDecode(text);
  // Strict: only the canonical text of some bytes decodes.
  if (bytes && crypto::Base64UrlEncode(*bytes) != text)
    fail("a text that is not canonical decoded");
  Result<std::string> back = crypto::Base64UrlDecode(crypto::Base64UrlEncode(text));
  if (!back || *back != text) fail("encoded bytes do not decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const unsigned variant = data[1];
  switch (data[0] % 5) {
    case 0:
      registrationBody(rest, variant);
      break;
    case 1:
      assertionBody(rest, variant);
      break;
    case 2:
      signedAssertion(rest, variant);
      break;
    case 3:
      anyKey(rest, variant);
      break;
    default:
      base64url(rest);
  }
  return 0;
}
