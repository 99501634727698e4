// An age file (age-encryption.org/v1), and the rules this reader relies on:
//
//   file    = [armor] header payload
//   header  = "age-encryption.org/v1" LF 1*stanza "--- " 43base64 LF
//   stanza  = "-> " arg *(SP arg) LF *(64base64 LF) *63base64 LF   (args are 1*VCHAR)
//   payload = nonce(16) 1*chunk, each chunk ChaCha20-Poly1305 of up to 64 KiB
//
// Base64 in the header is canonical and unpadded. The header's MAC is HMAC-SHA-256 keyed with
// HKDF(file key, "", "header") over the header through "---". An X25519 stanza is
// "-> X25519 <share>" over the 16-byte file key sealed with HKDF(X25519(identity, share),
// share || recipient, "age-encryption.org/v1/X25519") and a zero nonce. The payload key is
// HKDF(file key, nonce, "payload"); chunk i has the nonce i (11 bytes, big-endian) followed
// by 1 for the final chunk and 0 before it. Only the final chunk may be short, and it is
// empty only when the whole plaintext is. An scrypt stanza is alone in its header.
//
// The armor is strict PEM (RFC 7468, section 3) with padded base64 in lines of 64, only the
// last shorter; whitespace around it is the one slack, and lines end in LF or CRLF.

#include "service/age/age.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

namespace tamrix::service {

// DecryptAge's way to the keys, which the class keeps to itself.
struct AgeIdentitiesAccess {
  // Key i sits at offset i * 32 of the flat secret buffer, so i = 2 starts at byte 64; callers
  // keep i below ids.size().
  static const unsigned char* Secret(const AgeIdentities& ids, size_t i) {
    return ids.secret_keys_.data() + i * 32;
  }
  // The public key at index i belongs to Secret(ids, i), because ParseAgeIdentities decodes each
  // secret into the slot numbered by public_keys_.size() and then pushes its public key.
  static const std::array<unsigned char, 32>& Public(const AgeIdentities& ids, size_t i) {
    return ids.public_keys_[i];
  }
};

namespace {

// decrypt checks for this prefix to tell an age file from other input, and ParseHeader strips it
// so that a message shows only the version part.
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::string_view kRecipientHrp = "age";

constexpr size_t kKeySize = 32;
constexpr size_t kFileKeySize = 16;
constexpr size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
// A sealed chunk is 64 KiB of plaintext plus the 16-byte Poly1305 tag: 65536 + 16 = 65552 bytes.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kSealedChunkSize = kChunkSize + kTagSize;
constexpr size_t kPayloadNonceSize = 16;
// Armor lines and stanza body lines both wrap at this width.
constexpr size_t kColumns = 64;
// These asserts tie the sizes the code uses to libsodium's, so every buffer sized by kKeySize fits
// what libsodium writes.
static_assert(crypto_scalarmult_BYTES == kKeySize && crypto_scalarmult_SCALARBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);

// Key material on the stack, zeroed when it goes.
template <size_t N>
class Wiped {
 public:
  // The member initializer zeroes bytes_, so a fresh Wiped holds no leftover stack contents.
  Wiped() = default;
  // Copying is deleted so that no second, unwiped copy of the key material can exist.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // sodium_memzero is used because a plain memset of a dying object may be optimized away.
  ~Wiped() { sodium_memzero(bytes_, N); }
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }
  unsigned char& operator[](size_t i) { return bytes_[i]; }
  static constexpr size_t size() { return N; }

