// The age reader, with one identity fixed in the target.
//
// An input that starts with "P" describes a file to make: [P][size: 3][mode: 1][where: 4]
// [pattern...]. The target encrypts `size` bytes of the repeated pattern to its identity
// (deterministically, every random value drawn from the input's hash), armored when mode
// bit 0 is set, and the file must open to exactly those bytes. With mode bit 1 one byte at
// `where` is changed, with bit 2 the file is cut there: either must then be refused, as age
// files are not malleable. An input that starts with "I" is an identity file. Any other
// input is a file as it stands.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "service/age/age.hpp"

using namespace tamrix;

namespace {

// Secret key 0x40, 0x41, ..., 0x5f; its recipient is age10xnrrmk7r0uunrcjqvkdatwsu7s8jwv0c7r
// t3rxggmkgntu955dq25yyzj, to which the committed seeds are encrypted.
constexpr std::string_view kIdentity =
    "AGE-SECRET-KEY-1GPQ5YS6YG4RYWJZFFF95CN2WFAG9Z5JN2324V46CT9D9KHZATE0S5FAZ64";

const service::AgeIdentities& identities() {
  static const service::AgeIdentities ids = [] {
    Result<service::AgeIdentities> r = service::ParseAgeIdentities(kIdentity, "fuzz");
    if (!r || r->size() != 1) std::abort();
    return std::move(r).value();
  }();
  return ids;
}

void hkdf(const unsigned char* ikm, size_t ikm_size, const unsigned char* salt, size_t salt_size,
          const char* info, unsigned char* out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  unsigned char empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm),
                                        ikm_size),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, salt_size ? const_cast<unsigned char*>(salt) : &empty, salt_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info),
                                        std::strlen(info)),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx, out, 32, params) != 1) std::abort();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
}

std::string base64(const unsigned char* data, size_t size, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// An age file of `plaintext` for the fixed identity, every random value drawn from `seed`.
std::string encrypt(std::string_view plaintext, const unsigned char seed[32], bool armor) {
  auto draw = [&](const char* what, unsigned char* out, size_t size) {
    crypto_generichash(out, size, reinterpret_cast<const unsigned char*>(what), std::strlen(what),
                       seed, 32);
  };
  unsigned char identity[32], recipient[32];
  for (int i = 0; i < 32; ++i) identity[i] = static_cast<unsigned char>(0x40 + i);
  crypto_scalarmult_base(recipient, identity);
  unsigned char file_key[16], ephemeral[32], share[32], shared[32], nonce[16];
  draw("file key", file_key, sizeof file_key);
  draw("ephemeral", ephemeral, sizeof ephemeral);
  draw("nonce", nonce, sizeof nonce);
  crypto_scalarmult_base(share, ephemeral);
  if (crypto_scalarmult(shared, ephemeral, recipient) != 0) std::abort();
  unsigned char salt[64], wrap_key[32], body[32];
  std::memcpy(salt, share, 32);
  std::memcpy(salt + 32, recipient, 32);
  hkdf(shared, 32, salt, 64, "age-encryption.org/v1/X25519", wrap_key);
  const unsigned char zero_nonce[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key, 16, nullptr, 0, nullptr,
                                            zero_nonce, wrap_key);
  const int raw = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string file = "age-encryption.org/v1\n-> X25519 " + base64(share, 32, raw) + "\n" +
                     base64(body, 32, raw) + "\n---";
  unsigned char mac_key[32], mac[32];
  hkdf(file_key, 16, nullptr, 0, "header", mac_key);
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), mac_key, 32, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
       mac, &mac_size);
  file += " " + base64(mac, 32, raw) + "\n";
  file.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  unsigned char payload_key[32];
  hkdf(file_key, 16, nonce, 16, "payload", payload_key);
  constexpr size_t kChunk = 64 * 1024;
  size_t done = 0;
  for (uint64_t counter = 0;; ++counter) {
    const size_t size = std::min(kChunk, plaintext.size() - done);
    const bool last = done + size == plaintext.size();
    unsigned char chunk_nonce[12] = {};
    for (int i = 0; i < 8; ++i)
      chunk_nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
    chunk_nonce[11] = last ? 1 : 0;
    std::string sealed(size + 16, '\0');
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), nullptr,
        reinterpret_cast<const unsigned char*>(plaintext.data()) + done, size, nullptr, 0, nullptr,
        chunk_nonce, payload_key);
    file += sealed;
    done += size;
    if (last) break;
  }
  if (!armor) return file;
  const std::string b64 = base64(reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                                 sodium_base64_VARIANT_ORIGINAL);
  std::string out = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END AGE ENCRYPTED FILE-----\n";
}

void madeFile(std::string_view in) {
  if (in.size() < 9) return;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  // Up to three chunks and a little more, so that every chunk boundary can be met.
  const size_t size = (size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3]) % (3 * 65536 + 2);
  const unsigned mode = p[4];
  const uint32_t where = uint32_t{p[5]} << 24 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 8 | p[8];
  const std::string_view pattern = in.substr(9);
  std::string plaintext(size, '\0');
  if (!pattern.empty()) {
    for (size_t i = 0; i < size; ++i) plaintext[i] = pattern[i % pattern.size()];
  }
  unsigned char seed[32];
  crypto_generichash(seed, sizeof seed, p, in.size(), nullptr, 0);
  const bool armor = mode & 1;
  std::string file = encrypt(plaintext, seed, armor);

  Result<crypto::SecretBytes> opened = service::DecryptAge(file, identities());
  if (!opened || opened->view() != plaintext) std::abort();

  // The end line and its line feed may lose or gain white space and still be the same armor.
  const size_t editable = armor ? file.rfind("-----END") : file.size();
  if (mode & 2) {
    const size_t at = where % editable;
    const char by = static_cast<char>(pattern.empty() ? 1 : pattern[0] ? pattern[0] : 1);
    file[at] = static_cast<char>(file[at] ^ by);
  } else if (mode & 4) {
    file.resize(where % editable);
  } else {
    return;
  }
  Result<crypto::SecretBytes> damaged = service::DecryptAge(file, identities());
  if (damaged || damaged.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262144) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty() && in[0] == 'P') {
    madeFile(in);
    return 0;
  }
  if (!in.empty() && in[0] == 'I') {
    Result<service::AgeIdentities> ids = service::ParseAgeIdentities(in.substr(1), "fuzz");
    if (ids ? ids->Recipients().size() != ids->size() || ids->size() == 0
            : ids.error().message().rfind("fuzz", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  Result<crypto::SecretBytes> opened = service::DecryptAge(in, identities());
  if (!opened && opened.error().message().empty()) std::abort();
  return 0;
}
