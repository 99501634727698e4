#pragma once
// Test support for passkeys: a key made in the test stands in for an authenticator, and
// registrations and assertions are built byte by byte, so each fault can be made on purpose.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/webauthn/passkey.hpp"

namespace tamrix::service::test {

/// The origin and relying party the built ceremonies use unless told otherwise.
inline constexpr char kTestOrigin[] = "http://localhost:8080";
inline constexpr char kTestRpId[] = "localhost";

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

/// A key pair made here, standing in for an authenticator.
struct Signer {
  int64_t algorithm = 0;
  Key key;

  /// A fresh P-256 key (kCoseEs256) or Ed25519 key (kCoseEdDsa).
  static Signer Make(int64_t algorithm);
  /// The public key as SPKI DER.
  std::string Spki() const { return SpkiOf(key.get()); }
  static std::string SpkiOf(EVP_PKEY* key);
  /// Signs `message` as an authenticator does (ECDSA with SHA-256, or Ed25519).
  std::string Sign(std::string_view message) const;
};

/// SHA-256 of `data`.
std::string Sha256(std::string_view data);

/// Everything a ceremony is made of; a fault case changes one thing.
struct Ceremony {
  std::string type{};
  std::string challenge = std::string(32, '\x5a');
  std::string client_challenge{};  ///< what the client data says; defaults to `challenge`
  std::string origin = kTestOrigin;
  std::string rp_id = kTestRpId;
  unsigned char flags = 0x05;  ///< UP | UV
  uint32_t sign_count = 0;
  uint32_t stored_count = 0;
  std::string credential_id = "credential-id-\x01\x02\xff";
  std::string posted_id{};  ///< defaults to credential_id
  bool flip_signature_bit = false;
  bool cross_origin = false;
  bool attested = true;           ///< registrations only
  std::string raw_client_data{};  ///< replaces the built client data when set
};

/// The client data JSON the browser would write.
std::string ClientData(const Ceremony& c);
/// Authenticator data; `attested` adds the credential (registrations).
std::string AuthData(const Ceremony& c, bool attested);
/// What the approval page would post, signed by `signer`.
AssertionInput MakeAssertion(const Signer& signer, const Ceremony& c);
/// What the enrollment page would post for `signer`'s key.
RegistrationInput MakeRegistration(const Signer& signer, const Ceremony& c);

}  // namespace tamrix::service::test