 private:
  unsigned char bytes_[N] = {};
};

std::string str(size_t n) { return std::to_string(n); }

// Printable ASCII without space (0x21 to 0x7e); where char is signed, bytes of 0x80 and above are
// negative and fail the first test.
bool IsVchar(char c) { return c > ' ' && c < 0x7f; }
// The alphabet has no '=', so this accepts only the unpadded base64 that stanza bodies use.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Canonical standard base64, padded or not: the bytes, or nothing. libsodium checks that the
// spare bits are zero and the padding right, but stops quietly at a character outside the
// alphabet, hence the end check.
std::optional<std::string> DecodeBase64(std::string_view text, bool padded) {
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a trailing partial group; for
  // example, 43 unpadded characters get 10 * 3 + 3 = 33 bytes of room for the 32 they decode to.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  const int variant =
      padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // Passing nullptr for the characters to ignore means that no character is skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The buffer is cut back to the bytes actually decoded.
  out.resize(size);
  return out;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// ---- OpenSSL: HKDF-SHA-256 and HMAC-SHA-256 ------------------------------------------------

// HKDF-SHA-256 (RFC 5869) to 32 bytes. An empty salt is left out, which RFC 5869 makes the
// same as a zero salt, and so the same as the empty one.
Error hkdf(const unsigned char* ikm, size_t ikm_size, const unsigned char* salt, size_t salt_size,
           std::string_view info, unsigned char* out) {
  // The function-local static is fetched once and its initialization is thread-safe; if the fetch
  // fails, every later call returns the "no HKDF" error.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  if (ctx == nullptr) return Error("OpenSSL has no HKDF");
  // The array is mutable because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char digest[] = "SHA256";
  // Room for digest, key, optional salt, info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<unsigned char*>(ikm), ikm_size);
  // The salt parameter is added only when it is non-empty; VerifyMac passes an empty one.
  if (salt_size > 0) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<unsigned char*>(salt), salt_size);
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // The output length is always 32 bytes, whatever the caller's key is for.
  const bool ok = EVP_KDF_derive(ctx, out, kKeySize, params) == 1;
  EVP_KDF_CTX_free(ctx);  // clears the key material it copied
  return ok ? Error() : Error("HKDF-SHA-256 failed in OpenSSL");
}

Error HmacSha256(const unsigned char* key, size_t key_size, std::string_view data,
                 unsigned char* out) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) return Error("OpenSSL has no HMAC");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  size_t size = 0;
  // The && chain stops at the first failing call; the size check confirms that the digest filled
  // all 32 bytes.
  const bool ok = EVP_MAC_init(ctx, key, key_size, params) == 1 &&
                  EVP_MAC_update(ctx, bytes(data), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &size, kKeySize) == 1 && size == kKeySize;
  EVP_MAC_CTX_free(ctx);
  return ok ? Error() : Error("HMAC-SHA-256 failed in OpenSSL");
}

// ---- Bech32 (BIP 173, without its length limit) -------------------------------------------

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// One Bech32 checksum step: the 5 bits shifted out of the top of the 30-bit state choose which
// generator words are XORed back in.
uint32_t PolymodStep(uint32_t chk, unsigned value) {
  static constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                             0x2a1462b3};
  const uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ value;
  for (int i = 0; i < 5; ++i)
    if ((top >> i) & 1) chk ^= kGenerator[i];
  return chk;
}

// Feeds the human-readable part the way BIP 173 expands it: the high 3 bits of each character,
// then a zero, then the low 5 bits of each character.
uint32_t PolymodHrp(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = PolymodStep(chk, static_cast<unsigned char>(c) >> 5);
  chk = PolymodStep(chk, 0);
  for (char c : hrp) chk = PolymodStep(chk, static_cast<unsigned char>(c) & 31);
  return chk;
}

// Regroups bytes into 5-bit values; a 32-byte key is 256 bits, which gives 51 whole groups plus 1
// bit padded to a 52nd value, and 6 checksum characters follow.
std::string EncodeBech32(std::string_view hrp, const unsigned char* data, size_t size) {
  std::string out(hrp);
  out += '1';
  uint32_t chk = PolymodHrp(hrp);
  unsigned acc = 0;
  int bits = 0;
  auto put = [&](unsigned v) {
    chk = PolymodStep(chk, v);
    out += kBech32Charset[v];
  };
  for (size_t i = 0; i < size; ++i) {
    // Keeping 12 bits is enough, because at most 4 bits are left over before the next 8 come in.
    acc = (acc << 8 | data[i]) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      put((acc >> bits) & 31);
    }
  }
  // Leftover bits are left-aligned and padded with zero bits.
  if (bits > 0) put((acc << (5 - bits)) & 31);
  // The six zero steps make room for the checksum, and the final XOR with 1 is plain Bech32's
  // constant.
  for (int i = 0; i < 6; ++i) chk = PolymodStep(chk, 0);
  chk ^= 1;
  // The checksum is emitted 5 bits at a time, most significant group first.
  for (int i = 0; i < 6; ++i) out += kBech32Charset[(chk >> (5 * (5 - i))) & 31];
  return out;
}

