// Base64, the sealed box and the variable-set JSON, with a key pair fixed in the target.
//
// An input that starts with "P" is a plaintext: it is sealed properly to the key pair first
// (deterministically, the ephemeral key drawn from the plaintext's hash), so that the box
// opens and the JSON decoder sees the fuzzed bytes. Any other input is the ciphertext text as
// the service would send it.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/sealedbox.hpp"
#include "internal/varset.hpp"

using namespace tamrix;

namespace {

const crypto::Keypair& keypair() {
  static const crypto::Keypair kp = [] {
    Result<crypto::Keypair> r = crypto::GenerateKeypair([](unsigned char* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0x40 + i);
      return Error();
    });
    if (!r) std::abort();
    return std::move(r).value();
  }();
  return kp;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// libsodium's sealed box, with the ephemeral key from a seed instead of the random source.
std::string seal(std::string_view plaintext) {
  const auto& pk = keypair().PublicKey();
  unsigned char seed[crypto_box_SEEDBYTES];
  crypto_generichash(seed, sizeof seed, reinterpret_cast<const unsigned char*>(plaintext.data()),
                     plaintext.size(), nullptr, 0);
  unsigned char epk[crypto_box_PUBLICKEYBYTES], esk[crypto_box_SECRETKEYBYTES];
  if (crypto_box_seed_keypair(epk, esk, seed) != 0) std::abort();
  unsigned char nonce[crypto_box_NONCEBYTES];
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sizeof nonce);
  crypto_generichash_update(&st, epk, sizeof epk);
  crypto_generichash_update(&st, pk.data(), pk.size());
  crypto_generichash_final(&st, nonce, sizeof nonce);
  std::vector<unsigned char> box(crypto_box_SEALBYTES + plaintext.size());
  std::memcpy(box.data(), epk, sizeof epk);
  if (crypto_box_easy(box.data() + sizeof epk,
                      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      nonce, pk.data(), esk) != 0) {
    std::abort();
  }
  return base64(box);
}

// The plain definition: shortest forms of scalar values only.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Our decoder must agree with the JSON library's document parser: an object of strings and
// nulls gives that map, anything else an error. Not where the library stops early (at a NUL
// byte) or skips a byte order mark, nor where it rejects what we repair: invalid UTF-8 and
// unpaired surrogate escapes, which we take as U+FFFD.
void checkAgainstDocumentParser(std::string_view plaintext, const VariableSet& vars, bool ok) {
  if (plaintext.find('\0') != std::string_view::npos || plaintext.substr(0, 3) == "\xef\xbb\xbf") {
    return;
  }
  nlohmann::json doc = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (doc.is_discarded() &&
      (!validUtf8(plaintext) || plaintext.find("\\u") != std::string_view::npos)) {
    return;
  }
  // A top-level null is an empty set, and no error.
  bool want_ok = !doc.is_discarded() && (doc.is_object() || doc.is_null());
  std::map<std::string, std::string> want;
  if (want_ok) {
    for (auto& [k, v] : doc.items()) {
      if (v.is_null()) {
        want[k] = "";
      } else if (v.is_string()) {
        want[k] = v.get<std::string>();
      } else {
        want_ok = false;
      }
    }
  }
  if (ok != want_ok) std::abort();
  if (ok && std::map<std::string, std::string>(vars.begin(), vars.end()) != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const crypto::Keypair& kp = keypair();

  if (!in.empty() && in[0] == 'P') {
    const std::string_view plaintext = in.substr(1);
    const std::string box = seal(plaintext);
    Result<crypto::SecretBytes> opened = kp.DecryptSealedBox(box);
    if (!opened || opened->view() != plaintext) std::abort();
    VariableSet vars;
    Error err = kp.DecryptSealedBoxJSON(box, vars);
    if (err && err.message().rfind("parse JSON: ", 0) != 0) std::abort();
    checkAgainstDocumentParser(plaintext, vars, !err);
    return 0;
  }

  VariableSet vars;
  Error err = kp.DecryptSealedBoxJSON(in, vars);
  if (!err) return 0;  // a real box (from a seed)
  if (err.message().empty()) std::abort();
  // Text that libsodium's strict decoder takes whole is base64 for ours too. Only ASCII
  // texts without NUL: libsodium skips a NUL byte as if it were in its list of characters to
  // ignore, and reads some bytes above 0x7f as alphabet characters.
  for (char c : in) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return 0;
  }
  std::vector<unsigned char> bin(in.size() + 1);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin.data(), bin.size(), in.data(), in.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) == 0 &&
      end == in.data() + in.size() && err.message().rfind("decode ciphertext", 0) == 0) {
    std::abort();
  }
  return 0;
}
