#include "service/webauthn/passkey.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/crypto/base64url.hpp"

namespace tamrix::service {

namespace {

using json = nlohmann::json;

// Authenticator data: rpIdHash 32, flags 1, signCount 4 (big-endian), then with AT set the
// attested credential data: aaguid 16, credential id length 2 (big-endian), credential id,
// credential public key (COSE; the browser gives us the same key as SPKI).
constexpr size_t kRpIdHashSize = 32;
constexpr size_t kFixedSize = kRpIdHashSize + 1 + 4;
constexpr size_t kAaguidSize = 16;
constexpr unsigned char kFlagUserPresent = 0x01;
constexpr unsigned char kFlagUserVerified = 0x04;
constexpr unsigned char kFlagAttestedData = 0x40;

struct AuthData {
  std::string_view rp_id_hash;
  unsigned char flags = 0;
  uint32_t sign_count = 0;
  std::string_view credential_id;  // empty unless attested credential data is present
};

Result<AuthData> ReadAuthData(std::string_view data, bool want_credential) {
  if (data.size() < kFixedSize) return Error("authenticator data is too short");
  AuthData a;
  a.rp_id_hash = data.substr(0, kRpIdHashSize);
  a.flags = static_cast<unsigned char>(data[kRpIdHashSize]);
  for (size_t i = 0; i < 4; ++i) {
    a.sign_count = (a.sign_count << 8) | static_cast<unsigned char>(data[kRpIdHashSize + 1 + i]);
  }
  if (!want_credential) return a;
  if (!(a.flags & kFlagAttestedData)) return Error("attested credential data missing");
  size_t at = kFixedSize + kAaguidSize;
  if (data.size() < at + 2) return Error("authenticator data is too short");
  size_t length = (static_cast<size_t>(static_cast<unsigned char>(data[at])) << 8) |
                  static_cast<unsigned char>(data[at + 1]);
  at += 2;
  // At least one byte of public key must follow the id.
  if (length == 0 || data.size() <= at + length) return Error("authenticator data is too short");
  a.credential_id = data.substr(at, length);
  return a;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    throw std::runtime_error("SHA-256 failed");  // only on allocation failure; caught below
  }
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The SPKI DER key, when it is a P-256 key for ES256 or an Ed25519 key for EdDSA.
Result<Key> ReadPublicKey(std::string_view der, int64_t algorithm) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("public key does not parse");
  }
  int64_t kind = 0;
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
    kind = kCoseEdDsa;
  } else if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) {
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1 &&
        std::string_view(group, length) == "prime256v1") {
      kind = kCoseEs256;
    }
  }
  if (kind == 0) return Error("public key is neither P-256 nor Ed25519");
  if (kind != algorithm) {
    return Error("public key does not match algorithm " + std::to_string(algorithm));
  }
  return key;
}

bool SignatureVerifies(EVP_PKEY* key, int64_t algorithm, std::string_view message,
                       std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 hashes internally and takes no digest.
  const EVP_MD* md = algorithm == kCoseEs256 ? EVP_sha256() : nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The checks both ceremonies share: client data, then the relying party and the two flags.
Result<AuthData> CheckCommon(std::string_view type, std::string_view client_data_json,
                             std::string_view authenticator_data, bool want_credential,
                             const PasskeyExpectation& expected) {
  // This JSON reader stops quietly at a NUL byte; the browser never sends one.
  if (client_data_json.find('\0') != std::string_view::npos) {
    return Error("client data is not JSON");
  }
  json client = json::parse(client_data_json, nullptr, false);
  if (client.is_discarded() || !client.is_object()) return Error("client data is not JSON");
  auto text = [&](const char* key) -> const std::string* {
    auto it = client.find(key);
    return it != client.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* got_type = text("type");
  if (!got_type || *got_type != type) {
    return Error("type \"" + (got_type ? *got_type : std::string()) + "\" is not \"" +
                 std::string(type) + "\"");
  }
  const std::string* challenge = text("challenge");
  if (!challenge) return Error("challenge does not match");
  Result<std::string> challenge_bytes = crypto::Base64UrlDecode(*challenge);
  if (!challenge_bytes || expected.challenge.empty() ||
      !SameBytes(*challenge_bytes, expected.challenge)) {
    return Error("challenge does not match");
  }
  const std::string* origin = text("origin");
  if (!origin || *origin != expected.origin) {
    return Error("origin \"" + (origin ? *origin : std::string()) + "\" is not \"" +
                 expected.origin + "\"");
  }
  auto cross = client.find("crossOrigin");
  if (cross != client.end() && cross->is_boolean() && cross->get<bool>()) {
    return Error("called from a frame of another site");
  }

  Result<AuthData> auth = ReadAuthData(authenticator_data, false);
  if (!auth) return auth.take_error();
  if (!SameBytes(auth->rp_id_hash, Sha256(expected.rp_id))) {
    return Error("relying party does not match");
  }
  if (!(auth->flags & kFlagUserPresent)) return Error("user presence missing");
  if (!(auth->flags & kFlagUserVerified)) return Error("user verification missing");
  if (want_credential) return ReadAuthData(authenticator_data, true);
  return auth;
}

Result<std::string> Field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return Error(std::string(key) + " is missing");
  Result<std::string> bytes = crypto::Base64UrlDecode(it->get_ref<const std::string&>());
  if (!bytes) return Error(std::string(key) + " is not base64url");
  return bytes;
}

Result<json> ReadBody(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return Error("the answer is not JSON");
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Error("the answer is not JSON");
  return parsed;
}

}  // namespace