// An identity line to its 32-byte key. The text is a secret: it is read in place and nothing
// of it reaches a message.
Error DecodeIdentity(std::string_view text, unsigned char* key) {
  // The data part is (256 + 4) / 5 = 52 values plus a 6-character checksum, which makes 58
  // characters.
  constexpr size_t kChecksum = 6;
  constexpr size_t kMaxData = (kKeySize * 8 + 4) / 5 + kChecksum;
  // Bech32 allows all upper or all lower case, so the check looks only at whether both cases
  // appear.
  bool upper = false, lower = false;
  for (char c : text) {
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
  }
  if (upper && lower) return Error("the identity mixes upper and lower case, which Bech32 forbids");
  // The last '1' is the separator, since the data alphabet has no '1'.
  const size_t sep = text.rfind('1');
  std::string_view hrp = sep == std::string_view::npos ? text : text.substr(0, sep);
  if (hrp.size() != kIdentityHrp.size() ||
      !std::equal(hrp.begin(), hrp.end(), kIdentityHrp.begin(), [](char a, char b) {
        return a == b || (a >= 'A' && a <= 'Z' && a - 'A' + 'a' == b);
      })) {
    if (text.starts_with("AGE-PLUGIN-") || text.starts_with("age-plugin-")) {
      return Error("a plugin identity, which the service cannot use");
    }
    return Error("not an age X25519 identity (AGE-SECRET-KEY-1...)");
  }
  const std::string_view data = text.substr(sep + 1);
  // The length check comes before any decoding, so a key of the wrong size is rejected without
  // reading the data.
  if (data.size() != kMaxData) return Error("the identity is not a 32-byte key");
  Wiped<kMaxData> values;
  for (size_t i = 0; i < data.size(); ++i) {
    // OR-ing 0x20 lowercases letters and leaves digits alone, but it also maps control bytes such
    // as 0x10 onto digits, which the IsVchar test rejects.
    const size_t v = kBech32Charset.find(static_cast<char>(data[i] | 0x20));
    if (v == std::string_view::npos || !IsVchar(data[i])) {
      return Error("the identity holds a character outside Bech32");
    }
    values[i] = static_cast<unsigned char>(v);
  }
  // A valid Bech32 string leaves the polymod at exactly 1 after the HRP and all 58 values.
  uint32_t chk = PolymodHrp(kIdentityHrp);
  for (size_t i = 0; i < data.size(); ++i) chk = PolymodStep(chk, values[i]);
  if (chk != 1) return Error("the identity's checksum does not verify (mistyped or damaged)");
  unsigned acc = 0;
  int bits = 0;
  size_t n = 0;
  // The 52 data values are 260 bits, which become 32 bytes and leave 4 bits in acc.
  for (size_t i = 0; i < data.size() - kChecksum; ++i) {
    acc = (acc << 5 | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key[n++] = static_cast<unsigned char>(acc >> bits);
    }
  }
  // The 4 leftover padding bits must be zero, so there is only one encoding per key.
  const bool spare_zero = (acc & ((1u << bits) - 1)) == 0;
  // acc is cleared because it held key bits.
  acc = 0;
  // On any of these failures the partial key is wiped before returning.
  if (n != kKeySize || bits >= 5 || !spare_zero) {
    sodium_memzero(key, kKeySize);
    return Error("the identity is not a 32-byte key");
  }
  return Error();
}

// ---- armor ----------------------------------------------------------------------------------

bool LooksArmored(std::string_view file) {
  // Leading whitespace is skipped, so armor may be indented by blank lines or spaces.
  size_t i = 0;
  while (i < file.size() && IsSpace(file[i])) ++i;
  return file.substr(i).starts_with("-----BEGIN");
}

