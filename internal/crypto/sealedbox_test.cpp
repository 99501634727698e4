/*
 * Tests key pair generation, the opening of libsodium sealed boxes, the base64 decoding of box
 * text, the JSON decoding of variable sets, sealing, and what stays in memory once a decoded set
 * is dropped. Most tests build a Keypair, seal a plaintext to its public key with libsodium or the
 * support helpers, and check what DecryptSealedBox or DecryptSealedBoxJSON returns. Some tests
 * need exact error messages, so the expected texts here must change whenever the library's wording
 * does. The residue test scans the process's own writable memory through /proc for a masked probe,
 * so it depends on Linux procfs.
 */
#include "internal/crypto/sealedbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::crypto {

// Reads the key pair's private_key_ member directly, so tests can compare the stored scalar with
// the bytes a random source handed out.
struct KeypairTestAccess {
  // Copies 32 bytes starting at private_key_; this relies on that member holding at least 32
  // bytes.
  static std::vector<unsigned char> PrivateKey(const Keypair& keypair) {
    return {keypair.private_key_, keypair.private_key_ + 32};
  }
};

namespace {

using Bytes = std::vector<unsigned char>;
using Vars = std::map<std::string, std::string>;

// The single message for every opening failure, whatever the cause: bad length, wrong key, a
// flipped bit, a low-order ephemeral key, or a moved-from key pair.
constexpr char kDecryptionFailed[] = "decryption failed (invalid ciphertext or wrong keypair)";

std::string Base64(const Bytes& bytes) {
  // The encoded length counts the terminating NUL. For example, a 48-byte box needs 64 characters
  // plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Returns the raw box, not its text, so tests can cut, extend or flip bytes before encoding. A box
// is 48 bytes longer than its plaintext, so an empty plaintext gives exactly 48 bytes.
Bytes SealBytes(const std::array<unsigned char, 32>& public_key, std::string_view plaintext) {
  // EXPECT rather than ASSERT, because gtest's ASSERT needs a function that returns void.
  Bytes box(plaintext.size() + crypto_box_SEALBYTES);
  EXPECT_EQ(crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>(plaintext.data()),
                            plaintext.size(), public_key.data()),
            0);
  return box;
}

// Base64 text of a box sealed to the key pair's public key, built through its printed form, so the
// public-key text is exercised as well.
std::string Seal(const Keypair& keypair, std::string_view plaintext) {
  return test::Seal(keypair.PublicKeyBase64(), plaintext);
}

// A helper that returns a value cannot ASSERT, so on failure it records the failure and aborts.
// Every test that calls it therefore needs the system random source to work.
Keypair NewKeypair() {
  Result<Keypair> keypair = GenerateKeypair();
  // Result converts to false when it holds an error.
  if (!keypair) {
    ADD_FAILURE() << keypair.error().message();
    std::abort();
  }
  return std::move(keypair).value();
}

// A random source that hands out fixed bytes.
std::function<Error(unsigned char*, size_t)> FixedRandom(Bytes bytes) {
  // The lambda holds its own copy of `bytes`, so it stays valid after FixedRandom returns.
  return [bytes](unsigned char* out, size_t size) {
    // The generator must ask for exactly as many bytes as were given, in one call. A generator
    // that draws in several calls or asks for a different amount fails here. The default Error()
    // is success.
    EXPECT_EQ(size, bytes.size());
    std::copy(bytes.begin(), bytes.end(), out);
    return Error();
  };
}

// Sizes the output for every two hex digits, then shrinks it to what was decoded. With no
// characters to ignore, non-hex input makes sodium_hex2bin fail the expectation.
Bytes FromHex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr),
            0);
  out.resize(len);
  return out;
}

// An ordered map compares equal whatever order the set iterates in, and gtest prints it readably
// when it differs.
Vars ToMap(const VariableSet& set) { return Vars(set.begin(), set.end()); }

// Opens `plaintext` sealed to a fresh key pair and decodes it.
Error DecodeJSON(const Keypair& keypair, std::string_view plaintext, VariableSet& out) {
  // The box is sealed to the key pair passed in, so any error returned comes from opening or from
  // parsing.
  return keypair.DecryptSealedBoxJSON(Seal(keypair, plaintext), out);
}

// A 32-byte key is 10 full 3-byte groups (40 characters) plus a 2-byte group (3 characters and one
// '='), which makes 44 characters. Exactly one '=' means the character before it is data.
TEST(Keypair, PublicKeyBase64IsFortyFourCharactersAndDecodesBack) {
  // Twenty random keys, so the length check does not rest on one key's bytes.
  for (int round = 0; round < 20; ++round) {
    Keypair keypair = NewKeypair();
    const std::string text = keypair.PublicKeyBase64();
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text[43], '=');
    EXPECT_NE(text[42], '=');
    unsigned char back[32];
    size_t len = 0;
    // Decoding the text back must give exactly the 32 bytes of PublicKey().
    ASSERT_EQ(sodium_base642bin(back, sizeof back, text.data(), text.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(len, 32u);
    EXPECT_TRUE(std::equal(back, back + 32, keypair.PublicKey().begin()));
  }
}

TEST(Keypair, PrivateKeyIsStoredAsDrawnAndPublicKeyIsItsX25519) {
  // All bits set: clamping would change the first and the last byte.
  const Bytes drawn(32, 0xff);
  // The fixed source hands out 32 bytes of 0xff, so whatever GenerateKeypair keeps can be
  // predicted exactly.
  Result<Keypair> keypair = GenerateKeypair(FixedRandom(drawn));
  ASSERT_TRUE(keypair) << keypair.error().message();
  // The scalar is kept exactly as drawn, without clamping.
  EXPECT_EQ(KeypairTestAccess::PrivateKey(*keypair), drawn);
  std::array<unsigned char, 32> expected;
  // libsodium's X25519 base multiplication clamps its scalar itself, so the public key must match
  // it computed from the unclamped bytes.
  ASSERT_EQ(crypto_scalarmult_base(expected.data(), drawn.data()), 0);
  EXPECT_EQ(keypair->PublicKey(), expected);
  // And it opens what is sealed to it.
  Result<SecretBytes> opened = keypair->DecryptSealedBox(Seal(*keypair, "hello"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), "hello");
}

// Two fresh key pairs must differ in both halves, and SystemRandom must fill a large buffer.
TEST(Keypair, SystemRandomGivesFreshKeys) {
  Keypair a = NewKeypair();
  Keypair b = NewKeypair();
  EXPECT_NE(KeypairTestAccess::PrivateKey(a), KeypairTestAccess::PrivateKey(b));
  EXPECT_NE(a.PublicKey(), b.PublicKey());
  // Starts all zero, so a buffer the source never wrote would stay all zero.
  Bytes big(100000, 0);  // more than one read of the source may give
  ASSERT_FALSE(SystemRandom(big.data(), big.size()));
  // It fails only if every byte is still zero.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));
}

// A failing source must end in an Error, even after it wrote part of the buffer, and must never
// abort the process.
TEST(Keypair, RandomSourceFailureIsReportedNotAborted) {
  Result<Keypair> keypair = GenerateKeypair([](unsigned char* out, size_t) {
    out[0] = 1;  // a partial read before the failure
    return Error("getrandom: Function not implemented");
  });
  // The message carries the "generate keypair: " prefix, and the source's own error is kept whole
  // as the cause.
  ASSERT_FALSE(keypair);
  EXPECT_EQ(keypair.error().message(), "generate keypair: getrandom: Function not implemented");
  ASSERT_NE(keypair.error().cause(), nullptr);
  EXPECT_EQ(keypair.error().cause()->message(), "getrandom: Function not implemented");
}

// The move constructor and move assignment carry the keys, so the box still opens.
TEST(Keypair, MovedKeypairKeepsItsKeys) {
  Keypair original = NewKeypair();
  const std::string box = Seal(original, "{}");
  // Move construction.
  Keypair moved(std::move(original));
  EXPECT_TRUE(moved.DecryptSealedBox(box));
  Keypair assigned = NewKeypair();
  // Move assignment over a key pair that already had keys.
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.DecryptSealedBox(box));
  // A moved-from key pair must not crash. It fails like any wrong key, with the one message.
  Result<SecretBytes> from_moved = moved.DecryptSealedBox(box);  // NOLINT: use after move
  ASSERT_FALSE(from_moved);
  EXPECT_EQ(from_moved.error().message(), kDecryptionFailed);
}

