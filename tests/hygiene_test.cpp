// Secret hygiene: the private key never leaves the process, the key and the plaintext are
// gone from memory once dropped, and the running binary cannot be dumped while it waits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tamrix/get.hpp"
#include "internal/crypto/sealedbox.hpp"
#include "internal/stream.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/scripted_service.hpp"
#include "tests/support/support.hpp"

namespace tamrix::crypto {
/// Reaches the key pair's private key, to find where it lived.
struct KeypairTestAccess {
  static const unsigned char* privateKey(const Keypair& k) { return k.private_key_; }
};
}  // namespace tamrix::crypto

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using test::Connection;
using test::RawRequest;
using test::ScriptedService;
using test::TempDir;

using Key = std::array<unsigned char, 32>;

// A fixed key with every byte distinct, so that no part of it turns up by chance.
Key testKey() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0xA7 ^ (i * 37 + 11));
  return k;
}

std::function<Error(unsigned char*, size_t)> randomGiving(const Key& key) {
  return [key](unsigned char* out, size_t n) {
    if (n != key.size()) return Error("unexpected key size");
    std::memcpy(out, key.data(), n);
    return Error();
  };
}

std::string hex(const Key& k, const char* digits) {
  std::string s;
  for (unsigned char c : k) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string base64(std::string_view bytes, const char* alphabet) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  return out;  // the tail is not needed: only whole groups are searched for
}

// Every form in which the key could leak: raw, hex in either case, and the core of its
// base64 (standard and URL-safe) at each of the three alignments it could have inside a
// longer encoded text.
std::vector<std::string> keyForms(const Key& k) {
  const std::string raw(reinterpret_cast<const char*>(k.data()), k.size());
  std::vector<std::string> forms = {raw, hex(k, "0123456789abcdef"), hex(k, "0123456789ABCDEF")};
  for (const char* alphabet :
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"}) {
    for (size_t lead = 0; lead < 3; ++lead) {
      const std::string padded = std::string(lead, '\0') + raw + std::string(3, '\0');
      std::string text = base64(padded, alphabet);
      // Drop the characters that also carry bits of the bytes around the key.
      const size_t skip = (lead * 8 + 5) / 6;
      forms.push_back(text.substr(skip, 40));
    }
  }
  return forms;
}

bool holdsKey(const std::string& haystack, const Key& k) {
  for (const std::string& form : keyForms(k)) {
    if (haystack.find(form) != std::string::npos) return true;
  }
  return false;
}

void expectNoKey(const std::string& where, const std::string& haystack, const Key& k) {
  EXPECT_FALSE(holdsKey(haystack, k)) << "a form of the private key in " << where;
}

TEST(SecretHygiene, TheSearchFindsTheKeyInEveryFormItLooksFor) {
  const Key k = testKey();
  const std::string raw(reinterpret_cast<const char*>(k.data()), k.size());
  const char* std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const char* url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const std::string& planted :
       {"{" + raw + "}", "key=" + hex(k, "0123456789abcdef"), hex(k, "0123456789ABCDEF"),
        base64(raw + std::string(3, 'x'), std64), base64("a" + raw + "bc", std64),
        base64("ab" + raw + "cdef", url64)}) {
    EXPECT_TRUE(holdsKey("POST /x HTTP/1.1\r\n\r\n" + planted + "\n", k));
  }
  EXPECT_FALSE(holdsKey(raw.substr(0, 31), k));
}

/// A relay on 127.0.0.1 in front of a service that records every byte the client sends.
class RecordingRelay {
 public:
  explicit RecordingRelay(int upstream_port)
      : server_([upstream_port](const RawRequest& r, Connection& c) {
          c.Send(test::Forward(upstream_port, r));
        }) {}
  std::string url() const { return server_.url(); }
  std::string received() const {
    std::string all;
    for (const RawRequest& r : server_.requests()) all += r.head + r.body;
    return all;
  }

 private:
  test::RawServer server_;
};

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

struct FlowRun {
  Error error;
  std::string out, err, wire;
};

FlowRun runFlow(ScriptedService& s, GetFlags flags, const Key& key) {
  RecordingRelay relay(portOf(s.baseURL()));
  flags.apiBase = relay.url();
  StringStream out, err;
  GetWorld world{out, err, [](int64_t) {}, std::chrono::milliseconds(10000), randomGiving(key)};
  FlowRun r;
  r.error = runGetWith(flags, world);
  r.out = out.str();
  r.err = err.str() + r.error.message();
  r.wire = relay.received();
  return r;
}