Error BadArmor(std::string what) { return Error("malformed armor: " + std::move(what)); }

// Whitespace around the armor is the only slack allowed, so it is trimmed first.
Result<std::string> dearmor(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  text = text.substr(begin, end - begin);

  size_t pos = 0;
  size_t line_no = 0;
  // Setting pos one past the end marks that the last line, which may have no LF, has been
  // returned; the next call then returns false.
  auto next_line = [&](std::string_view& line) {
    if (pos > text.size()) return false;
    const size_t lf = text.find('\n', pos);
    line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    // Dropping a trailing CR lets CRLF files read the same as LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++line_no;
    return true;
  };

  std::string_view line;
  // The first call always yields a line, because pos starts at 0.
  next_line(line);
  if (line != kArmorBegin) {
    return BadArmor("the first line is not " + std::string(kArmorBegin));
  }
  std::string base64;
  bool short_line = false;  // seen: only the end line may follow it
  bool ended = false;
  while (next_line(line)) {
    if (line == kArmorEnd) {
      ended = true;
      break;
    }
    const std::string where = "line " + str(line_no);
    // Any other dash line, such as a wrong or second BEGIN, is rejected here.
    if (line.starts_with("-----")) return BadArmor(where + " is not " + std::string(kArmorEnd));
    if (short_line) {
      return BadArmor(where + " follows a line shorter than 64 columns, which must be the last");
    }
    if (line.size() > kColumns) return BadArmor(where + " is longer than 64 columns");
    // This finds where the base64 alphabet ends; from there on the line may hold only '='.
    const size_t data =
        line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    if (data != std::string_view::npos) {
      if (line.find_first_not_of('=', data) != std::string_view::npos) {
        return BadArmor(where + " holds a character outside base64, or padding before its end");
      }
      short_line = true;  // padding ends the data
    }
    // Padded base64 comes in groups of 4, so a full line of 64 columns is 16 groups.
    if (line.size() % 4 != 0) {
      return BadArmor(where + " is " + str(line.size()) + " columns, not a whole number of groups");
    }
    // A line shorter than 64 columns must be the last data line.
    short_line |= line.size() < kColumns;
    base64 += line;
  }
  if (!ended) return BadArmor("no end line " + std::string(kArmorEnd) + " (truncated?)");
  // After the end line pos is past the text only if the end line was the text's last line.
  if (pos <= text.size()) return BadArmor("text follows the end line");
  if (base64.empty()) return BadArmor("no data between the begin and end lines");
  // The decoder checks the padding and the spare bits across the whole joined data, not line by
  // line.
  std::optional<std::string> binary = DecodeBase64(base64, true);
  if (!binary) return BadArmor("the data is not canonical base64");
  return std::move(*binary);
}

// ---- header ---------------------------------------------------------------------------------

struct Stanza {
  // The views point into the decoded file, which must outlive the Header.
  std::vector<std::string_view> args;  // the first is the recipient type
  std::string body;
  size_t line = 0;  // of its "-> " line, for messages
};

struct Header {
  std::vector<Stanza> stanzas;
  // Ends at "---", without the space and the MAC that follow.
  std::string_view mac_input;  // the header through "---"
  std::string mac;
  // The offset just past the MAC line's LF.
  size_t size = 0;  // through the MAC line: where the payload starts
};

Error malformed(size_t line, std::string_view what) {
  return Error("malformed header: line " + str(line) + ": " + std::string(what));
}

// A recipient type from the file as a message shows it: printable already, cut short.
std::string shown(std::string_view type) {
  // Caps how much of a type taken from the file appears in a message.
  constexpr size_t kMax = 40;
  return type.size() > kMax ? std::string(type.substr(0, kMax)) + "..." : std::string(type);
}