// Parses "name: value" lines from a test-vector file. It skips blank lines, '#' comments and lines
// without ": ". It splits at the first ": ", so a value may itself contain ": ". Repeated names
// gather their values in file order.
std::map<std::string, std::vector<std::string>> ReadVector(const std::filesystem::path& path) {
  std::map<std::string, std::vector<std::string>> fields;
  std::istringstream in(test::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Checking empty() first keeps line[0] in range.
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // operator[] creates a missing name, so every later lookup of a name works even when the file
    // lacks it.
    fields[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return fields;
}

// A known-answer check. The file's private key fed through FixedRandom must give the file's public
// key, open the file's box to its plaintext, and decode to its variables.
TEST(SealedBox, KnownAnswerVectorOpens) {
  auto fields = ReadVector(test::SourceDir() / "internal/crypto/testdata/sealedbox_vector.txt");
  // A missing field shows up here as size 0, because operator[] on the map creates an empty
  // vector.
  ASSERT_EQ(fields["private_key"].size(), 1u);
  ASSERT_EQ(fields["public_key"].size(), 1u);
  ASSERT_EQ(fields["box"].size(), 1u);
  ASSERT_EQ(fields["plaintext"].size(), 1u);
  ASSERT_FALSE(fields["variable"].empty());

  const Bytes private_key = FromHex(fields["private_key"][0]);
  // Feeding the file's private key as the "random" bytes makes generation deterministic.
  Result<Keypair> keypair = GenerateKeypair(FixedRandom(private_key));
  ASSERT_TRUE(keypair) << keypair.error().message();
  EXPECT_EQ(KeypairTestAccess::PrivateKey(*keypair), private_key);
  const Bytes public_key = FromHex(fields["public_key"][0]);
  EXPECT_EQ(Bytes(keypair->PublicKey().begin(), keypair->PublicKey().end()), public_key);

  // The box field is passed as text, so decoding the file's base64 is part of the check.
  Result<SecretBytes> plaintext = keypair->DecryptSealedBox(fields["box"][0]);
  ASSERT_TRUE(plaintext) << plaintext.error().message();
  EXPECT_EQ(plaintext->view(), fields["plaintext"][0]);

  Vars expected;
  for (const std::string& v : fields["variable"]) {
    // Splits at the first '=', so a value may itself contain '='.
    const size_t eq = v.find('=');
    ASSERT_NE(eq, std::string::npos) << v;
    expected[v.substr(0, eq)] = v.substr(eq + 1);
  }
  VariableSet vars;
  // An empty Error is false, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(keypair->DecryptSealedBoxJSON(fields["box"][0], vars));
  EXPECT_EQ(ToMap(vars), expected);
}

// Boxes sealed by libsodium must open to exactly the same bytes: empty, one byte, JSON, all 256
// byte values, and 1 MiB of random data.
TEST(SealedBox, BoxesSealedByLibsodiumOpenByteForByte) {
  Keypair keypair = NewKeypair();
  std::string binary(256, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i);
  // 1 << 20 is 1 MiB, so opening is checked well past small buffers.
  std::string big(1 << 20, '\0');
  randombytes_buf(big.data(), big.size());
  for (const std::string& plaintext :
       {std::string(""), std::string("x"), std::string(R"({"A":"1"})"), binary, big}) {
    Result<SecretBytes> opened = keypair.DecryptSealedBox(Seal(keypair, plaintext));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), plaintext);
  }
}

// The 48-byte box opens to zero bytes. The JSON call then fails as a parse error of empty input,
// not as an opening error.
TEST(SealedBox, SmallestBoxOpensToEmptyPlaintextThenFailsAsJSON) {
  Keypair keypair = NewKeypair();
  const Bytes box = SealBytes(keypair.PublicKey(), "");
  // 48 bytes: 32 for the ephemeral public key plus 16 for the authenticator.
  ASSERT_EQ(box.size(), 48u);
  Result<SecretBytes> opened = keypair.DecryptSealedBox(Base64(box));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size(), 0u);
  VariableSet vars;
  Error err = keypair.DecryptSealedBoxJSON(Base64(box), vars);
  ASSERT_TRUE(err);
  // rfind(prefix, 0) == 0 tests whether the message starts with the prefix.
  EXPECT_EQ(err.message().rfind("parse JSON: ", 0), 0u) << err.message();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ("parse JSON: " + err.cause()->message(), err.message());
}

// Every way a box can fail to open must give kDecryptionFailed with no cause, from both calls. No
// case may tell the others apart by its message.
TEST(SealedBox, EveryOpeningFailureGivesTheOneMessage) {
  Keypair keypair = NewKeypair();
  const Bytes good = SealBytes(keypair.PublicKey(), R"({"A":"b"})");
  ASSERT_TRUE(keypair.DecryptSealedBox(Base64(good)));

  // "only line breaks" decodes to nothing, because line breaks are skipped. "one byte" is valid
  // base64 of a single byte. So these fail on length, not on base64.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty text", ""},
      {"only line breaks", "\r\n\n"},
      {"one byte", "QQ=="},
      {"47 bytes", Base64(Bytes(good.begin(), good.begin() + 47))},
      {"48 bytes cut from a longer box", Base64(Bytes(good.begin(), good.begin() + 48))},
      {"last byte dropped", Base64(Bytes(good.begin(), good.end() - 1))},
      {"byte appended",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return Base64(b);
       }()},
      {"sealed to another key", Seal(NewKeypair(), R"({"A":"b"})")},
  };
  // The good box is 48 + 9 = 57 bytes, which gives 456 single-bit flips over the ephemeral key,
  // the authenticator and the ciphertext.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes flipped = good;
    // Byte bit/8, bit bit%8. For example, bit 13 flips 0x20 in byte 1.
    flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    cases.emplace_back("bit " + std::to_string(bit) + " flipped", Base64(flipped));
  }
  // The message is streamed so that a failure names the case.
  for (const auto& [name, text] : cases) {
    Result<SecretBytes> opened = keypair.DecryptSealedBox(text);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().message(), kDecryptionFailed) << name;
    // Opening failures carry no cause, unlike base64 errors, which wrap their offset message.
    EXPECT_EQ(opened.error().cause(), nullptr) << name;
    VariableSet vars;
    // The JSON call must pass the opening error through unchanged.
    EXPECT_EQ(keypair.DecryptSealedBoxJSON(text, vars).message(), kDecryptionFailed) << name;
  }
}

