#include "internal/crypto/sealedbox.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace tamrix::crypto {
namespace {

constexpr char kDecryptionFailed[] = "decryption failed (invalid ciphertext or wrong keypair)";
constexpr size_t kKeySize = crypto_box_SECRETKEYBYTES;
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);

// sodium_init is idempotent and thread-safe; the guarded allocator needs it before first use.
bool initSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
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

// ---- JSON ---------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s[0] (a byte >= 0x80) as a positive number, or
// minus the length of its maximal invalid subpart.
int utf8Sequence(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  int need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c == 0xe0) {
    need = 2, lo = 0xa0;
  } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
    need = 2;
  } else if (c == 0xed) {
    need = 2, hi = 0x9f;
  } else if (c == 0xf0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    need = 3;
  } else if (c == 0xf4) {
    need = 3, hi = 0x8f;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (static_cast<size_t>(k) >= n || s[k] < lo || s[k] > hi) return -k;
    lo = 0x80, hi = 0xbf;
  }
  return need + 1;
}

// The value of four hex digits at s[0..3], or -1.
int hex4(const unsigned char* s, size_t n) {
  if (n < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

constexpr std::array<bool, 256> makePlainInString() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlainInString = makePlainInString();

// The parser rejects invalid UTF-8 and unpaired surrogate escapes inside strings; we take
// both as U+FFFD. Replaces each maximal invalid subpart inside a string by U+FFFD and each
// unpaired \uD800-\uDFFF escape by \ufffd. Returns the length of the result, writes it to
// `out` when given, and reports whether anything changed and how many strings there are.
// Bytes outside strings stay as they are for the parser to judge.
size_t sanitiseJson(std::string_view text, unsigned char* out, bool& changed, size_t& strings) {
  static constexpr unsigned char kReplacement[] = {0xef, 0xbf, 0xbd};
  static constexpr unsigned char kEscapedReplacement[] = {'\\', 'u', 'f', 'f', 'f', 'd'};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  size_t n = 0;
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  auto replace = [&](size_t skip, const unsigned char* with, size_t with_len) {
    if (out) {
      std::memcpy(out + n, s + run, i - run);
      std::memcpy(out + n + (i - run), with, with_len);
    }
    n += (i - run) + with_len;
    i += skip;
    run = i;
    changed = true;
  };
  bool in_string = false;
  while (i < len) {
    // Runs of bytes that change nothing: the bulk of any payload.
    if (in_string) {
      while (i < len && kPlainInString[s[i]]) ++i;
    } else {
      while (i < len && s[i] != '"') ++i;
    }
    if (i == len) break;
    const unsigned char c = s[i];
    if (!in_string) {
      in_string = true;
      ++strings;
      ++i;
    } else if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < len && s[i + 1] == 'u') {
        const int u = hex4(s + i + 2, len - i - 2);
        if (u >= 0xd800 && u <= 0xdbff) {
          const int low = i + 8 <= len && s[i + 6] == '\\' && s[i + 7] == 'u'
                              ? hex4(s + i + 8, len - i - 8)
                              : -1;
          if (low >= 0xdc00 && low <= 0xdfff) {
            i += 12;
          } else {
            replace(6, kEscapedReplacement, sizeof kEscapedReplacement);
          }
          continue;
        }
        if (u >= 0xdc00 && u <= 0xdfff) {
          replace(6, kEscapedReplacement, sizeof kEscapedReplacement);
          continue;
        }
      }
      // Step over the escaped character so that \" does not end the string.
      i += i + 1 < len && s[i + 1] < 0x80 ? 2 : 1;
    } else if (c < 0x80) {
      ++i;
    } else {
      const int k = utf8Sequence(s + i, len - i);
      if (k > 0) {
        i += static_cast<size_t>(k);
      } else {
        replace(static_cast<size_t>(-k), kReplacement, sizeof kReplacement);
      }
    }
  }
  if (out) std::memcpy(out + n, s + run, len - run);
  return n + (len - run);
}

// A syntax error the parser does not see, in the parser's own form.
Error syntaxError(std::string_view text, size_t offset, std::string_view what) {
  size_t line = 1, column = 0;
  for (size_t k = 0; k <= offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line, column = 0;
    } else {
      ++column;
    }
  }
  return Error("[json.exception.parse_error.101] parse error at line " + std::to_string(line) +
               ", column " + std::to_string(column) + ": syntax error while parsing value - " +
               std::string(what));
}

// The parser's message without the text of the token it stopped at: that token may be part
// of a secret value.
std::string withoutToken(std::string_view what, const std::string& token) {
  if (!token.empty()) {
    static constexpr std::string_view kLastRead = "; last read: '";
    const size_t at = what.find(kLastRead);
    if (at != std::string_view::npos && what.substr(at + kLastRead.size(), token.size()) == token &&
        what.substr(at + kLastRead.size() + token.size(), 1) == "'") {
      return std::string(what.substr(0, at)) +
             std::string(what.substr(at + kLastRead.size() + token.size() + 1));
    }
    // "number overflow parsing '<token>'"
    static constexpr std::string_view kParsing = " parsing '";
    const size_t tail = kParsing.size() + token.size() + 1;
    if (what.size() >= tail && what.back() == '\'' &&
        what.substr(what.size() - tail, kParsing.size()) == kParsing &&
        what.substr(what.size() - token.size() - 1, token.size()) == token) {
      return std::string(what.substr(0, what.size() - tail));
    }
  }
  return std::string(what);
}