// `file` starts with kVersionPrefix.
Result<Header> ParseHeader(std::string_view file) {
  // Unlike dearmor, every header line here must end in LF; a last line without one counts as
  // truncation.
  size_t pos = 0;
  size_t line_no = 0;
  auto next_line = [&](std::string_view& line) {
    const size_t lf = file.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    line = file.substr(pos, lf - pos);
    pos = lf + 1;
    ++line_no;
    return true;
  };
  const Error truncated(
      "malformed header: the file ends before the header's MAC line (truncated?)");

  std::string_view line;
  if (!next_line(line)) return truncated;
  if (line != kVersionLine) {
    // The line starts with the prefix because the file does and the prefix holds no LF.
    const std::string_view version = line.substr(kVersionPrefix.size());
    // The line is echoed only when its version part is short and printable.
    const bool printable = !version.empty() && version.size() <= 40 &&
                           std::all_of(version.begin(), version.end(), IsVchar);
    return Error("unknown version line" +
                 (printable ? " \"" + std::string(line) + "\"" : std::string()) +
                 " (the service reads " + std::string(kVersionLine) + ")");
  }

  Header header;
  for (;;) {
    // This remembers where the line starts, so mac_input can end three bytes into the MAC line.
    const size_t line_start = pos;
    if (!next_line(line)) return truncated;
    if (line.starts_with("---")) {
      if (header.stanzas.empty()) return malformed(line_no, "no recipient stanza before the MAC");
      std::optional<std::string> mac;
      // 43 unpadded characters carry 258 bits; the decoder requires the 2 spare bits to be zero
      // and yields 32 bytes.
      if (line.size() == 4 + 43 && line[3] == ' ') mac = DecodeBase64(line.substr(4), false);
      if (!mac || mac->size() != kKeySize) {
        return malformed(line_no, "not \"--- \" and a 32-byte MAC in canonical base64");
      }
      header.mac = std::move(*mac);
      header.mac_input = file.substr(0, line_start + 3);
      header.size = pos;
      return header;
    }
    if (!line.starts_with("-> ")) {
      return malformed(line_no, "neither a recipient stanza (\"-> \") nor the MAC line (\"--- \")");
    }
    Stanza stanza;
    stanza.line = line_no;
    // Arguments are split on single spaces, so a double or trailing space gives an empty argument
    // and an error.
    for (std::string_view rest = line.substr(3);;) {
      const size_t space = rest.find(' ');
      const std::string_view arg = rest.substr(0, space);
      if (arg.empty()) return malformed(line_no, "an empty stanza argument");
      if (!std::all_of(arg.begin(), arg.end(), IsVchar)) {
        return malformed(line_no, "a stanza argument holds a byte that is not printable ASCII");
      }
      stanza.args.push_back(arg);
      if (space == std::string_view::npos) break;
      rest = rest.substr(space + 1);
    }
    std::string base64;
    // A body always ends with a line shorter than 64 columns, so a body whose base64 fills exactly
    // k full lines needs an empty line after them.
    for (;;) {
      if (!next_line(line)) return truncated;
      if (line.starts_with("-> ") || line.starts_with("---")) {
        return malformed(line_no,
                         "the stanza above ends without its body's last line (a line "
                         "shorter than 64 columns, maybe empty)");
      }
      if (line.size() > kColumns)
        return malformed(line_no, "a stanza body line is over 64 columns");
      if (!std::all_of(line.begin(), line.end(), IsBase64Char)) {
        return malformed(line_no, "a stanza body line holds a character outside unpadded base64");
      }
      base64 += line;
      if (line.size() < kColumns) break;
    }
    // Canonical form is checked on the joined base64, so a stray spare bit in the last group
    // fails.
    std::optional<std::string> body = DecodeBase64(base64, false);
    if (!body) return malformed(line_no, "the stanza body is not canonical base64");
    stanza.body = std::move(*body);
    header.stanzas.push_back(std::move(stanza));
  }
}

// ---- unwrapping the file key ----------------------------------------------------------------

// What a message says of a recipient type the service cannot open.
std::string DescribeType(std::string_view type) {
  if (type == "scrypt") return "with a passphrase (scrypt)";
  if (type.starts_with("ssh-")) return "to an SSH key (" + shown(type) + ")";
  return "to a recipient of type \"" + shown(type) + "\"";
}