// A box whose ephemeral key is `ephemeral` and whose box key is made from `shared` (what
// X25519 gives for that key), with a valid authenticator.
Bytes ForgeBox(const std::array<unsigned char, 32>& ephemeral,
               const std::array<unsigned char, 32>& shared,
               const std::array<unsigned char, 32>& recipient, std::string_view plaintext) {
  // Builds a sealed box by hand for a chosen shared secret. HSalsa20 over the secret with a zero
  // input gives the box key, as crypto_box_beforenm does.
  unsigned char key[32];
  const unsigned char zero[16] = {};
  EXPECT_EQ(crypto_core_hsalsa20(key, zero, shared.data(), nullptr), 0);
  // The nonce is a 24-byte BLAKE2b hash of the ephemeral key followed by the recipient key, the
  // layout libsodium's sealed box uses.
  unsigned char both[64];
  std::copy(ephemeral.begin(), ephemeral.end(), both);
  std::copy(recipient.begin(), recipient.end(), both + 32);
  unsigned char nonce[24];
  // No key for the hash, so anyone can derive the nonce from the two public keys.
  EXPECT_EQ(crypto_generichash(nonce, sizeof nonce, both, sizeof both, nullptr, 0), 0);
  // Layout: 32-byte ephemeral key, then the secretbox output, which is a 16-byte authenticator
  // followed by the ciphertext.
  Bytes box(32 + crypto_secretbox_MACBYTES + plaintext.size());
  std::copy(ephemeral.begin(), ephemeral.end(), box.begin());
  EXPECT_EQ(crypto_secretbox_easy(box.data() + 32,
                                  reinterpret_cast<const unsigned char*>(plaintext.data()),
                                  plaintext.size(), nonce, key),
            0);
  return box;
}

// Forged boxes whose ephemeral key has low order must be refused, even though their authenticator
// is valid for the shared secret used.
TEST(SealedBox, LowOrderEphemeralKeysAreRejected) {
  Keypair keypair = NewKeypair();
  // The forgery works for an ordinary ephemeral key, so a rejection below is the key check.
  std::array<unsigned char, 32> epk, esk, shared;
  // An ordinary ephemeral key pair, and its real X25519 secret with the recipient.
  ASSERT_EQ(crypto_box_keypair(epk.data(), esk.data()), 0);
  ASSERT_EQ(crypto_scalarmult(shared.data(), esk.data(), keypair.PublicKey().data()), 0);
  // If this control box failed, the forgery itself would be broken and the rejections below would
  // prove nothing.
  Result<SecretBytes> control =
      keypair.DecryptSealedBox(Base64(ForgeBox(epk, shared, keypair.PublicKey(), "{}")));
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_EQ(control->view(), "{}");

  // Builds a 32-byte point: `fill` everywhere, then `head` over the first bytes, then `last` at
  // byte 31, written after the head.
  auto point = [](std::initializer_list<unsigned char> head, unsigned char fill,
                  unsigned char last) {
    std::array<unsigned char, 32> p;
    p.fill(fill);
    std::copy(head.begin(), head.end(), p.begin());
    p[31] = last;
    return p;
  };
  // Besides ordinary points, the list holds non-canonical encodings at or above the field prime,
  // and encodings with the top bit set.
  const std::vector<std::array<unsigned char, 32>> low_order = {
      point({}, 0x00, 0x00),      // 0
      point({0x01}, 0x00, 0x00),  // 1
      point({0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
             0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
             0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8},
            0x00, 0x00),  // order 8
      point({0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
             0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
             0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11},
            0x00, 0x57),          // order 8
      point({0xec}, 0xff, 0x7f),  // p - 1, order 2
      point({0xed}, 0xff, 0x7f),  // p, that is 0
      point({0xee}, 0xff, 0x7f),  // p + 1, that is 1
      point({}, 0x00, 0x80),      // 0 with the top bit set
      point({0xec}, 0xff, 0xff),  // p - 1 with the top bit set
  };
  const std::array<unsigned char, 32> zero{};
  for (size_t i = 0; i < low_order.size(); ++i) {
    // Each box carries a valid authenticator for the same shared secret, so only a check on the
    // ephemeral key can stop it from opening.
    const Bytes box = ForgeBox(low_order[i], zero, keypair.PublicKey(), R"({"A":"evil"})");
    // The rejection must use the one opening message, so it cannot be told apart from a wrong
    // authenticator.
    Result<SecretBytes> opened = keypair.DecryptSealedBox(Base64(box));
    ASSERT_FALSE(opened) << "point " << i;
    EXPECT_EQ(opened.error().message(), kDecryptionFailed) << "point " << i;
  }
}

// ---- base64 -------------------------------------------------------------------------------

// A box of `plaintext_size` bytes of plaintext; 48 + n bytes in all.
std::pair<std::string, std::string> BoxWithPlaintextSize(const Keypair& keypair, size_t size) {
  // The plaintext cycles a..z. The text is base64 of 48 + n bytes. For example, n = 151 gives 199
  // bytes, 199 mod 3 = 1, so the text ends in "==".
  std::string plaintext(size, '\0');
  for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>('a' + i % 26);
  return {plaintext, Seal(keypair, plaintext)};
}

// Carriage returns and line feeds are skipped anywhere in the text: at the edges, after every
// character, and between the two '=' signs.
TEST(Base64, LineBreaksAnywhereAreSkipped) {
  Keypair keypair = NewKeypair();
  // 151 is chosen so that the text has two padding characters.
  const auto box = BoxWithPlaintextSize(keypair, 151);
  const std::string& plaintext = box.first;
  const std::string& text = box.second;  // ends in "=="
  ASSERT_EQ(text.substr(text.size() - 2), "==");
  // Inserts `brk` before every n-th character but never before the first. For example, every(76,
  // "\n") over 268 characters breaks before 76, 152 and 228.
  auto every = [&](size_t n, const std::string& brk) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i > 0 && i % n == 0) out += brk;
      out += text[i];
    }
    return out;
  };
  // The CRLF case also ends in a trailing break.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LF every 76", every(76, "\n")},
      {"CRLF every 64", every(64, "\r\n") + "\r\n"},
      {"after every character", every(1, "\n")},
      {"CR LF mix every 3", every(3, "\r\r\n\n")},
      {"around the text", "\r\n\n" + text + "\n\r\n"},
      {"between the padding", text.substr(0, text.size() - 1) + "\r\n" + "="},
  };
  for (const auto& [name, broken] : cases) {
    Result<SecretBytes> opened = keypair.DecryptSealedBox(broken);
    ASSERT_TRUE(opened) << name << ": " << opened.error().message();
    EXPECT_EQ(opened->view(), plaintext) << name;
  }
}

// Base64 whose unused low bits in the last data character are not zero must still decode to the
// same bytes.
TEST(Base64, NonZeroSpareBitsAreAccepted) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Keypair keypair = NewKeypair();
  // One byte in the last group leaves four spare bits, two bytes leave two.
  struct Case {
    // Plaintext length. It fixes the box length, and so the padding.
    size_t plaintext_size;
    size_t padding;
    size_t spare;
  };
  // 10 → 58 bytes, 58 mod 3 = 1, "==", 4 spare bits (mask 0x0f). 11 → 59 bytes, 59 mod 3 = 2, "=",
  // 2 spare bits (mask 0x03).
  for (const Case& c : {Case{10, 2, 0x0f}, Case{11, 1, 0x03}}) {
    auto box = BoxWithPlaintextSize(keypair, c.plaintext_size);
    std::string& text = box.second;
    // The first '=' must be where the padding starts, that is, size − padding.
    ASSERT_EQ(text.find('='), text.size() - c.padding) << text;
    // The last data character, right before the padding.
    char& last = text[text.size() - c.padding - 1];
    const size_t value = kAlphabet.find(last);
    // The spare bits start at zero, so setting them below really changes the text.
    ASSERT_EQ(value & c.spare, 0u) << "an encoder leaves spare bits zero";
    // OR-ing in the mask sets every spare bit but keeps the data bits.
    last = kAlphabet[value | c.spare];
    Result<SecretBytes> opened = keypair.DecryptSealedBox(text);
    ASSERT_TRUE(opened) << text << ": " << opened.error().message();
    EXPECT_EQ(opened->view(), box.first);
  }
}