std::string NewPasskeyChallenge() {
  std::string challenge(32, '\0');
  randombytes_buf(challenge.data(), challenge.size());
  return challenge;
}

Result<RegistrationInput> ParseRegistration(std::string_view body) {
  Result<json> parsed = ReadBody(body);
  if (!parsed) return parsed.take_error();
  RegistrationInput in;
  for (auto [key, out] : {std::pair{"id", &in.id},
                          {"clientDataJSON", &in.client_data_json},
                          {"authenticatorData", &in.authenticator_data},
                          {"publicKey", &in.public_key}}) {
    Result<std::string> bytes = Field(*parsed, key);
    if (!bytes) return bytes.take_error();
    *out = std::move(bytes).value();
  }
  auto alg = parsed->find("publicKeyAlgorithm");
  if (alg == parsed->end() || !alg->is_number_integer()) {
    return Error("publicKeyAlgorithm is missing");
  }
  in.public_key_algorithm = alg->get<int64_t>();
  return in;
}

Result<AssertionInput> ParseAssertion(std::string_view body) {
  Result<json> parsed = ReadBody(body);
  if (!parsed) return parsed.take_error();
  AssertionInput in;
  for (auto [key, out] : {std::pair{"id", &in.id},
                          {"clientDataJSON", &in.client_data_json},
                          {"authenticatorData", &in.authenticator_data},
                          {"signature", &in.signature}}) {
    Result<std::string> bytes = Field(*parsed, key);
    if (!bytes) return bytes.take_error();
    *out = std::move(bytes).value();
  }
  if (parsed->contains("userHandle")) {
    Result<std::string> handle = Field(*parsed, "userHandle");
    if (!handle) return handle.take_error();
    in.user_handle = std::move(handle).value();
  }
  return in;
}

Result<PasskeyCredential> VerifyRegistration(const RegistrationInput& input,
                                             const PasskeyExpectation& expected) try {
  Result<AuthData> auth = CheckCommon("webauthn.create", input.client_data_json,
                                      input.authenticator_data, true, expected);
  if (!auth) return auth.take_error();
  if (input.id.empty() || !SameBytes(auth->credential_id, input.id)) {
    return Error("credential id does not match the authenticator data");
  }
  if (input.public_key_algorithm != kCoseEs256 && input.public_key_algorithm != kCoseEdDsa) {
    return Error("algorithm " + std::to_string(input.public_key_algorithm) +
                 " is neither ES256 nor EdDSA");
  }
  Result<Key> key = ReadPublicKey(input.public_key, input.public_key_algorithm);
  if (!key) return key.take_error();
  return PasskeyCredential{input.id, input.public_key, input.public_key_algorithm,
                           auth->sign_count};
} catch (const std::exception&) {
  return Error("out of memory");
}

Result<uint32_t> VerifyAssertion(const AssertionInput& input, const PasskeyCredential& credential,
                                 const PasskeyExpectation& expected) try {
  if (!SameBytes(input.id, credential.id)) return Error("credential does not match");
  Result<AuthData> auth = CheckCommon("webauthn.get", input.client_data_json,
                                      input.authenticator_data, false, expected);
  if (!auth) return auth.take_error();
  Result<Key> key = ReadPublicKey(credential.public_key, credential.algorithm);
  if (!key) return Error::Wrap("stored credential", key.take_error());
  std::string message = input.authenticator_data + Sha256(input.client_data_json);
  if (!SignatureVerifies(key->get(), credential.algorithm, message, input.signature)) {
    return Error("signature does not verify");
  }
  // Many passkeys never count: 0 after 0 is fine. Anything else must grow, so a cloned key
  // that replays an older count (or drops back to 0) is caught.
  bool counts = auth->sign_count != 0 || credential.sign_count != 0;
  if (counts && auth->sign_count <= credential.sign_count) {
    return Error("sign count went backwards");
  }
  return auth->sign_count;
} catch (const std::exception&) {
  return Error("out of memory");
}

}  // namespace tamrix::service