// Joins as "a", "a and b" or "a, b and c".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// Each X25519 stanza is tried with each identity in turn, and the first that opens its body gives
// the file key and the index in matched; other types are only collected, deduplicated, for the
// failure message.
Error UnwrapFileKey(const Header& header, const AgeIdentities& identities,
                    Wiped<kFileKeySize>& file_key, size_t& matched) {
  // The wrap key is used only once per file key, so a zero nonce is what the format prescribes.
  static constexpr unsigned char kZeroNonce[12] = {};
  size_t x25519 = 0;
  std::vector<std::string> others;
  for (const Stanza& stanza : header.stanzas) {
    const std::string_view type = stanza.args[0];
    if (type == "scrypt" && header.stanzas.size() > 1) {
      return malformed(stanza.line, "an scrypt stanza must be alone in the header");
    }
    if (type != "X25519") {
      std::string kind = DescribeType(type);
      if (std::find(others.begin(), others.end(), kind) == others.end()) {
        others.push_back(std::move(kind));
      }
      continue;
    }
    ++x25519;
    if (stanza.args.size() != 2) {
      return malformed(stanza.line, "an X25519 stanza takes 1 argument after its type, not " +
                                        str(stanza.args.size() - 1));
    }
    std::optional<std::string> share = DecodeBase64(stanza.args[1], false);
    if (!share || share->size() != kKeySize) {
      return malformed(stanza.line, "the X25519 share is not 32 bytes in canonical base64");
    }
    // The sealed file key is 16 bytes of key plus a 16-byte tag.
    if (stanza.body.size() != kFileKeySize + kTagSize) {
      return malformed(stanza.line, "the X25519 stanza's body is not 32 bytes");
    }
    for (size_t i = 0; i < identities.size(); ++i) {
      const std::array<unsigned char, 32>& recipient = AgeIdentitiesAccess::Public(identities, i);
      Wiped<kKeySize> shared;
      // The all-zero check catches low-order shares that would give every party the same secret.
      if (crypto_scalarmult(shared.data(), AgeIdentitiesAccess::Secret(identities, i),
                            bytes(*share)) != 0 ||
          sodium_is_zero(shared.data(), shared.size())) {
        return malformed(stanza.line,
                         "the X25519 share is a low-order point: the shared secret is all zero");
      }
      // The salt is share || recipient, 64 bytes, so the wrap key depends on both public values.
      unsigned char salt[2 * kKeySize];
      std::copy_n(bytes(*share), kKeySize, salt);
      std::copy(recipient.begin(), recipient.end(), salt + kKeySize);
      Wiped<kKeySize> wrap_key;
      if (Error err =
              hkdf(shared.data(), shared.size(), salt, sizeof salt, kX25519Info, wrap_key.data())) {
        return err;
      }
      // A failed open only means that this identity is not the recipient; the loop goes on to the
      // next one.
      if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), nullptr, nullptr,
                                                    bytes(stanza.body), stanza.body.size(), nullptr,
                                                    0, kZeroNonce, wrap_key.data()) == 0) {
        matched = i;
        return Error();
      }
    }
  }
  // With no X25519 stanza, others holds at least one entry, since ParseHeader requires one stanza.
  if (x25519 == 0) return Error("encrypted " + join(others) + ", which the service cannot open");
  // For example: "no identity matches the file's recipients (2 identities tried on 1 X25519
  // recipient)".
  std::string message = "no identity matches the file's recipients (" + str(identities.size()) +
                        (identities.size() == 1 ? " identity" : " identities") + " tried on " +
                        str(x25519) + " X25519 " + (x25519 == 1 ? "recipient" : "recipients") + ")";
  if (!others.empty()) {
    message += "; it is also encrypted " + join(others) + ", which the service cannot open";
  }
  return Error(std::move(message));
}