// Malformed base64 must fail with "decode ciphertext: " plus the byte offset, counted in input
// bytes with line breaks included, and with the offset message kept as the cause.
TEST(Base64, MalformedTextReportsTheOffendingOffset) {
  Keypair keypair = NewKeypair();
  // A real box whose text has "+" or "/" somewhere, for the URL-safe alphabet.
  std::string real;
  size_t special = std::string::npos;
  // Each seal uses a fresh ephemeral key, so the text differs every time. It reseals until some
  // '+' or '/' appears.
  while (special == std::string::npos) {
    real = Seal(keypair, R"({"A":"b"})");
    special = real.find_first_of("+/");
  }
  // Swapping in '-' and '_' leaves the first special character at the same offset, so `special` is
  // the offset to expect.
  std::string url_safe = real;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  // Examples: "QUJD\nQQ" reports 7, its full length including the line feed. "\r\n\r\n=" reports
  // 4, where the '=' stands.
  const std::vector<std::pair<std::string, size_t>> cases = {
      // missing padding: the offset is the length of the text
      {"QQ", 2},
      {"QQQ", 3},
      {"Q", 1},
      {"QUJDQ", 5},
      {"QQ=", 3},
      {"QQ=\n", 4},
      {"QUJD\nQQ", 7},
      {real.substr(0, real.size() - 1), real.size() - 1},
      // misplaced padding: the offset of the "=" or of what stands where "=" belongs
      {"=", 0},
      {"=QQQ", 0},
      {"Q===", 1},
      {"QUJD=", 4},
      {"\r\n\r\n=", 4},
      {"QQ=Q", 3},
      {"QQ=\r\nQ", 5},
      // text after the padding: the first character after it
      {"QQ==QQ==", 4},
      {"QQ==\r\nQ", 6},
      {"QUJ==", 4},
      {"QQ===", 4},
      {"QUJ=\n\n!", 6},
      // characters outside the alphabet
      {"-_-_", 0},
      {"QU-D", 2},
      {"QU_D", 2},
      {"QUJD QUJD", 4},
      {"QUJD\tQUJD", 4},
      {std::string("QU\0D", 4), 2},
      {"QU\x80"
       "D",
       2},
      {"\n\nQ!", 3},
      {"QUJDQUJD!", 8},
      {"QUJDQUJDQUJD.QUJDQUJD", 12},
      {" QUJD", 0},
      {"QUJD\v", 4},
      {url_safe, special},
  };
  for (const auto& [text, offset] : cases) {
    Result<SecretBytes> opened = keypair.DecryptSealedBox(text);
    ASSERT_FALSE(opened) << text;
    // Both the outer message and the cause name the same offset.
    const std::string cause = "illegal base64 data at input byte " + std::to_string(offset);
    EXPECT_EQ(opened.error().message(), "decode ciphertext: " + cause) << text;
    ASSERT_NE(opened.error().cause(), nullptr);
    EXPECT_EQ(opened.error().cause()->message(), cause);
    VariableSet vars;
    // DecryptSealedBoxJSON must return the base64 error unchanged, not wrapped as a JSON error.
    EXPECT_EQ(keypair.DecryptSealedBoxJSON(text, vars).message(), "decode ciphertext: " + cause)
        << "returned unchanged by the JSON call";
  }
}

// Long texts take the decoder's fast path; a fault anywhere in them is still placed exactly.
TEST(Base64, AFaultDeepInALongTextReportsItsOffset) {
  // A fault at every position of a long text must report exactly that position, both with and
  // without line breaks.
  Keypair keypair = NewKeypair();
  // 48 + 120 = 168 bytes, a multiple of 3, so 224 characters and no padding.
  const std::string text = BoxWithPlaintextSize(keypair, 120).second;  // 224 characters
  std::string broken_lines;  // a line feed after every fifth character
  for (size_t i = 0; i < text.size(); ++i)
    broken_lines += text.substr(i, 1) + (i % 5 == 4 ? "\n" : "");
  // In broken_lines, positions count the inserted line feeds, so the expected offset still equals
  // `at`.
  for (const std::string& good : {text, broken_lines}) {
    for (size_t at = 0; at < good.size(); ++at) {
      // Line feeds are skipped rather than replaced, because a skipped byte is not a fault.
      if (good[at] == '=' || good[at] == '\n') continue;
      // Four kinds of bad byte: outside the alphabet, from the URL-safe alphabet, whitespace, and
      // NUL.
      for (char bad : {'!', '-', ' ', '\0'}) {
        std::string t = good;
        t[at] = bad;
        Result<SecretBytes> opened = keypair.DecryptSealedBox(t);
        ASSERT_FALSE(opened) << at;
        EXPECT_EQ(opened.error().message(),
                  "decode ciphertext: illegal base64 data at input byte " + std::to_string(at))
            << "bad byte " << int{bad} << " at " << at;
      }
    }
  }
}

// ---- JSON ---------------------------------------------------------------------------------

TEST(Sealing, EncodesTheVariablesInTheGivenOrderEscapingOnlyWhatJSONNeeds) {
  const struct {
    std::vector<Member> members;
    std::string json;
  } cases[] = {
      {{}, "{}"},
      {{{"B", "2"}, {"A", ""}}, R"({"B":"2","A":""})"},
      {{{"Q", "say \"hi\" \\ bye"}}, R"({"Q":"say \"hi\" \\ bye"})"},
      {{{"LINES", "a\nb\rc\td"}}, R"({"LINES":"a\nb\rc\td"})"},
      {{{"CTRL", std::string_view("\x00\x01\x1f\x7f", 4)}},
       "{\"CTRL\":\"\\u0000\\u0001\\u001f\x7f\"}"},
      // Not UTF-8, and a slash: unchanged.
      {{{"RAW", "\xff\xc3/\xc3\xa9"}}, "{\"RAW\":\"\xff\xc3/\xc3\xa9\"}"},
      {{{"a b=\"", "v"}}, R"({"a b=\"":"v"})"},
  };
  // SCOPED_TRACE prints the expected JSON with any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The result is compared byte for byte, so no whitespace may be added.
    EXPECT_EQ(EncodeVariableSetJSON(c.members), c.json);
  }
}

// SealVariableSet followed by DecryptSealedBoxJSON must give back every member exactly: empty,
// escaped, control, multibyte UTF-8 and 100000-byte values.
TEST(Sealing, WhatIsSealedOpensToTheSameVariables) {
  Keypair keypair = NewKeypair();
  const std::string big(100000, 'x');
  // Every name is distinct, so the set's size must equal the number of members.
  const std::vector<Member> members = {
      {"EMPTY", ""},
      {"QUOTED", "\"\\\n\r\t"},
      {"CONTROLS", std::string_view("\x00\x02\x1b", 3)},
      {"UNICODE", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
      {"BIG", big},
  };
  Result<std::string> box = SealVariableSet(members, keypair.PublicKey());
  ASSERT_TRUE(box) << box.error().message();
  VariableSet vars;
  ASSERT_FALSE(keypair.DecryptSealedBoxJSON(*box, vars));
  // No member may be lost or added.
  ASSERT_EQ(vars.size(), members.size());
  for (const auto& [name, value] : members) {
    SCOPED_TRACE(name);
    auto it = vars.find(name);
    ASSERT_NE(it, vars.end());
    EXPECT_EQ(it->second, value);
  }

  // Bytes that are not UTF-8 travel as they are and are replaced on opening.
  const std::vector<Member> raw = {{"RAW",
                                    "a\xff"
                                    "b"}};
  // 0xff is not UTF-8. It is sealed as it is, and on opening it becomes U+FFFD (EF BF BD) between
  // "a" and "b".
  box = SealVariableSet(raw, keypair.PublicKey());
  ASSERT_TRUE(box) << box.error().message();
  VariableSet opened;
  ASSERT_FALSE(keypair.DecryptSealedBoxJSON(*box, opened));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.begin()->second,
            "a\xef\xbf\xbd"
            "b");
}

