// The age reader against Debian's age and age-keygen: what they encrypt opens to the exact
// bytes, and each way a real file can be damaged is refused with its own message.

#include "service/age/age.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

using ::testing::HasSubstr;

constexpr size_t kKiB = 1024;
constexpr size_t kChunk = 64 * kKiB;
constexpr size_t kSealedChunk = kChunk + 16;

// Bytes of every value, the same on every run.
std::string Plaintext(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// Where the binary payload starts: after the MAC line.
size_t HeaderSize(const std::string& file) {
  const size_t mac = file.find("\n--- ");
  return mac == std::string::npos ? 0 : file.find('\n', mac + 1) + 1;
}

// Offset of payload chunk `k` (from 1) in a binary file.
size_t ChunkAt(const std::string& file, size_t k) {
  return HeaderSize(file) + 16 + (k - 1) * kSealedChunk;
}

void Flip(std::string& s, size_t at) { s.at(at) = static_cast<char>(s.at(at) ^ 0x01); }

// Replaces the first `from` with `to`; the test fails when there is none.
void Replace(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << "no " << from;
  s.replace(at, from.size(), to);
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A base64 character changed to another one whose lowest bit is the same, so that a group's
// spare bits stay zero.
char OtherBase64(char c) { return kBase64[kBase64.find(c) ^ 2]; }
// A base64 character with its lowest bit flipped: at a group's end, a spare bit set.
char LowBitFlipped(char c) { return kBase64[kBase64.find(c) ^ 1]; }

struct Key {
  std::string identity;  // the age-keygen file, comments and all
  std::string recipient;
};

class AgeTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "age-keygen"}) {
      if (test::HaveProgram(program)) continue;
      if (test::InCI()) FAIL() << program << " is not installed (Debian package age)";
      GTEST_SKIP() << program << " is not installed (Debian package age): no peer to test with";
    }
    for (Key* key : {&ours_[0], &ours_[1], &theirs_[0], &theirs_[1]}) *key = KeyGen();
    // Two identities in one file, with the comments age-keygen writes and blank lines.
    Result<AgeIdentities> ids =
        ParseAgeIdentities(ours_[0].identity + "\n\n" + ours_[1].identity, "service.key");
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    identities_.emplace(std::move(ids).value());
  }

  static Key KeyGen() {
    test::RunResult r = test::Run({"age-keygen"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("# public key: ");
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) return {};
    const size_t from = at + 14;
    return {r.out, r.out.substr(from, r.out.find('\n', from) - from)};
  }

  static std::string Encrypt(const std::string& plaintext, const std::vector<std::string>& to,
                             bool armor, const std::vector<std::string>& files = {}) {
    std::vector<std::string> argv = {"age"};
    for (const std::string& r : to) argv.insert(argv.end(), {"-r", r});
    for (const std::string& f : files) argv.insert(argv.end(), {"-R", f});
    if (armor) argv.push_back("-a");
    test::RunOptions options;
    options.input = plaintext;
    test::RunResult r = test::Run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Result<crypto::SecretBytes> Decrypt(std::string_view file) const {
    return DecryptAge(file, *identities_);
  }

  std::string Opened(std::string_view file) const {
    Result<crypto::SecretBytes> plain = Decrypt(file);
    EXPECT_TRUE(plain.ok()) << plain.error().message();
    return plain.ok() ? std::string(plain->view()) : std::string();
  }

  std::string Refusal(std::string_view file) const {
    Result<crypto::SecretBytes> plain = Decrypt(file);
    EXPECT_FALSE(plain.ok()) << "opened to " << plain->size() << " bytes";
    return plain.ok() ? std::string() : plain.error().message();
  }

  Key ours_[2], theirs_[2];
  std::optional<AgeIdentities> identities_;
};

TEST_F(AgeTest, FilesFromThePeerOpenToTheExactBytes) {
  const std::vector<std::vector<std::string>> recipient_sets = {
      {ours_[0].recipient},
      // The service's second identity among strangers.
      {theirs_[0].recipient, ours_[1].recipient, theirs_[1].recipient},
  };
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 1024 * kKiB}) {
    const std::string plaintext = Plaintext(size);
    for (const auto& recipients : recipient_sets) {
      for (bool armor : {false, true}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(recipients.size()) +
                     " recipients" + (armor ? ", armored" : ", binary"));
        const std::string file = Encrypt(plaintext, recipients, armor);
        ASSERT_EQ(file.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"), armor);
        Result<crypto::SecretBytes> opened = Decrypt(file);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(opened->size(), size);
        EXPECT_TRUE(opened->view() == plaintext);
      }
    }
  }
}