// The MAC key is HKDF of the file key with an empty salt and info "header"; the MAC can only be
// checked after unwrapping, since its key comes from the file key.
Error VerifyMac(const Header& header, const Wiped<kFileKeySize>& file_key) {
  Wiped<kKeySize> mac_key;
  if (Error err = hkdf(file_key.data(), file_key.size(), nullptr, 0, "header", mac_key.data())) {
    return err;
  }
  unsigned char mac[kKeySize];
  if (Error err = HmacSha256(mac_key.data(), mac_key.size(), header.mac_input, mac)) return err;
  // sodium_memcmp takes the same time wherever the bytes differ.
  if (sodium_memcmp(mac, bytes(header.mac), kKeySize) != 0) {
    return Error("the header's MAC does not verify: the header was altered");
  }
  return Error();
}

// ---- payload --------------------------------------------------------------------------------

bool OpenChunk(unsigned char* out, const unsigned char* in, size_t size, uint64_t counter,
               bool last, const Wiped<kKeySize>& key) {
  // Bytes 0 to 2 stay zero, bytes 3 to 10 carry the counter big-endian, and byte 11 is the final
  // flag; counter 1 sets only nonce[10] to 1.
  unsigned char nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  // libsodium checks the tag before it writes a byte of plaintext.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, in, size, nullptr, 0,
                                                   nonce, key.data()) == 0;
}

Result<crypto::SecretBytes> DecryptPayload(std::string_view payload,
                                           const Wiped<kFileKeySize>& file_key) {
  // The first 16 bytes are the nonce that salts the payload key.
  if (payload.size() < kPayloadNonceSize) {
    return Error(payload.empty() ? "the file ends after its header (truncated)"
                                 : "the file ends inside the payload's nonce (truncated)");
  }
  Wiped<kKeySize> key;
  if (Error err = hkdf(file_key.data(), file_key.size(), bytes(payload), kPayloadNonceSize,
                       "payload", key.data())) {
    return err;
  }
  const std::string_view chunks = payload.substr(kPayloadNonceSize);
  if (chunks.empty()) return Error("the file ends after the payload's nonce (truncated)");
  // Ceiling division: 65552 + 20 bytes make 2 chunks, the last of 20 bytes, 4 of them plaintext.
  const size_t count = (chunks.size() + kSealedChunkSize - 1) / kSealedChunkSize;
  const size_t last_size = chunks.size() - (count - 1) * kSealedChunkSize;
  // Every chunk needs at least its tag.
  if (last_size < kTagSize) {
    return Error("payload chunk " + str(count) + " is shorter than its tag (truncated)");
  }
  // This catches k full chunks followed by a bare 16-byte tag; an empty final chunk is allowed
  // only when it is the only chunk.
  if (last_size == kTagSize && count > 1) {
    return Error("payload chunk " + str(count) +
                 " is an empty final chunk after a full one, which the format forbids");
  }

  // The plaintext is the sealed size less one tag per chunk: 65572 - 2 * 16 = 65540 in the example
  // above.
  crypto::SecretBytes plaintext(chunks.size() - count * kTagSize);
  // An empty chunk writes no plaintext, but the decryptor still needs a valid out pointer, even
  // when plaintext holds nothing.
  unsigned char none[1];
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const size_t size = last ? last_size : kSealedChunkSize;
    const unsigned char* in = bytes(chunks) + i * kSealedChunkSize;
    // Chunk i's plaintext starts at i * 64 KiB, since only the last chunk is short.
    unsigned char* out = size == kTagSize ? none : plaintext.data() + i * kChunkSize;
    if (OpenChunk(out, in, size, i, last, key)) continue;
    const std::string chunk = "payload chunk " + str(i + 1);
    // A full chunk that opens with the other flag tells what happened to the file's end.
    if (size == kSealedChunkSize && OpenChunk(out, in, size, i, !last, key)) {
      if (last) return Error("the file ends after " + chunk + ", which is not final (truncated)");
      // This counts the sealed bytes after chunk i: the total less (i + 1) full chunks.
      return Error(chunk + " is final, but " + str(chunks.size() - (i + 1) * kSealedChunkSize) +
                   " more bytes follow it");
    }
    return Error(chunk + " fails authentication: the file was altered, truncated or reordered");
  }
  return Result<crypto::SecretBytes>(std::move(plaintext));
}