// Sealing to a key of all zero bytes must fail with an error, not produce a box.
TEST(Sealing, ASmallOrderKeyIsRefused) {
  const std::array<unsigned char, 32> zero{};
  // SealBase64 takes the plaintext and the raw 32-byte recipient key.
  Result<std::string> box = SealBase64("{}", zero);
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().message(), "seal: the public key is not usable");
}

// Accepted documents are an object of string or null values, or the literal null. null values
// become empty strings, a later duplicate name replaces the earlier value whole, and invalid UTF-8
// or unpaired surrogates become U+FFFD.
TEST(JSON, ObjectsOfStringsFillTheSet) {
  Keypair keypair = NewKeypair();
  // U+FFFD encoded as UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  // Examples: ED A0 80 gives three replacements, because A0 cannot follow ED, so each byte is its
  // own maximal subpart. C0 AF gives two, because C0 never starts a sequence. E2 82 cut short
  // gives one.
  const std::vector<std::pair<std::string, Vars>> cases = {
      {R"({"A":"1","b":"two"})", {{"A", "1"}, {"b", "two"}}},
      {R"({"a":"1","A":"2"})", {{"a", "1"}, {"A", "2"}}},
      {R"({"A":null,"B":"x"})", {{"A", ""}, {"B", "x"}}},
      {R"({"A":"1","A":"2"})", {{"A", "2"}}},
      {R"({"A":"1","A":null})", {{"A", ""}}},
      {R"({"A":null,"B":"b","A":"3"})", {{"A", "3"}, {"B", "b"}}},
      {R"({"":""})", {{"", ""}}},
      {"null", {}},
      {" \t\r\nnull\n ", {}},
      {"{}", {}},
      {" {\n} \r\n\t", {}},
      {"{ \"A\" : \"1\" , \"B\" : null }\n", {{"A", "1"}, {"B", ""}}},
      {R"({"N\u00e9\n":"\"\\\/\b\f\n\r\t\u0000x"})",
       {{"N\xc3\xa9\n", std::string("\"\\/\b\f\n\r\t\0x", 10)}}},
      {"{\"A\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
       {{"A", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}}},
      // escaped surrogates: pairs decode, unpaired ones become U+FFFD
      {R"({"A":"\ud83d\ude00","B":"\uD83D\uDE00"})",
       {{"A", "\xf0\x9f\x98\x80"}, {"B", "\xf0\x9f\x98\x80"}}},
      {R"({"A":"\ud800","B":"\udc00x","C":"\ud800\u0041"})",
       {{"A", fffd}, {"B", fffd + "x"}, {"C", fffd + "A"}}},
      {R"({"A":"\ud800\ud83d\ude00","B":"\ude00\ud83d"})",
       {{"A", fffd + "\xf0\x9f\x98\x80"}, {"B", fffd + fffd}}},
      {R"({"A":"\\ud800"})", {{"A", "\\ud800"}}},
      // invalid UTF-8: each maximal invalid subpart becomes one U+FFFD
      {"{\"A\":\"\xff\"}", {{"A", fffd}}},
      {"{\"A\":\"a\x80\x80z\"}", {{"A", "a" + fffd + fffd + "z"}}},
      {"{\"A\":\"\xe2\x82\"}", {{"A", fffd}}},
      {"{\"A\":\"\xe2\x82\x41\"}", {{"A", fffd + "A"}}},
      {"{\"A\":\"\xf0\x9f\x98\"}", {{"A", fffd}}},
      {"{\"A\":\"\xed\xa0\x80\"}", {{"A", fffd + fffd + fffd}}},
      {"{\"A\":\"\xc0\xaf\"}", {{"A", fffd + fffd}}},
      {"{\"A\":\"\xf4\x90\x80\x80\"}", {{"A", fffd + fffd + fffd + fffd}}},
      {"{\"A\":\"\xf5\xc3\"}", {{"A", fffd + fffd}}},
      {"{\"\xfe\":\"x\"}", {{fffd, "x"}}},
      {"{\"A\":\"\\\"\xff\\\\\",\"B\":\"\xff\"}", {{"A", "\"" + fffd + "\\"}, {"B", fffd}}},
      {"\t{\r\"A\"\n:\t\"1\"\r,\"B\" :null\n}\r\n", {{"A", "1"}, {"B", ""}}},
      {R"({"A":"\u0041\u00e9\u20ac\uffff\u0000"})",
       {{"A", std::string("A\xc3\xa9\xe2\x82\xac\xef\xbf\xbf\0", 10)}}},
      {"{\"A\":\"\x7f\"}", {{"A", "\x7f"}}},
      // names are decoded before they are compared
      {R"({"\u0041":"1","A":"2","\/":"3"})", {{"A", "2"}, {"/", "3"}}},
      // a later value, longer or shorter, replaces the earlier one whole
      {R"({"A":"short","A":"a value longer than any inline buffer"})",
       {{"A", "a value longer than any inline buffer"}}},
      {R"({"A":"a value longer than any inline buffer","A":"s"})", {{"A", "s"}}},
      {R"({"A":"a value longer than any inline buffer","A":null})", {{"A", ""}}},
      // invalid UTF-8 right before the closing quote, and between escapes
      {"{\"A\":\"x\xe2\"}", {{"A", "x" + fffd}}},
      {"{\"A\":\"\xf0\x9f\",\"B\":\"\\n\xc3\\n\"}", {{"A", fffd}, {"B", "\n" + fffd + "\n"}}},
      {R"({"A":"\udbff\udfff","B":"\ud800\\udc00"})",
       {{"A", "\xf4\x8f\xbf\xbf"}, {"B", fffd + "\\udc00"}}},
  };
  // Each case goes through sealing and opening before the JSON is parsed.
  for (const auto& [plaintext, expected] : cases) {
    VariableSet vars;
    // An empty Error means success.
    Error err = DecodeJSON(keypair, plaintext, vars);
    ASSERT_FALSE(err) << plaintext << ": " << err.message();
    EXPECT_EQ(ToMap(vars), expected) << plaintext;
  }
}

