#include "internal/crypto/sealedbox.hpp"

#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "internal/crypto/varset_json.hpp"

namespace tamrix::crypto {
namespace {

constexpr char kDecryptionFailed[] = "decryption failed (invalid ciphertext or wrong keypair)";
constexpr size_t kKeySize = crypto_box_SECRETKEYBYTES;
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);

// Plaintexts up to this size get sodium_malloc's guard pages. Above it, mapping, guarding and
// locking fresh pages on every open costs more than the open itself, and a locked heap buffer
// that is zeroed before it is freed keeps the secret out of swap and freed memory all the same.
constexpr size_t kGuardedLimit = 64 * 1024;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// ---- base64 -------------------------------------------------------------------------------

constexpr unsigned char kBad = 0xff;
constexpr unsigned char kNewline = 0xfe;
constexpr unsigned char kPad = 0xfd;

constexpr std::array<unsigned char, 256> makeBase64Table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  t['\r'] = kNewline;
  t['\n'] = kNewline;
  t['='] = kPad;
  return t;
}
constexpr std::array<unsigned char, 256> kBase64 = makeBase64Table();

// For the fast loop: each alphabet character's six bits already in their place among a
// group's 24 (shift 18, 12, 6 or 0); any other character sets the top bit.
constexpr uint32_t kNotAlphabet = 0x80000000u;
constexpr std::array<uint32_t, 256> makeShiftedTable(int shift) {
  std::array<uint32_t, 256> t{};
  for (size_t c = 0; c < 256; ++c)
    t[c] = kBase64[c] < 64 ? uint32_t{kBase64[c]} << shift : kNotAlphabet;
  return t;
}
constexpr std::array<uint32_t, 256> kSextet0 = makeShiftedTable(18),
                                    kSextet1 = makeShiftedTable(12), kSextet2 = makeShiftedTable(6),
                                    kSextet3 = makeShiftedTable(0);

uint32_t group(const unsigned char* s) {
  return kSextet0[s[0]] | kSextet1[s[1]] | kSextet2[s[2]] | kSextet3[s[3]];
}

Error illegalBase64(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// Standard alphabet, padding required, CR and LF skipped anywhere, spare bits ignored.
// Offsets count every byte of the text. Where no single character offends (the text ends
// inside a group, or after a lone "=" that needs a second one) the offset is the text's
// length: the place where the missing character belongs.
// `out` holds decodedCapacity(text) bytes; `size` is set to the decoded length.
Error decodeBase64(std::string_view text, unsigned char* out, size_t& size) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  size_t n = 0;
  size_t i = 0;
  auto skipNewlines = [&] {
    while (i < len && kBase64[s[i]] == kNewline) ++i;
  };
  for (;;) {
    // Eight alphabet characters in a row, with at least one group after them, so that the
    // eight-byte store of their six bytes stays inside `out`. Anything else is left to the
    // loops below, from the start of the pair of groups, so offsets come out the same.
    while (i + 12 <= len) {
      const uint32_t g0 = group(s + i), g1 = group(s + i + 4);
      if ((g0 | g1) & kNotAlphabet) break;
      uint64_t bytes = uint64_t{g0} << 40 | uint64_t{g1} << 16;  // big-endian, in the top six
      if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
      std::memcpy(out + n, &bytes, sizeof bytes);
      n += 6;
      i += 8;
    }
    // Four alphabet characters in a row: the common case.
    while (i + 4 <= len) {
      const unsigned a = kBase64[s[i]], b = kBase64[s[i + 1]], c = kBase64[s[i + 2]],
                     d = kBase64[s[i + 3]];
      if ((a | b | c | d) & 0xc0) break;
      const uint32_t v = a << 18 | b << 12 | c << 6 | d;
      out[n] = static_cast<unsigned char>(v >> 16);
      out[n + 1] = static_cast<unsigned char>(v >> 8);
      out[n + 2] = static_cast<unsigned char>(v);
      n += 3;
      i += 4;
    }
    unsigned q[4] = {0, 0, 0, 0};
    int j = 0;
    while (j < 4 && i < len) {
      const unsigned char v = kBase64[s[i]];
      if (v < 64) {
        q[j++] = v;
      } else if (v == kPad) {
        break;
      } else if (v != kNewline) {
        return illegalBase64(i);
      }
      ++i;
    }
    if (j == 4) {
      const uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
      out[n] = static_cast<unsigned char>(v >> 16);
      out[n + 1] = static_cast<unsigned char>(v >> 8);
      out[n + 2] = static_cast<unsigned char>(v);
      n += 3;
      continue;
    }
    if (i == len) {
      if (j == 0) break;
      return illegalBase64(len);  // padding missing
    }
    // s[i] is "=".
    if (j < 2) return illegalBase64(i);
    ++i;
    if (j == 2) {
      skipNewlines();
      if (i == len) return illegalBase64(len);
      if (s[i] != '=') return illegalBase64(i);
      ++i;
    }
    out[n++] = static_cast<unsigned char>(q[0] << 2 | q[1] >> 4);
    if (j == 3) out[n++] = static_cast<unsigned char>(q[1] << 4 | q[2] >> 2);
    skipNewlines();
    if (i != len) return illegalBase64(i);  // text after the padding
    break;
  }
  size = n;
  return Error();
}

size_t decodedCapacity(std::string_view text) { return text.size() / 4 * 3; }

}  // namespace

// ---- SecretBytes --------------------------------------------------------------------------