TEST_F(AgeTest, IdentitiesGiveTheRecipientsAgeKeygenReports) {
  EXPECT_EQ(identities_->Recipients(),
            (std::vector<std::string>{ours_[0].recipient, ours_[1].recipient}));
}

TEST_F(AgeTest, AFileForAnotherRecipientOnlyIsRefused) {
  for (bool armor : {false, true}) {
    EXPECT_EQ(Refusal(Encrypt("x", {theirs_[0].recipient, theirs_[1].recipient}, armor)),
              "no identity matches the file's recipients (2 identities tried on 2 X25519 "
              "recipients)");
  }
}

// Each case edits a real file; it must then open to the same bytes (`want` empty) or be
// refused with a message that holds `want`.
TEST_F(AgeTest, DamagedFilesAreRefusedEachWithItsReason) {
  enum Base { kSmall, kThreeChunks, kTwoFullChunks, kArmored };
  const std::string plaintexts[] = {Plaintext(100), Plaintext(2 * kChunk + 1),
                                    Plaintext(2 * kChunk), Plaintext(101)};
  const std::string bases[] = {
      Encrypt(plaintexts[kSmall], {ours_[0].recipient}, false),
      Encrypt(plaintexts[kThreeChunks], {ours_[0].recipient}, false),    // full, full, 1 byte
      Encrypt(plaintexts[kTwoFullChunks], {ours_[0].recipient}, false),  // the last full
      Encrypt(plaintexts[kArmored], {ours_[0].recipient}, true),
  };
  const size_t first_body_line = bases[kSmall].find('\n', bases[kSmall].find("-> ")) + 1;
  const size_t mac = bases[kSmall].find("\n--- ") + 5;
  // The armored file's base64 lines, the begin and end lines excluded.
  const size_t armor_line2 = bases[kArmored].find('\n') + 1;
  // Padding in the last line, which some cases edit.
  ASSERT_NE(bases[kArmored].find("==\n-----END"), std::string::npos) << bases[kArmored];

  struct Case {
    const char* what;
    Base base;
    std::function<void(std::string&)> edit;
    std::string want;
  };
  const Case cases[] = {
      // The header.
      {"unknown version", kSmall, [](std::string& f) { f[20] = '2'; },
       "unknown version line \"age-encryption.org/v2\" (the service reads age-encryption.org/v1)"},
      {"not an age file", kSmall, [](std::string& f) { f[0] = 'A'; }, "not an age file"},
      {"empty file", kSmall, [](std::string& f) { f.clear(); }, "the file is empty"},
      {"flipped byte in the stanza type", kSmall,
       [](std::string& f) { Replace(f, "-> X25519 ", "-> X25518 "); },
       "encrypted to a recipient of type \"X25518\", which the service cannot open"},
      {"flipped byte in the share", kSmall,
       [](std::string& f) {
         const size_t at = f.find("-> X25519 ") + 10;
         f[at] = OtherBase64(f[at]);
       },
       "no identity matches the file's recipients (2 identities tried on 1 X25519 recipient)"},
      {"flipped byte in the wrapped file key", kSmall,
       [&](std::string& f) { f[first_body_line] = OtherBase64(f[first_body_line]); },
       "no identity matches the file's recipients"},
      {"flipped byte in the MAC", kSmall, [&](std::string& f) { f[mac] = OtherBase64(f[mac]); },
       "the header's MAC does not verify: the header was altered"},
      {"a stanza added that the MAC does not cover", kSmall,
       [](std::string& f) { Replace(f, "\n-> X25519", "\n-> other.example/x 1\nAAAA\n-> X25519"); },
       "the header's MAC does not verify"},
      {"MAC with spare bits set (not canonical)", kSmall,
       [&](std::string& f) { f[mac + 42] = LowBitFlipped(f[mac + 42]); },
       "malformed header: line 4: not \"--- \" and a 32-byte MAC in canonical base64"},
      {"stanza without its body", kSmall,
       [&](std::string& f) {
         f.erase(first_body_line, f.find('\n', first_body_line) + 1 - first_body_line);
       },
       "malformed header: line 3: the stanza above ends without its body's last line"},
      {"X25519 stanza with an extra argument", kSmall,
       [&](std::string& f) { f.insert(first_body_line - 1, " extra"); },
       "malformed header: line 2: an X25519 stanza takes 1 argument after its type, not 2"},
      {"two spaces between arguments", kSmall,
       [](std::string& f) { Replace(f, "-> X25519 ", "-> X25519  "); },
       "malformed header: line 2: an empty stanza argument"},
      {"low-order share (all-zero shared secret)", kSmall,
       [](std::string& f) {
         const size_t at = f.find("-> X25519 ") + 10;
         f.replace(at, 43, std::string(43, 'A'));
       },
       "the X25519 share is a low-order point: the shared secret is all zero"},
      {"header cut inside the stanza", kSmall,
       [&](std::string& f) { f.resize(first_body_line + 5); },
       "malformed header: the file ends before the header's MAC line (truncated?)"},
      {"header with CRLF line ends", kSmall,
       [](std::string& f) { Replace(f, "age-encryption.org/v1\n", "age-encryption.org/v1\r\n"); },
       "unknown version line (the service reads age-encryption.org/v1)"},

      // The payload.
      {"flipped byte in the payload nonce", kThreeChunks,
       [](std::string& f) { Flip(f, HeaderSize(f) + 3); },
       "payload chunk 1 fails authentication: the file was altered, truncated or reordered"},
      {"flipped byte in chunk 1", kThreeChunks, [](std::string& f) { Flip(f, ChunkAt(f, 1) + 7); },
       "payload chunk 1 fails authentication"},
      {"flipped byte in chunk 2", kThreeChunks,
       [](std::string& f) { Flip(f, ChunkAt(f, 2) + kSealedChunk - 1); },
       "payload chunk 2 fails authentication"},
      {"flipped byte in chunk 3 (the final one)", kThreeChunks,
       [](std::string& f) { Flip(f, ChunkAt(f, 3)); }, "payload chunk 3 fails authentication"},
      {"chunks 1 and 2 swapped", kThreeChunks,
       [](std::string& f) {
         const std::string one = f.substr(ChunkAt(f, 1), kSealedChunk);
         f.replace(ChunkAt(f, 1), kSealedChunk, f.substr(ChunkAt(f, 2), kSealedChunk));
         f.replace(ChunkAt(f, 2), kSealedChunk, one);
       },
       "payload chunk 1 fails authentication"},
      {"cut after the header", kThreeChunks, [](std::string& f) { f.resize(HeaderSize(f)); },
       "the file ends after its header (truncated)"},
      {"cut inside the payload nonce", kThreeChunks,
       [](std::string& f) { f.resize(HeaderSize(f) + 9); },
       "the file ends inside the payload's nonce (truncated)"},
      {"cut after the payload nonce", kThreeChunks,
       [](std::string& f) { f.resize(HeaderSize(f) + 16); },
       "the file ends after the payload's nonce (truncated)"},
      {"cut inside chunk 2", kThreeChunks, [](std::string& f) { f.resize(ChunkAt(f, 2) + 1000); },
       "payload chunk 2 fails authentication"},
      {"cut inside the final chunk's tag", kThreeChunks,
       [](std::string& f) { f.resize(ChunkAt(f, 3) + 5); },
       "payload chunk 3 is shorter than its tag (truncated)"},
      {"final chunk missing", kThreeChunks, [](std::string& f) { f.resize(ChunkAt(f, 3)); },
       "the file ends after payload chunk 2, which is not final (truncated)"},
      {"final chunk missing, one chunk left", kThreeChunks,
       [](std::string& f) { f.resize(ChunkAt(f, 2)); },
       "the file ends after payload chunk 1, which is not final (truncated)"},
      {"empty final chunk after a full one", kThreeChunks,
       [](std::string& f) { f.resize(ChunkAt(f, 3) + 16); },
       "payload chunk 3 is an empty final chunk after a full one, which the format forbids"},
      {"a full chunk after the final one", kTwoFullChunks,
       [](std::string& f) { f += f.substr(ChunkAt(f, 1), kSealedChunk); },
       "payload chunk 2 is final, but 65552 more bytes follow it"},
      {"the final chunk twice", kThreeChunks, [](std::string& f) { f += f.substr(ChunkAt(f, 3)); },
       "payload chunk 3 fails authentication"},
      {"one byte after the final chunk", kSmall, [](std::string& f) { f += '\0'; },
       "payload chunk 1 fails authentication"},

      // The armor.
      {"white space around the armor", kArmored,
       [](std::string& f) { f = "\n \t\r\n" + f + "\n\n  "; }, ""},
      {"CRLF line ends", kArmored,
       [](std::string& f) {
         for (size_t at = f.find('\n'); at != std::string::npos; at = f.find('\n', at + 2))
           f.insert(at, 1, '\r');
       },
       ""},
      {"no line end after the end line", kArmored, [](std::string& f) { f.pop_back(); }, ""},
      {"another label", kArmored,
       [](std::string& f) { Replace(f, "AGE ENCRYPTED FILE", "AGE FILE"); },
       "malformed armor: the first line is not -----BEGIN AGE ENCRYPTED FILE-----"},
      {"no end line", kArmored, [](std::string& f) { f.resize(f.find("-----END")); },
       "malformed armor: no end line -----END AGE ENCRYPTED FILE----- (truncated?)"},
      {"another end line", kArmored,
       [](std::string& f) { Replace(f, "-----END AGE ENCRYPTED FILE-----", "-----END AGE-----"); },
       " is not -----END AGE ENCRYPTED FILE-----"},
      {"text after the end line", kArmored, [](std::string& f) { f += "trailer\n"; },
       "malformed armor: text follows the end line"},
      {"a short line before the last", kArmored, [&](std::string& f) { f.erase(armor_line2, 4); },
       "malformed armor: line 3 follows a line shorter than 64 columns, which must be the last"},
      {"a line over 64 columns", kArmored, [&](std::string& f) { f.insert(armor_line2, "AAAA"); },
       "malformed armor: line 2 is longer than 64 columns"},
      {"a character outside base64", kArmored, [&](std::string& f) { f[armor_line2 + 10] = '*'; },
       "malformed armor: line 2 holds a character outside base64"},
      {"padding dropped", kArmored, [](std::string& f) { Replace(f, "=\n", "\n"); },
       "columns, not a whole number of groups"},
      {"non-canonical base64 (spare bits set)", kArmored,
       [](std::string& f) {
         const size_t pad = f.find("=\n");
         const size_t at = f[pad - 1] == '=' ? pad - 2 : pad - 1;
         f[at] = LowBitFlipped(f[at]);
       },
       "malformed armor: the data is not canonical base64"},
      {"flipped base64 character inside the payload", kArmored,
       [](std::string& f) {
         const size_t at = f.find("-----END") - 10;
         f[at] = OtherBase64(f[at]);
       },
       "payload chunk 1 fails authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = bases[c.base];
    c.edit(file);
    if (c.want.empty()) {
      EXPECT_TRUE(Opened(file) == plaintexts[c.base]);
    } else {
      EXPECT_THAT(Refusal(file), HasSubstr(c.want));
    }
  }
}

// Files for recipients the service cannot open, from the peer where it makes them and
// crafted from a real header where it needs a terminal (age -p).
TEST_F(AgeTest, OtherRecipientTypesAreRefusedByName) {
  if (!test::HaveProgram("ssh-keygen")) {
    if (test::InCI()) FAIL() << "ssh-keygen is not installed (Debian package openssh-client)";
    GTEST_SKIP() << "ssh-keygen is not installed (Debian package openssh-client)";
  }
  test::TempDir dir;
  auto ssh_key = [&](const std::string& type) {
    const std::string path = (dir.path() / type).string();
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N",
                                     "",           "-C", "",   "-f", path};
    if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    test::RunResult r = test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return path + ".pub";
  };
  const std::string ed25519 = ssh_key("ed25519"), rsa = ssh_key("rsa");
  const std::string real = Encrypt("secret", {ours_[0].recipient}, false);
  const size_t stanza = real.find("-> ");
  const size_t mac = real.find("--- ");
  std::string scrypt_alone = real;
  scrypt_alone.replace(stanza, mac - stanza,
                       "-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\n"
                       "3TYEhKDOHRcxi1wS/eqd8w55RIjXKGUaiq5hJCXmtQQ\n");
  std::string scrypt_and_ours = real;
  scrypt_and_ours.insert(stanza,
                         "-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\n"
                         "3TYEhKDOHRcxi1wS/eqd8w55RIjXKGUaiq5hJCXmtQQ\n");

  EXPECT_EQ(Refusal(Encrypt("secret", {}, false, {ed25519})),
            "encrypted to an SSH key (ssh-ed25519), which the service cannot open");
  EXPECT_EQ(Refusal(Encrypt("secret", {}, true, {rsa})),
            "encrypted to an SSH key (ssh-rsa), which the service cannot open");
  EXPECT_EQ(Refusal(Encrypt("secret", {}, false, {rsa, ed25519})),
            "encrypted to an SSH key (ssh-rsa) and to an SSH key (ssh-ed25519), which the service "
            "cannot open");
  EXPECT_EQ(Refusal(scrypt_alone),
            "encrypted with a passphrase (scrypt), which the service cannot open");
  EXPECT_EQ(Refusal(scrypt_and_ours),
            "malformed header: line 2: an scrypt stanza must be alone in the header");
  EXPECT_EQ(Refusal(Encrypt("secret", {theirs_[0].recipient}, false, {ed25519})),
            "no identity matches the file's recipients (2 identities tried on 1 X25519 "
            "recipient); it is also encrypted to an SSH key (ssh-ed25519), which the service "
            "cannot open");
  // Beside an identity of the service, an SSH stanza is someone else's and ignored.
  EXPECT_EQ(Opened(Encrypt("secret", {ours_[1].recipient}, false, {ed25519})), "secret");
}