// Anything other than an object of string or null values, or null, fails. That includes other
// top-level values, trailing text, embedded NULs, a BOM, comments, bad escapes, huge numbers and
// very deep nesting. Each fails with the "parse JSON: " prefix and a non-empty cause.
TEST(JSON, AnythingElseFailsWithParseError) {
  Keypair keypair = NewKeypair();
  // 100000 nested arrays. The syntax-error test below shows that more than 512 levels is refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The JSON-parse cases are listed one per line below.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "nul",
      "NULL",
      "[]",
      R"(["x"])",
      R"("x")",
      "1",
      "true",
      "false",
      R"({"A":1})",
      R"({"A":-1.5e3})",
      R"({"A":true})",
      R"({"A":false})",
      R"({"A":{}})",
      R"({"A":["x"]})",
      R"({"A":{"B":"c"}})",
      R"({"A":"x","B":2})",
      R"({"A":"x"} x)",
      R"({"A":"x"}{})",
      R"({"A":"x"},)",
      std::string("{\"A\":\"x\"}\0", 10),
      std::string("null\0", 5),
      std::string("{}\n\0\n", 5),
      std::string("{}\0{}", 5),
      std::string("{\"A\":\0\"x\"}", 10),
      R"({"A":"x",})",
      R"({'A':"x"})",
      R"({"A":"x")",
      R"({"A" "x"})",
      R"({A:"x"})",
      "/**/{}",
      R"({"A":"x"}//)",
      "\xef\xbb\xbf{}",
      "{\"A\":\"a\x01\"}",
      "{\"A\":\"a\nb\"}",
      R"({"A":"\x"})",
      R"({"A":"\u12"})",
      R"({"A":1e999})",
      "\xff{}",
      "{}\xff",
      "{\"A\":\"x\"}\xc3\xa9",
      "{\"A\":\"\\\xff\"}",
      "{\"A\":" + deep + "}",
      deep,
      std::string(100000, '{'),
  };
  // The plaintext is cut to 40 characters in the message, so the deep cases do not flood the log.
  for (const std::string& plaintext : cases) {
    VariableSet vars;
    Error err = DecodeJSON(keypair, plaintext, vars);
    ASSERT_TRUE(err) << plaintext.substr(0, 40);
    EXPECT_EQ(err.message().rfind("parse JSON: ", 0), 0u) << err.message();
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_FALSE(err.cause()->message().empty());
  }
  // Nothing about the key pair changed.
  VariableSet vars;
  // After all these failures the same key pair still decodes a good document.
  ASSERT_FALSE(DecodeJSON(keypair, R"({"A":"1"})", vars));
  EXPECT_EQ(ToMap(vars), (Vars{{"A", "1"}}));
}

// Every kind of byte that ends a plain run, at every place in a value and its name: each is
// found where it stands, whichever way the value's bytes fall into words.
TEST(JSON, SpecialBytesAnywhereInALongStringAreFound) {
  // Every special byte, at every offset 0..20 after plain filler, must be found where it stands,
  // in both the name and the value.
  Keypair keypair = NewKeypair();
  const std::string fffd = "\xef\xbf\xbd";
  // One special: its text as written inside a JSON string, and the bytes it must decode to.
  struct Special {
    std::string json;     // as written in the string
    std::string decoded;  // what it decodes to
  };
  const std::vector<Special> specials = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\n)", "\n"},
      {R"(\u00e9)", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", fffd},
      {"\xe2\x82", fffd},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"~", "~"},
  };
  // 36 filler characters. The head has 0..20 characters and the tail 17, so the special falls at
  // every alignment within a word.
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const Special& sp : specials) {
    for (size_t at = 0; at <= 20; ++at) {
      // The tail always has 17 characters, so the string stays long at every offset.
      const std::string head = filler.substr(0, at), tail = filler.substr(at, 17);
      const std::string value = head + sp.json + tail;
      VariableSet vars;
      ASSERT_FALSE(DecodeJSON(keypair, "{\"" + value + "\":\"" + value + "\"}", vars))
          << sp.json << " at " << at;
      const std::string decoded = head + sp.decoded + tail;
      EXPECT_EQ(ToMap(vars), (Vars{{decoded, decoded}})) << sp.json << " at " << at;
    }
  }
  // Control characters must be escaped: the column names the first one.
  for (const char control : {'\x01', '\x1f', '\t', '\0'}) {
    for (size_t at = 0; at <= 20; ++at) {
      // Each control byte sits after `at` filler characters, with the tail following.
      const std::string value = filler.substr(0, at) + control + filler.substr(at, 17);
      VariableSet vars;
      const std::string message = DecodeJSON(keypair, "{\"A\":\"" + value + "\"}", vars).message();
      // `{"A":"` is 6 characters, so the first value byte is column 7, and the control at offset
      // `at` is column 7 + at. The search for ':' starts at 12 to skip the colon in "parse JSON:".
      EXPECT_EQ(message.substr(0, message.find(':', 12)),
                "parse JSON: syntax error at line 1, column " + std::to_string(7 + at))
          << int{control} << " at " << at << ": " << message;
    }
  }
}

// Type errors name the member and the JSON type. Names are shown escaped, with control bytes as
// \xNN and quotes as \".
TEST(JSON, ErrorsNameTheProblem) {
  Keypair keypair = NewKeypair();
  // The cases run from type errors to syntax errors in the top-level value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"A":1})", R"(parse JSON: value of "A" is a number; want a string or null)"},
      {R"({"A":"x","B\n\"":[true]})",
       R"(parse JSON: value of "B\x0a\"" is an array; want a string or null)"},
      {R"({"A":true,"B":{}})", R"(parse JSON: value of "A" is a boolean; want a string or null)"},
      {"[]", "parse JSON: top-level value is an array; want an object"},
      {R"("x")", "parse JSON: top-level value is a string; want an object"},
      {"",
       "parse JSON: syntax error at line 1, column 1: unexpected end of input; expected an "
       "object or null"},
      {std::string("{}\n \0", 5),
       "parse JSON: syntax error at line 2, column 2: unexpected NUL byte; expected end of input"},
      {"\xef\xbb\xbf{}",
       "parse JSON: syntax error at line 1, column 1: byte order mark; expected an object or null"},
  };
  for (const auto& [plaintext, message] : cases) {
    VariableSet vars;
    EXPECT_EQ(DecodeJSON(keypair, plaintext, vars).message(), message);
  }
  // A syntax error anywhere wins over a value of the wrong type before it.
  VariableSet vars;
  // The value 1 has the wrong type, but the missing '}' must still be reported as a syntax error.
  Error err = DecodeJSON(keypair, R"({"A":1,"B":"x")", vars);
  EXPECT_NE(err.message().find("syntax error"), std::string::npos) << err.message();
}