// The steps run in order: dearmor if needed, parse the header, unwrap the file key, verify the MAC
// with it, then decrypt the payload that starts where the header ends.
Result<crypto::SecretBytes> decrypt(std::string_view file, const AgeIdentities& identities,
                                    size_t& matched) {
  if (identities.size() == 0) return Error("no identity to decrypt with");
  // binary lives for the whole call, because file and the Header's views point into it after
  // dearmoring.
  std::string binary;
  if (LooksArmored(file)) {
    Result<std::string> dearmored = dearmor(file);
    if (!dearmored) return dearmored.take_error();
    binary = std::move(*dearmored);
    file = binary;
  }
  if (file.empty()) return Error("the file is empty");
  if (!file.starts_with(kVersionPrefix)) {
    return Error("not an age file: it starts neither with \"" + std::string(kVersionPrefix) +
                 "\" nor with \"" + std::string(kArmorBegin) + "\"");
  }
  Result<Header> header = ParseHeader(file);
  if (!header) return header.take_error();
  Wiped<kFileKeySize> file_key;
  // matched is written only when a stanza opens.
  if (Error err = UnwrapFileKey(*header, identities, file_key, matched)) return err;
  if (Error err = VerifyMac(*header, file_key)) return err;
  return DecryptPayload(file.substr(header->size), file_key);
}

}  // namespace

std::vector<std::string> AgeIdentities::Recipients() const {
  std::vector<std::string> out;
  // Each public key becomes an "age" Bech32 string from its 32 bytes.
  for (const auto& key : public_keys_) out.push_back(EncodeBech32(kRecipientHrp, key.data(), 32));
  return out;
}

// Makes two passes over the text: the first counts identity lines, so the secret buffer can be
// allocated once at its final size and is never regrown while keys are decoded into it.
Result<AgeIdentities> ParseAgeIdentities(std::string_view text, std::string_view file_name) {
  try {
    // Lines without the line end and the white space around them; empty for blank lines.
    auto lines = [&](auto&& visit) -> Error {
      size_t line_no = 0;
      for (size_t pos = 0; pos < text.size();) {
        const size_t lf = text.find('\n', pos);
        // When no LF remains, the length argument is npos, so the rest of the text is the last
        // line.
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        ++line_no;
        while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
        while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
        // Blank lines and lines starting with '#' are skipped in both passes, so the two passes
        // count the same lines.
        if (line.empty() || line.front() == '#') continue;
        if (Error err = visit(line)) {
          // Errors get a "file:line" prefix; DecodeIdentity's messages never include the secret
          // text.
          return Error::Wrap(std::string(file_name) + ":" + str(line_no), std::move(err));
        }
      }
      return Error();
    };
    size_t count = 0;
    (void)lines([&](std::string_view) {
      ++count;
      return Error();
    });
    if (count == 0) return Error(std::string(file_name) + ": no identity in the file");

    AgeIdentities identities;
    identities.secret_keys_ = crypto::SecretBytes(count * kKeySize);
    identities.public_keys_.reserve(count);
    Error err = lines([&](std::string_view line) {
      // The next free slot is numbered by how many public keys are already stored.
      unsigned char* key = identities.secret_keys_.data() + identities.public_keys_.size() * 32;
      if (Error bad = DecodeIdentity(line, key)) return bad;
      std::array<unsigned char, 32> recipient{};
      // The public key comes from the secret by X25519 base-point multiplication.
      if (crypto_scalarmult_base(recipient.data(), key) != 0) {
        return Error("the identity gives no public key");
      }
      identities.public_keys_.push_back(recipient);
      return Error();
    });
    if (err) return err;
    return Result<AgeIdentities>(std::move(identities));
  } catch (const std::bad_alloc&) {
    return Error(std::string(file_name) + ": out of memory");
  }
}

// Allocation failures anywhere in decryption become an error result instead of an exception.
Result<crypto::SecretBytes> DecryptAge(std::string_view file, const AgeIdentities& identities,
                                       size_t* matched) {
  try {
    size_t index = 0;
    Result<crypto::SecretBytes> plaintext = decrypt(file, identities, index);
    // matched is optional and set only on success.
    if (plaintext && matched) *matched = index;
    return plaintext;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace tamrix::service