TEST_F(AgeTest, IdentityFilesAreReadLineByLine) {
  const std::string key = ours_[0].identity.substr(ours_[0].identity.find("AGE-SECRET-KEY-1"), 74);
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mistyped = key;
  mistyped[30] = mistyped[30] == 'Q' ? 'P' : 'Q';
  std::string mixed = key;
  const size_t letter = mixed.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 16);
  mixed[letter] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[letter])));

  struct Case {
    const char* what;
    std::string text;
    std::string want;  // the error, or empty when the key reads
  };
  const Case cases[] = {
      {"as age-keygen writes it", ours_[0].identity, ""},
      {"CRLF, indented, between comments", "# mine\r\n\r\n  " + key + " \r\n# end\r\n", ""},
      {"in lower case", lower, ""},
      {"without a line end", key, ""},
      {"nothing but comments", "# created: today\n\n# public key: none\n",
       "keys.txt: no identity in the file"},
      {"empty", "", "keys.txt: no identity in the file"},
      {"one character mistyped", "# a comment\n" + mistyped + "\n",
       "keys.txt:2: the identity's checksum does not verify (mistyped or damaged)"},
      {"upper and lower case mixed", mixed,
       "keys.txt:1: the identity mixes upper and lower case, which Bech32 forbids"},
      {"a character cut off", key.substr(0, 73), "keys.txt:1: the identity is not a 32-byte key"},
      {"a recipient instead", ours_[0].recipient,
       "keys.txt:1: not an age X25519 identity (AGE-SECRET-KEY-1...)"},
      {"a plugin identity", "AGE-PLUGIN-YUBIKEY-1QYQSZQGPQYQSZQGPQYQSZQGP",
       "keys.txt:1: a plugin identity, which the service cannot use"},
      {"an SSH private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA\n",
       "keys.txt:1: not an age X25519 identity (AGE-SECRET-KEY-1...)"},
      {"a good key, then a bad line", key + "\nAGE-SECRET-KEY-1\n",
       "keys.txt:2: the identity is not a 32-byte key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<AgeIdentities> ids = ParseAgeIdentities(c.text, "keys.txt");
    if (c.want.empty()) {
      ASSERT_TRUE(ids.ok()) << ids.error().message();
      EXPECT_EQ(ids->Recipients(), std::vector<std::string>{ours_[0].recipient});
    } else {
      ASSERT_FALSE(ids.ok());
      EXPECT_EQ(ids.error().message(), c.want);
      EXPECT_EQ(ids.error().message().find(key.substr(20, 20)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tamrix::service