TEST(JSON, SyntaxErrorsSayWhatAndWhere) {
  Keypair keypair = NewKeypair();
  // `{"A":` is 5 characters, so the opening brackets take columns 6 to 5 + depth. For depth 513
  // the last bracket, column 518, is the one reported.
  const auto nested = [](size_t depth) {
    return "{\"A\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Examples: `{"A" "x"}` is column 6, where the ':' should stand. `{"A":01}` is column 7, where
  // the '1' after the number "0" stands.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"A" "x"})", "line 1, column 6: expected ':' after member name"},
      {R"({"A":"x",})", "line 1, column 10: expected a string as member name"},
      {R"({'A':"x"})", "line 1, column 2: expected a string as member name"},
      {R"({"A":"x")",
       "line 1, column 9: unexpected end of input; expected ',' or '}' after a member"},
      {R"({"A":"x)", "line 1, column 8: unexpected end of input; expected '\"' to end the string"},
      {"{\"A\":\"a\x01\"}", "line 1, column 8: control character in a string; it must be escaped"},
      {std::string("{\"A\":\"\0\"}", 9), "line 1, column 7: NUL byte in a string"},
      {R"({"A":"\q"})", "line 1, column 7: invalid escape in a string"},
      {R"({"A":"\u12"})",
       "line 1, column 7: invalid \\u escape in a string; expected four hex digits"},
      {R"({"A":nul})", "line 1, column 6: invalid literal"},
      {R"({"A":x})", "line 1, column 6: expected a value"},
      {R"({"A":-})", "line 1, column 7: invalid number; expected a digit"},
      {R"({"A":1.})", "line 1, column 8: invalid number; expected a digit after '.'"},
      {R"({"A":1e+})", "line 1, column 9: invalid number; expected exponent digits"},
      {R"({"A":01})", "line 1, column 7: expected ',' or '}' after a member"},
      {R"({"A":[1,]})", "line 1, column 9: expected a value"},
      {R"({"A":[1 2]})", "line 1, column 9: expected ',' or ']' after an array element"},
      {R"({"A":{"B" 1}})", "line 1, column 11: expected ':' after member name"},
      {R"({"A":{"B":1,}})", "line 1, column 13: expected a string as member name"},
      {R"({"A":{"B":[true,{"C":"\q"}]}})", "line 1, column 23: invalid escape in a string"},
      {R"({"A":[{}])",
       "line 1, column 10: unexpected end of input; expected ',' or '}' after a member"},
      {nested(513), "line 1, column 518: nesting deeper than 512 levels"},
      {"\n\n  {\"A\":x}", "line 3, column 8: expected a value"},
      {"{\"A\":\"x\"}\r\n\r\n{}", "line 3, column 1: expected end of input after the value"},
      {std::string("{\"A\":\"x\"}\0", 10),
       "line 1, column 10: unexpected NUL byte; expected end of input"},
      {std::string("null\0", 5), "line 1, column 5: unexpected NUL byte; expected end of input"},
      {"nullx", "line 1, column 5: expected end of input after the value"},
      {"tru", "line 1, column 1: invalid literal"},
      {"NULL", "line 1, column 1: expected an object or null"},
      {"   ", "line 1, column 4: unexpected end of input; expected an object or null"},
      {R"([1,{"a":2})",
       "line 1, column 11: unexpected end of input; expected ',' or ']' after an array element"},
      {R"("x)", "line 1, column 3: unexpected end of input; expected '\"' to end the string"},
      {"\xff{}", "line 1, column 1: expected an object or null"},
      {"{}\xc3\xa9", "line 1, column 3: expected end of input after the value"},
      // a syntax error anywhere wins over a value of the wrong type before it
      {R"({"A":1,"B":"x")",
       "line 1, column 15: unexpected end of input; expected ',' or '}' after a member"},
      {R"({"A":[],"B":"x\q"})", "line 1, column 15: invalid escape in a string"},
      {R"([1] x)", "line 1, column 5: expected end of input after the value"},
  };
  // Every expected message is the prefix followed by "syntax error at ".
  for (const auto& [plaintext, where_and_what] : cases) {
    VariableSet vars;
    EXPECT_EQ(DecodeJSON(keypair, plaintext, vars).message(),
              "parse JSON: syntax error at " + where_and_what)
        << plaintext.substr(0, 40);
  }
  // As deep as allowed is still only a value of the wrong type.
  VariableSet vars;
  // Depth 512 parses, and then fails only because an array is not a string.
  EXPECT_EQ(DecodeJSON(keypair, nested(512), vars).message(),
            R"(parse JSON: value of "A" is an array; want a string or null)");
}

// The first wrong-typed member in document order is named, even when later ones are also wrong.
// Top-level values that are not objects are named by type.
TEST(JSON, TheFirstValueOfTheWrongTypeIsNamed) {
  Keypair keypair = NewKeypair();
  // A wrong value is reported by its outer member. The array holding an object is reported as "B",
  // not as the inner "C".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"A":"x","B":[1,{"C":[]}],"D":true})", R"("B" is an array)"},
      {R"({"A":-0.5E+3})", R"("A" is a number)"},
      {R"({"":false})", R"("" is a boolean)"},
      {R"({"A":{"B":"x"}})", R"("A" is an object)"},
      {R"({"A":"x","\u0041\t":0})", R"("A\x09" is a number)"},
  };
  for (const auto& [plaintext, what] : cases) {
    VariableSet vars;
    EXPECT_EQ(DecodeJSON(keypair, plaintext, vars).message(),
              "parse JSON: value of " + what + "; want a string or null")
        << plaintext;
  }
  // Whitespace around a top-level value does not change the type reported.
  const std::vector<std::pair<std::string, std::string>> top = {
      {"[]", "an array"}, {" \"x\" ", "a string"}, {"-1.5", "a number"},
      {"0", "a number"},  {"true", "a boolean"},   {"false", "a boolean"},
  };
  for (const auto& [plaintext, what] : top) {
    VariableSet vars;
    EXPECT_EQ(DecodeJSON(keypair, plaintext, vars).message(),
              "parse JSON: top-level value is " + what + "; want an object")
        << plaintext;
  }
}

// No error message may contain text taken from a value, whether a string, a literal, a trailing
// word or a number's digits.
TEST(JSON, ErrorsDoNotShowTheTextOfValues) {
  Keypair keypair = NewKeypair();
  // The cases include a control byte, an unterminated string, a bad escape, trailing text, a bare
  // word, a huge exponent and a minus before a word.
  const std::vector<std::string> cases = {
      "{\"A\":\"hunter2\x01\"}",    R"({"A":"hunter2)", R"({"A":"hunter2\q"})",
      R"({"A":"hunter2"} hunter2)", R"({"A":hunter2})", R"({"A":1e999999})",
      R"({"A":-hunter2})",
  };
  for (const std::string& plaintext : cases) {
    VariableSet vars;
    Error err = DecodeJSON(keypair, plaintext, vars);
    ASSERT_TRUE(err) << plaintext;
    // The value text must not appear in the message.
    EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
    // The digits of the number must not appear in the message.
    EXPECT_EQ(err.message().find("999999"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().rfind("parse JSON: ", 0), 0u) << err.message();
  }
}

// ---- residue ------------------------------------------------------------------------------

// The probe value, stored only masked so that the test itself holds no copy in the clear.
constexpr unsigned char kMask = 0x5a;
// The probe is 32 bytes. The scan matches only its first 16.
constexpr size_t kProbeSize = 32;
// Takes exactly 33 chars, 32 plus the NUL, so the literal must be 32 characters long. Running at
// compile time leaves only the masked bytes in the binary.
consteval std::array<unsigned char, kProbeSize> Masked(const char (&s)[kProbeSize + 1]) {
  std::array<unsigned char, kProbeSize> m{};
  // XOR with kMask. The same XOR undoes it.
  for (size_t i = 0; i < kProbeSize; ++i) m[i] = static_cast<unsigned char>(s[i]) ^ kMask;
  return m;
}
// Only the masked form is stored. Every use unmasks bytes one at a time.
constexpr auto kProbe = Masked("Zq8-residue-probe-7Hc2-Lm4x-99aa");

// True when the 16 bytes at p equal the probe's first 16 in the clear. n is how many bytes remain
// from p.
bool IsProbeAt(const unsigned char* p, size_t n) {
  // Fewer than 16 bytes left cannot hold a match.
  if (n < 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    // Unmasks the memory byte rather than storing an unmasked probe.
    if ((p[i] ^ kMask) != kProbe[i]) return false;
  }
  return true;
}

// Counts copies of the probe's first 16 bytes in the process's writable private memory. It
// allocates nothing on the heap, which could overwrite a freed copy before it is seen: its
// buffers are a mapping of their own, left out of the scan.
// Where the last copy was found: its address and the mapping's line.
struct ProbeHit {
  // Address of the most recent match.
  uintptr_t address = 0;
  // The /proc/self/maps line of the mapping that held it, truncated to 159 characters and
  // NUL-terminated.
  char mapping[160] = {};
};
// Global, so the failure message can show the last hit after the scan returns.
ProbeHit last_hit;