TEST(SecretHygiene, ThePrivateKeyIsNeitherSentNorPrintedNorWritten) {
  const Key key = testKey();
  const std::string vars = R"({"TOKEN":"s3cr3t","NOTE":"two words"})";
  struct Case {
    const char* name;
    std::string format;
    bool write;
    std::string ready;  // plaintext of the box, or empty for a box that does not open
  };
  const std::vector<Case> cases = {
      {"sh", "sh", false, vars},
      {"fish", "fish", false, vars},
      {".env", ".env", false, vars},
      {"--write", "", true, vars},
      {"a box that does not open", "sh", false, ""},
      {"a box with bad JSON", "sh", false, "{not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService s;
    s.QueueWait({200, R"({"status":"pending"})"});
    if (c.ready.empty()) {
      s.QueueWait({200, R"({"status":"ready","ciphertext_base64":"AAAA"})"});
    } else {
      s.QueueReady(c.ready);
    }
    TempDir dir;
    GetFlags flags;
    flags.format = c.format;
    flags.keys = {"TOKEN", "NOTE"};
    flags.bundle = "prod";
    if (c.write) flags.write = (dir.path() / "out.env").string();
    FlowRun r = runFlow(s, flags, key);
    EXPECT_EQ(!r.error, c.ready == vars) << r.error.message();
    // The run did happen: the service saw the key pair's public half.
    crypto::Keypair kp = std::move(crypto::GenerateKeypair(randomGiving(key))).value();
    EXPECT_NE(r.wire.find(kp.PublicKeyBase64()), std::string::npos);
    EXPECT_GE(s.waitCalls(), 2);
    expectNoKey("what the service received", r.wire, key);
    expectNoKey("standard output", r.out, key);
    expectNoKey("standard error and the error", r.err, key);
    if (c.write) expectNoKey("the .env file", test::ReadFile(flags.write), key);
  }
}

// Reads `size` bytes at `address` through /proc/self/mem, as another reader of the process's
// memory would; nullopt when nothing is mapped there any more.
std::optional<std::string> readMemory(const void* address, size_t size) {
  const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf(size, '\0');
  const ssize_t n =
      pread(fd, buf.data(), size, static_cast<off_t>(reinterpret_cast<uintptr_t>(address)));
  close(fd);
  if (n != static_cast<ssize_t>(size)) return std::nullopt;
  return buf;
}

// Gone means unmapped, or mapped again and holding no byte of what was there.
void expectGone(const void* address, const std::string& secret) {
  std::optional<std::string> now = readMemory(address, secret.size());
  if (!now) return;
  for (size_t i = 0; i + 4 <= secret.size(); ++i) {
    EXPECT_EQ(now->find(secret.substr(i, 4)), std::string::npos)
        << "secret bytes left at " << address;
  }
}

TEST(SecretHygiene, ThePrivateKeyIsGoneFromMemoryOnceTheKeyPairIsDropped) {
  const Key key = testKey();
  const std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  std::optional<crypto::Keypair> kp(std::move(crypto::GenerateKeypair(randomGiving(key))).value());
  const unsigned char* where = crypto::KeypairTestAccess::privateKey(*kp);
  ASSERT_NE(where, nullptr);
  ASSERT_EQ(readMemory(where, 32), raw);  // the reader sees the live key

  // A move hands the key over without copying it.
  crypto::Keypair moved = std::move(*kp);
  EXPECT_EQ(crypto::KeypairTestAccess::privateKey(*kp), nullptr);
  EXPECT_EQ(crypto::KeypairTestAccess::privateKey(moved), where);
  kp.reset();
  EXPECT_EQ(readMemory(where, 32), raw);

  // Replacing it drops it.
  moved = std::move(crypto::GenerateKeypair()).value();
  expectGone(where, raw);
}

TEST(SecretHygiene, ThePlaintextIsGoneFromMemoryOnceDropped) {
  const Key key = testKey();
  crypto::Keypair kp = std::move(crypto::GenerateKeypair(randomGiving(key))).value();
  const std::string secret = R"({"TOKEN":"plaintext-that-must-not-linger-0123456789"})";
  const std::string box = test::Seal(kp.PublicKeyBase64(), secret);

  const void* where = nullptr;
  {
    Result<crypto::SecretBytes> plain = kp.DecryptSealedBox(box);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    ASSERT_EQ(plain->view(), secret);
    where = plain->data();
    ASSERT_EQ(readMemory(where, secret.size()), secret);
  }
  expectGone(where, secret);

  // The values of a variable set are wiped before their memory goes back to the allocator.
  const std::string value = "plaintext-that-must-not-linger-0123456789";
  const void* value_at = nullptr;
  {
    VariableSet vars;
    ASSERT_FALSE(kp.DecryptSealedBoxJSON(box, vars));
    ASSERT_EQ(vars.at("TOKEN"), value);
    value_at = vars.at("TOKEN").data();
  }
  expectGone(value_at, value);
}

// The process's locked memory in KiB (VmLck), or -1.
long lockedKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A plaintext too large for guard pages is still kept out of swap while it lives, and zeroed
// before its memory goes back to the allocator.
TEST(SecretHygiene, ALargePlaintextIsLockedWhileHeldAndGoneOnceDropped) {
  const Key key = testKey();
  crypto::Keypair kp = std::move(crypto::GenerateKeypair(randomGiving(key))).value();
  std::string value(512 * 1024, '\0');
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  const std::string secret = R"({"TOKEN":")" + value + R"("})";
  const std::string box = test::Seal(kp.PublicKeyBase64(), secret);

  const long before = lockedKiB();
  ASSERT_GE(before, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  // Sanitizers make mlock a no-op: see whether a page of our own shows up as locked.
  bool locks_show = false;
  if (void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      page != MAP_FAILED) {
    if (mlock(page, 4096) == 0) locks_show = lockedKiB() > before;
    munlock(page, 4096);
    munmap(page, 4096);
  }
  const bool may_lock =
      locks_show && (geteuid() == 0 || limit.rlim_cur == RLIM_INFINITY ||
                     limit.rlim_cur >= static_cast<rlim_t>(before * 1024 + 2 * secret.size()));
  const unsigned char* where = nullptr;
  {
    Result<crypto::SecretBytes> plain = kp.DecryptSealedBox(box);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    ASSERT_EQ(plain->view(), secret);
    where = plain->data();
    if (may_lock) {
      EXPECT_GE(lockedKiB() - before, static_cast<long>(secret.size() / 1024))
          << "the plaintext's pages are locked";
    }
  }
  EXPECT_EQ(lockedKiB(), before) << "and unlocked when it goes";
  for (size_t at : {size_t{0}, secret.size() / 2, secret.size() - 64}) {
    expectGone(where + at, secret.substr(at, 64));
  }
  if (!may_lock) GTEST_SKIP() << "locked pages cannot be seen here (RLIMIT_MEMLOCK or a sanitizer)";
}

// The binary, started as `argv` with its streams in files under `stem`, while it waits on the
// service.
class WaitingBinary {
 public:
  WaitingBinary(ScriptedService& s, const std::vector<std::string>& argv, const fs::path& stem)
      : process_(argv, stem) {
    const auto deadline = std::chrono::steady_clock::now() + test::kProcessDeadline;
    while (process_.pid() > 0 && s.waitCalls() < 1 && process_.Running() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiting_ = s.waitCalls() >= 1;
  }
  bool waiting() const { return waiting_; }
  fs::path proc() const { return fs::path("/proc") / std::to_string(process_.pid()); }
  std::string Log() const { return process_.Log(); }

 private:
  test::Process process_;
  bool waiting_ = false;
};

std::string procLine(const fs::path& file, const std::string& start) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  std::vector<std::string> all = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

TEST(SecretHygiene, TheWaitingBinaryHasCoreDumpsOffAndCannotBeDumped) {
  TempDir dir;
  ScriptedService s;
  s.SetCreate(1, 30);
  const std::vector<std::string> get = {test::TamrixBinary().string(), "get", "--api-base",
                                        s.baseURL()};
  {
    WaitingBinary bin(s, get, dir.path() / "get");
    ASSERT_TRUE(bin.waiting()) << bin.Log();
    std::istringstream limit(procLine(bin.proc() / "limits", "Max core file size"));
    std::string w1, w2, w3, w4, soft, hard;
    limit >> w1 >> w2 >> w3 >> w4 >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
  }

  // The dumpable flag shows in /proc: a process that is not dumpable has its /proc entries
  // owned by root, whoever it runs as. So run it as nobody; a plain sleep as nobody shows
  // the other case.
  if (!test::HaveProgram("setpriv") || test::Run(asNobody({"true"})).status != 0) {
    GTEST_SKIP() << "cannot run as nobody";
  }
  struct stat st {};
  ScriptedService s2;
  s2.SetCreate(1, 30);
  {
    WaitingBinary bin(s2, asNobody({get[0], get[1], get[2], s2.baseURL()}),
                      dir.path() / "get-nobody");
    ASSERT_TRUE(bin.waiting()) << bin.Log();
    EXPECT_NE(procLine(bin.proc() / "status", "Uid:").find("65534"), std::string::npos);
    ASSERT_EQ(stat((bin.proc() / "status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "tamrix is dumpable while it holds the key";
  }
  test::Process sleeper(asNobody({"sleep", "30"}), dir.path() / "sleep");
  ASSERT_GT(sleeper.pid(), 0);
  const fs::path status = fs::path("/proc") / std::to_string(sleeper.pid()) / "status";
  const auto deadline = std::chrono::steady_clock::now() + test::kProcessDeadline;
  while (procLine(status, "Name:").find("sleep") == std::string::npos && sleeper.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the check cannot tell dumpable processes apart";
}

}  // namespace
}  // namespace tamrix