SecretBytes::SecretBytes(size_t size) : size_(size) {
  if (size == 0) return;
  if (size <= kGuardedLimit) {
    data_ = static_cast<unsigned char*>(sodium_malloc(size));
    if (!data_) throw std::bad_alloc();
    return;
  }
  // Whole pages of their own, so that unlocking them touches no other buffer's lock. As with
  // sodium_malloc, a refused lock (RLIMIT_MEMLOCK) leaves the bytes usable, only swappable.
  const size_t page = pageSize();
  const size_t length = (size + page - 1) / page * page;
  data_ = static_cast<unsigned char*>(::operator new(length, std::align_val_t(page)));
  locked_ = length;
  (void)sodium_mlock(data_, length);
}

void SecretBytes::release() noexcept {
  if (data_ == nullptr) return;
  if (locked_ == 0) {
    sodium_free(data_);
  } else {
    sodium_munlock(data_, locked_);  // zeroes the pages before it unlocks them
    ::operator delete(data_, std::align_val_t(pageSize()));
  }
  data_ = nullptr;
  size_ = 0;
  locked_ = 0;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      locked_(std::exchange(other.locked_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    locked_ = std::exchange(other.locked_, 0);
  }
  return *this;
}

// ---- Keypair ------------------------------------------------------------------------------

Keypair::Keypair() = default;

Keypair::~Keypair() { sodium_free(private_key_); }

Keypair::Keypair(Keypair&& other) noexcept
    : public_key_(other.public_key_), private_key_(std::exchange(other.private_key_, nullptr)) {}

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  if (this != &other) {
    sodium_free(private_key_);
    public_key_ = other.public_key_;
    private_key_ = std::exchange(other.private_key_, nullptr);
  }
  return *this;
}

std::string Keypair::PublicKeyBase64() const {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, public_key_.data(), public_key_.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return out;
}

Result<SecretBytes> Keypair::DecryptSealedBox(std::string_view ciphertext_base64) const {
  try {
    // One buffer for the box and, opened in place, its plaintext: libsodium reads the
    // ephemeral key and checks the authenticator before it writes any plaintext, and moves
    // overlapping ciphertext itself.
    SecretBytes buffer(decodedCapacity(ciphertext_base64));
    size_t size = 0;
    if (Error err = decodeBase64(ciphertext_base64, buffer.data(), size)) {
      return Error::Wrap("decode ciphertext", std::move(err));
    }
    if (size < crypto_box_SEALBYTES || private_key_ == nullptr) return Error(kDecryptionFailed);
    if (crypto_box_seal_open(buffer.data(), buffer.data(), size, public_key_.data(),
                             private_key_) != 0) {
      return Error(kDecryptionFailed);
    }
    buffer.size_ = size - crypto_box_SEALBYTES;
    return Result<SecretBytes>(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return Error("open sealed box: out of memory");
  }
}

Error Keypair::DecryptSealedBoxJSON(std::string_view ciphertext_base64, VariableSet& target) const {
  Result<SecretBytes> plaintext = DecryptSealedBox(ciphertext_base64);
  if (!plaintext) return plaintext.take_error();
  return DecodePlaintextJSON(*plaintext, target);
}

Error DecodePlaintextJSON(const SecretBytes& plaintext, VariableSet& target) {
  try {
    // Straight from the locked plaintext into the set: no value is copied anywhere else.
    if (Error err = DecodeVariableSetJSON(plaintext.view(), target)) {
      return Error::Wrap("parse JSON", std::move(err));
    }
  } catch (const std::bad_alloc&) {
    return Error("parse JSON: out of memory");
  }
  return Error();
}

// ---- key generation -----------------------------------------------------------------------

Error SystemRandom(unsigned char* out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + errnoReason(errno));
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return Error();
}

Result<Keypair> GenerateKeypair(const std::function<Error(unsigned char*, size_t)>& random) {
  Keypair keypair;
  keypair.private_key_ = static_cast<unsigned char*>(sodium_malloc(kKeySize));
  if (keypair.private_key_ == nullptr) return Error("generate keypair: out of memory");
  Error err = random ? random(keypair.private_key_, kKeySize)
                     : SystemRandom(keypair.private_key_, kKeySize);
  if (err) return Error::Wrap("generate keypair", std::move(err));
  // Stored as drawn; X25519 clamps a copy of the scalar on every use.
  if (crypto_scalarmult_base(keypair.public_key_.data(), keypair.private_key_) != 0) {
    return Error("generate keypair: cannot derive the public key");
  }
  sodium_mprotect_readonly(keypair.private_key_);
  return Result<Keypair>(std::move(keypair));
}

Error StartSodium() {
  if (sodium_init() < 0) return Error("libsodium failed to start");
  return Error();
}

Result<std::string> SealBase64(std::string_view plaintext,
                               const std::array<unsigned char, 32>& public_key) {
  std::string box(plaintext.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      public_key.data()) != 0) {
    return Error("seal: the public key is not usable");
  }
  std::string b64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(box.data()),
                    box.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();  // the terminating NUL
  return b64;
}

Result<std::string> SealVariableSet(std::span<const Member> members,
                                    const std::array<unsigned char, 32>& public_key) {
  std::string plaintext = EncodeVariableSetJSON(members);
  Result<std::string> box = SealBase64(plaintext, public_key);
  WipeString(plaintext);
  return box;
}

}  // namespace tamrix::crypto