// Returns -1 if its buffer cannot be mapped, otherwise the number of matches found.
int ProbeCopiesInMemory() {
  // A 2 MiB mapping: the first MiB holds the maps text, the second is the read buffer.
  constexpr size_t kChunk = 1 << 20;
  void* mapping =
      mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mapping, MAP_FAILED);
  if (mapping == MAP_FAILED) return -1;
  // The maps text.
  auto* maps = static_cast<char*>(mapping);
  // The read buffer.
  auto* buf = static_cast<unsigned char*>(mapping) + kChunk;
  // /proc/self/maps lists the mappings. /proc/self/mem, opened below, reads their contents by
  // address.
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  size_t maps_size = 0;
  // Reads until end of file or until the first MiB is full.
  for (ssize_t got; (got = read(fd, maps + maps_size, kChunk - maps_size)) > 0;) {
    maps_size += static_cast<size_t>(got);
  }
  close(fd);
  // A full buffer would mean the maps text was cut off.
  EXPECT_LT(maps_size, kChunk);
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  // The scan skips its own two buffers, so the maps text and the data read cannot count as copies.
  const auto self_from = reinterpret_cast<uintptr_t>(mapping), self_to = self_from + 2 * kChunk;
  int copies = 0;
  std::string_view rest(maps, maps_size);
  while (!rest.empty()) {
    // One line up to the next '\n', or the rest of the text if none is left.
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The min stops a last line without '\n' from running past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // "from-to perms offset dev inode [path]"
    uintptr_t from = 0, to = 0;
    const char* p = line.data();
    const char* end = line.data() + line.size();
    // Parses the start address in hex.
    p = std::from_chars(p, end, from, 16).ptr;
    // A line without "from-to" is skipped.
    if (p == end || *p != '-') continue;
    p = std::from_chars(p + 1, end, to, 16).ptr;
    const std::string_view fields(p, static_cast<size_t>(end - p));
    // Only private mappings that are readable and writable and not executable.
    if (fields.substr(0, 6) != " rw-p ") continue;
    // The path starts at the first '/' or '['. Anonymous mappings have none.
    const size_t path_at = fields.find_first_of("/[");
    const std::string_view path =
        path_at == std::string_view::npos ? std::string_view() : fields.substr(path_at);
    // The heap and anonymous mappings, where freed buffers stay. Not the stack: now and then
    // it keeps a transient copy (saved registers of some call, out of our hands) for a while.
    if (!(path.empty() || path == "[heap]")) continue;
    if (to - from > (size_t{1} << 30)) continue;  // sanitizer shadow and reserved space
    // Walks the mapping in reads of at most 1 MiB.
    for (uintptr_t at = from; at < to;) {
      // Jumps over the scanner's own mapping.
      if (at >= self_from && at < self_to) {
        at = self_to;
        continue;
      }
      // At most one chunk, and never past the end of the mapping.
      size_t want = std::min<uintptr_t>(kChunk, to - at);
      // Clips the read so it stops where the scanner's mapping begins.
      if (at < self_from && at + want > self_from) want = self_from - at;
      // pread addresses /proc/self/mem by virtual address.
      const ssize_t n = pread(mem, buf, want, static_cast<off_t>(at));
      // An unreadable range or end of data stops the scan of this mapping.
      if (n <= 0) break;
      // Every start position with 16 bytes left in the buffer is tried.
      for (ssize_t i = 0; i + 16 <= n; ++i) {
        // Comparing the first byte first skips most positions cheaply.
        if (buf[i] == (kProbe[0] ^ kMask) && IsProbeAt(&buf[i], static_cast<size_t>(n - i))) {
          ++copies;
          // Remembers the hit for the failure message.
          last_hit.address = at + static_cast<uintptr_t>(i);
          // Copies the mapping line with room for the NUL.
          const size_t len = std::min(line.size(), sizeof last_hit.mapping - 1);
          std::memcpy(last_hit.mapping, line.data(), len);
          last_hit.mapping[len] = '\0';
        }
      }
      // The next read overlaps this one by 15 bytes, to find a copy that straddles the two.
      at += static_cast<size_t>(n) == want && at + want < to && want > 15 ? want - 15 : want;
    }
  }
  // Closes /proc/self/mem.
  close(mem);
  munmap(mapping, 2 * kChunk);  // unmapped pages are gone, copies in them included
  return copies;
}

// Every way a value reaches the set: copied whole, decoded from escapes, and replaced by a
// later duplicate.
TEST(Residue, NoCopyOfADeliveredValueStaysInMemoryOnceTheSetIsDropped) {
  // Values reach the set three ways: copied whole, decoded from escapes, and replaced by a later
  // duplicate. None of them may leave a copy behind once the set is dropped.
  Keypair keypair = NewKeypair();
  // The plaintext exists in the clear only in guarded memory that is zeroed when freed.
  const std::vector<std::string_view> parts = {R"({"V":")",          "", R"(","W":")", "",
                                               R"(\t\u00e9","V":")", "", R"("})"};
  // Plaintext size: each empty part is a 256-byte value slot, and the JSON fragments are counted
  // as they are.
  size_t size = 0;
  // Long enough values that a decoder growing a buffer for them frees a few on the way, with
  // the probe past the start, where the allocator keeps its links in a freed block.
  constexpr size_t kLead = 24, kValueSize = kLead + kProbeSize + 200;
  // 24 + 32 + 200 = 256 bytes per slot. There are three slots: the first V, W, and the V that
  // replaces it.
  for (std::string_view part : parts) size += part.empty() ? kValueSize : part.size();
  // sodium_malloc gives guarded memory that sodium_free wipes.
  auto* plain = static_cast<unsigned char*>(sodium_malloc(size));
  ASSERT_NE(plain, nullptr);
  size_t at = 0;
  for (std::string_view part : parts) {
    if (part.empty()) {
      std::memset(plain + at, '.', kValueSize);
      // The probe sits 24 bytes in, past where the allocator keeps its links in a freed block.
      for (size_t i = 0; i < kProbeSize; ++i) plain[at + kLead + i] = kProbe[i] ^ kMask;
      at += kValueSize;
    } else {
      std::memcpy(plain + at, part.data(), part.size());
      at += part.size();
    }
  }
  // Sealed with libsodium directly, so no helper keeps the plaintext in ordinary heap memory.
  Bytes box(size + crypto_box_SEALBYTES);
  ASSERT_EQ(crypto_box_seal(box.data(), plain, size, keypair.PublicKey().data()), 0);
  // The clear plaintext is wiped and freed before the baseline scan.
  sodium_free(plain);
  const std::string text = Base64(box);
  // The baseline: no copy exists before opening, so every later match comes from decoding.
  ASSERT_EQ(ProbeCopiesInMemory(), 0);
  {
    // The set lives only inside this block, so the last scan runs after it is destroyed.
    VariableSet vars;
    ASSERT_FALSE(keypair.DecryptSealedBoxJSON(text, vars));
    // Two names, because the second V replaced the first.
    ASSERT_EQ(vars.size(), 2u);
    for (const char* name : {"V", "W"}) {
      const std::string_view value = vars.at(name);
      ASSERT_GE(value.size(), kValueSize);
      // Both values carry the probe at offset 24, so the scan has something to find.
      EXPECT_TRUE(IsProbeAt(reinterpret_cast<const unsigned char*>(value.data()) + kLead,
                            value.size() - kLead));
    }
    // W's value is followed by the tab and é decoded from the escapes.
    EXPECT_EQ(vars.at("W").substr(kValueSize), "\t\xc3\xa9");
    // Exactly the two live values are found, which shows the scan can see copies.
    EXPECT_EQ(ProbeCopiesInMemory(), 2) << "the scan sees the live values, and only them";
  }
  // After the set is destroyed, no probe may remain in the heap or anonymous mappings: not in the
  // values, nor in buffers freed while they grew, nor in the replaced V.
  EXPECT_EQ(ProbeCopiesInMemory(), 0) << "a copy of a value outlived the variable set, at 0x"
                                      << std::hex << last_hit.address << " in " << last_hit.mapping;
}

}  // namespace
}  // namespace tamrix::crypto