// A variable name for an error message, with control characters escaped.
std::string quoteName(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xf];
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

// Fills a variable set straight from the parser's events. A value of the wrong type is
// remembered and the parse goes on, so that a syntax error anywhere takes precedence.
class VariableSetHandler {
 public:
  using json = nlohmann::json;

  explicit VariableSetHandler(VariableSet& target) : target_(target) {}

  bool null() {
    if (collecting()) assign({});
    return true;
  }
  bool boolean(bool) { return mismatch("a boolean"); }
  bool number_integer(json::number_integer_t) { return mismatch("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return mismatch("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return mismatch("a number"); }
  bool binary(json::binary_t&) { return mismatch("binary data"); }
  // `value` is the parser's token buffer, reused for every string: copying out of it (rather
  // than taking it) keeps it from being regrown for each value, and zeroing what it held
  // leaves no value behind in it.
  bool string(json::string_t& value) {
    if (depth_ == 0) return mismatch("a string");
    if (collecting()) assign(value);
    explicit_bzero(value.data(), value.size());
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      top_object_ = true;
    } else {
      mismatch("an object");
    }
    ++depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (collecting()) key_.assign(name);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    mismatch("an array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    syntax_error_ = withoutToken(ex.what(), last_token);
    return false;
  }

  const std::string& syntax_error() const { return syntax_error_; }
  const std::string& type_error() const { return type_error_; }

 private:
  bool collecting() const { return depth_ == 1 && top_object_ && type_error_.empty(); }

  bool mismatch(const char* kind) {
    if (!type_error_.empty()) return true;
    if (depth_ == 0) {
      type_error_ = std::string("top-level value is ") + kind + "; want an object";
    } else if (depth_ == 1 && top_object_) {
      type_error_ = "value of " + quoteName(key_) + " is " + kind + "; want a string or null";
    }
    return true;
  }

  void assign(std::string_view value) {
    auto [it, inserted] = target_.try_emplace(key_, value);
    if (!inserted) {
      WipeString(it->second);
      it->second.assign(value);
    }
  }

  VariableSet& target_;
  size_t depth_ = 0;
  bool top_object_ = false;
  std::string key_;
  std::string syntax_error_;
  std::string type_error_;
};

// `strings` is the number of strings in the text: each member has a name and, mostly, a
// string value, so sizing the set for half of them spares it the rehashing as it grows.
Error decodeVariables(std::string_view text, size_t strings, VariableSet& target) {
  // The parser would skip a byte order mark; it is no part of a JSON text.
  if (text.substr(0, 3) == "\xef\xbb\xbf") {
    return syntaxError(text, 0, "byte order mark before the value");
  }
  target.reserve(target.size() + strings / 2);
  VariableSetHandler handler(target);
  nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler);
  if (!handler.syntax_error().empty()) return Error(handler.syntax_error());
  // The parser takes a NUL byte for the end of the input. Inside a string it is an error,
  // so after a successful parse any NUL lies after the value.
  if (const void* nul = std::memchr(text.data(), 0, text.size())) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text.data());
    return syntaxError(text, at, "unexpected NUL byte; expected end of input");
  }
  if (!handler.type_error().empty()) return Error(handler.type_error());
  return Error();
}

}  // namespace

// ---- SecretBytes --------------------------------------------------------------------------

SecretBytes::SecretBytes(size_t size) : size_(size) {
  if (size == 0) return;
  if (!initSodium()) throw std::bad_alloc();
  data_ = static_cast<unsigned char*>(sodium_malloc(size));
  if (!data_) throw std::bad_alloc();
}

SecretBytes::~SecretBytes() { sodium_free(data_); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    sodium_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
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
  try {
    bool changed = false;
    size_t strings = 0;
    const size_t size = sanitiseJson(plaintext->view(), nullptr, changed, strings);
    Error err;
    if (changed) {
      SecretBytes sanitised(size);
      size_t again = 0;
      sanitiseJson(plaintext->view(), sanitised.data(), changed, again);
      *plaintext = SecretBytes();  // the original goes as soon as it is no longer needed
      err = decodeVariables(sanitised.view(), strings, target);
    } else {
      err = decodeVariables(plaintext->view(), strings, target);
    }
    if (err) return Error::Wrap("parse JSON", std::move(err));
  } catch (const std::bad_alloc&) {
    return Error("parse JSON: out of memory");
  } catch (const std::exception&) {
    // Not expected from the event parser; its texts may quote the payload, so none is shown.
    return Error("parse JSON: unexpected decoder failure");
  }
  return Error();
}

// ---- key generation -----------------------------------------------------------------------

Error SystemRandom(unsigned char* out, size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + std::error_code(errno, std::generic_category()).message());
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return Error();
}

Result<Keypair> GenerateKeypair(const std::function<Error(unsigned char*, size_t)>& random) {
  if (!initSodium()) return Error("generate keypair: cannot initialise libsodium");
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

}  // namespace tamrix::crypto
