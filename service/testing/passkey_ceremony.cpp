#include "service/testing/passkey_ceremony.hpp"

#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/crypto/base64url.hpp"

namespace tamrix::service::test {

namespace {

std::string BigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

Signer Signer::Make(int64_t algorithm) {
  EVP_PKEY* key = algorithm == kCoseEs256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("key generation failed");
  return Signer{algorithm, Key(key)};
}

std::string Signer::SpkiOf(EVP_PKEY* key) {
  int size = i2d_PUBKEY(key, nullptr);
  std::string der(static_cast<size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &p);
  return der;
}

std::string Signer::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t size = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, algorithm == kCoseEs256 ? EVP_sha256() : nullptr,
                         nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1)
    throw std::runtime_error("signing failed");
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, data,
                     message.size()) != 1)
    throw std::runtime_error("signing failed");
  sig.resize(size);
  return sig;
}

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
             EVP_sha256(), nullptr);
  return out;
}

std::string ClientData(const Ceremony& c) {
  if (!c.raw_client_data.empty()) return c.raw_client_data;
  nlohmann::json data = {
      {"type", c.type},
      {"challenge",
       crypto::Base64UrlEncode(c.client_challenge.empty() ? c.challenge : c.client_challenge)},
      {"origin", c.origin},
      {"crossOrigin", c.cross_origin}};
  return data.dump();
}

std::string AuthData(const Ceremony& c, bool attested) {
  std::string data = Sha256(c.rp_id);
  data += static_cast<char>(attested ? c.flags | 0x40 : c.flags);
  data += BigEndian(c.sign_count, 4);
  if (attested) {
    data += std::string(16, '\0');  // aaguid: "none" attestation zeroes it
    data += BigEndian(c.credential_id.size(), 2);
    data += c.credential_id;
    data += "\xa5\x01\x02\x03\x26";  // the start of a COSE key; the SPKI form is what we read
  }
  return data;
}

AssertionInput MakeAssertion(const Signer& signer, const Ceremony& c) {
  AssertionInput in;
  in.id = c.posted_id.empty() ? c.credential_id : c.posted_id;
  in.client_data_json = ClientData(c);
  in.authenticator_data = AuthData(c, false);
  in.signature = signer.Sign(in.authenticator_data + Sha256(in.client_data_json));
  if (c.flip_signature_bit) in.signature[in.signature.size() / 2] ^= 0x10;
  return in;
}

RegistrationInput MakeRegistration(const Signer& signer, const Ceremony& c) {
  RegistrationInput in;
  in.id = c.posted_id.empty() ? c.credential_id : c.posted_id;
  in.client_data_json = ClientData(c);
  in.authenticator_data = AuthData(c, c.attested);
  in.public_key = signer.Spki();
  in.public_key_algorithm = signer.algorithm;
  return in;
}

}  // namespace tamrix::service::test
