#pragma once
// Passkeys (WebAuthn) on the server: checking a new credential and checking an approval signed
// with one.
//
// Library: OpenSSL's EVP interface (d2i_PUBKEY, EVP_DigestVerify: ECDSA P-256 with SHA-256, and
// Ed25519), fed the public key as SPKI DER from the browser's getPublicKey() and the
// authenticator data from getAuthenticatorData(), read in its fixed binary layout. The service
// links OpenSSL for TLS already, and the server parses no CBOR. libfido2's fido_assert_verify
// checks the same signature from es256_pk/eddsa_pk, but wants COSE keys and CBOR-wrapped
// authenticator data, and its credential checks expect an attestation we ask browsers not to
// send; OpenSSL with libcbor would mean decoding attestation objects and COSE keys ourselves.
// What we give up: the key in the authenticator data is taken as the browser converted it, the
// same browser that writes the client data; with attestation "none" nothing vouches for it anyway.
//
// HTTP contract of service/web/passkey.js (JSON bodies, Content-Type: application/json; every
// POST carries the page's "csrf" token, which must also match a SameSite=Strict cookie, and the
// approval POST carries the link's "secret" too; byte strings are base64url without padding):
//
//   GET  /enroll/TOKEN           enrollment page: an element with data-passkey="enroll",
//                                data-options="/enroll/TOKEN/options", data-post="/enroll/TOKEN",
//                                data-csrf
//   POST /enroll/TOKEN/options   {"csrf"} -> 200 {"challenge", "rp": {"id", "name"},
//                                "user": {"id", "name", "displayName"}, "excludeCredentials":
//                                [id, ...] (optional)}; the challenge is single use
//   POST /enroll/TOKEN           {"csrf", "id", "clientDataJSON", "authenticatorData",
//                                "publicKey", "publicKeyAlgorithm": -7 | -8}
//                                -> 200 {"ok": true, "message"} | 4xx {"error"}
//   GET  /a/TOKEN                approval page: an element with data-passkey="approve",
//                                data-post="/a/TOKEN/passkey", data-csrf,
//                                data-rp-id, data-challenge (made with the page view, single
//                                use, gone with the request), data-credentials (allowed ids,
//                                space-separated)
//   POST /a/TOKEN/passkey        {"csrf", "id", "clientDataJSON", "authenticatorData",
//                                "signature", "userHandle" (may be "")}
//                                -> 200 {"ok": true, "message"} | 4xx {"error"}
//
//   GET  /static/passkey.js      PasskeyScript(), as text/javascript
//
// The pages' Content-Security-Policy needs script-src 'self' and connect-src 'self' (the script
// posts with fetch) on top of today's default-src 'none'.
//
// Left to the routes: looking the credential up by id (unknown -> refused), whether its
// approver may approve the bundle, and spending the challenge so an assertion counts once.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors.hpp"

namespace tamrix::service {

/// COSE algorithm numbers of the two key types we accept.
constexpr int64_t kCoseEs256 = -7;
constexpr int64_t kCoseEdDsa = -8;

/// What the page must have been made for: all three come from the service, never the browser.
struct PasskeyExpectation {
  std::string origin;     ///< e.g. "https://approve.example.com" or "http://localhost:8080"
  std::string rp_id;      ///< the public URL's host
  std::string challenge;  ///< raw bytes, as issued
};

/// A stored credential.
struct PasskeyCredential {
  std::string id;          ///< raw credential id bytes
  std::string public_key;  ///< SPKI DER
  int64_t algorithm = 0;   ///< kCoseEs256 or kCoseEdDsa
  uint32_t sign_count = 0;
};

/// A registration as the enrollment page posts it, decoded.
struct RegistrationInput {
  std::string id;  ///< raw bytes
  std::string client_data_json;
  std::string authenticator_data;
  std::string public_key;  ///< SPKI DER
  int64_t public_key_algorithm = 0;
};

/// An assertion as the approval page posts it, decoded.
struct AssertionInput {
  std::string id;  ///< raw bytes
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::string user_handle;  ///< raw bytes, may be empty
};

/// Reads the enrollment page's JSON body (other members, such as "csrf", are ignored).
Result<RegistrationInput> ParseRegistration(std::string_view body);

/// Reads the approval page's JSON body (other members, such as "secret", are ignored).
Result<AssertionInput> ParseAssertion(std::string_view body);

/// Checks a new credential; gives it back ready to store.
Result<PasskeyCredential> VerifyRegistration(const RegistrationInput& input,
                                             const PasskeyExpectation& expected);

/// Checks an approval signed with `credential`; gives the sign count to store.
Result<uint32_t> VerifyAssertion(const AssertionInput& input, const PasskeyCredential& credential,
                                 const PasskeyExpectation& expected);

/// A fresh challenge: 32 random bytes.
std::string NewPasskeyChallenge();

}  // namespace tamrix::service
