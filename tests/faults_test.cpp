// The real tamrix binary against approval services that misbehave on the wire, and --write
// into places that refuse the file. Every failure must end in one clear error line, exit
// status 1, no variables on standard output and no file left behind.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/client.hpp"
#include "internal/display/qr.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/scripted_service.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using test::Connection;
using test::RawRequest;
using test::RawServer;
using test::RunOptions;
using test::RunResult;
using test::ScriptedService;
using test::TempDir;

constexpr char kCreated[] =
    R"({"id":"req-1","verification_uri_complete":"/approve/req-1","interval":1,"expires_in":5})";

bool isCreate(const RawRequest& r) { return r.method == "POST"; }

/// A whole answer with a correct Content-Length.
// The raw server closes each connection after its one answer, so the answer says so: a client
// that pooled the connection would otherwise send its next call into the closing socket, and
// libcurl keeps the text of that first, retried failure as the message of whatever ends the call.
std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nConnection: close\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

/// A ready answer whose box, sealed to the key of the create call, holds `plaintext`.
std::string readyBody(const std::vector<RawRequest>& seen, const std::string& plaintext) {
  for (const RawRequest& r : seen) {
    if (!isCreate(r)) continue;
    const std::string key = nlohmann::json::parse(r.body).at("client_pubkey");
    return nlohmann::json{{"status", "ready"}, {"ciphertext_base64", test::Seal(key, plaintext)}}
        .dump();
  }
  return "{}";
}

std::string tamrix() { return test::TamrixBinary().string(); }

std::string promptFor(const std::string& base) {
  return display::ApprovalPrompt(base + "/approve/req-1");
}

/// The last line of standard error (the one main writes).
std::string lastLine(const std::string& err) {
  if (err.empty()) return "";
  const size_t end = err.back() == '\n' ? err.size() - 1 : err.size();
  const size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
  return err.substr(start == std::string::npos ? 0 : start + 1,
                    end - (start == std::string::npos ? 0 : start + 1));
}

bool emptyDir(const fs::path& dir) { return fs::is_empty(dir); }

// ---- the service misbehaves -----------------------------------------------------------------

struct WireFault {
  const char* name;
  bool in_wait;  ///< the fault hits the wait call (so the prompt is out already)
  std::function<void(Connection&)> misbehave;
  const char* error;  ///< the start of the last stderr line
};

TEST(ServiceFaults, EveryWireFaultEndsInOneClearErrorAndNothingDelivered) {
  const std::string full_wait = R"({"status":"ready","ciphertext_base64":"AAAA"})";
  const std::vector<WireFault> faults = {
      {"create answer cut in the middle", false,
       [](Connection& conn) {
         const std::string a = answer(201, kCreated);
         conn.Send(a.substr(0, a.size() - 20));
       },
       "Error: create request: decode response: transfer closed with 20 bytes remaining to read"},
      {"create answer cut inside the headers", false,
       [](Connection& conn) { conn.Send("HTTP/1.1 201 Created\r\nContent-Le"); },
       "Error: create request: "},
      {"create answer shorter than its Content-Length", false,
       [](Connection& conn) {
         conn.Send("HTTP/1.1 201 Created\r\nContent-Length: 30\r\n\r\n" + std::string(kCreated));
       },
       "Error: create request: decode response: syntax error at offset 30: unexpected end of "
       "input in a string"},
      {"create answer longer than its Content-Length, then closed", false,
       [](Connection& conn) {
         conn.Send("HTTP/1.1 201 Created\r\nContent-Length: 500\r\n\r\n" +
                   std::string(kCreated).substr(0, 40));
       },
       "Error: create request: decode response: transfer closed with 460 bytes remaining to read"},
      {"wait answer cut in the middle", true,
       [full_wait](Connection& conn) {
         const std::string a = answer(200, full_wait);
         conn.Send(a.substr(0, a.size() - 10));
       },
       "Error: wait for approval: decode wait response: transfer closed with 10 bytes remaining "
       "to read"},
      {"wait answer with a short Content-Length", true,
       [full_wait](Connection& conn) {
         conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n" + full_wait);
       },
       "Error: wait for approval: decode wait response: syntax error at offset 25: unexpected "
       "end of input in a string"},
      {"wait answer closed before any byte", true, [](Connection&) {},
       "Error: wait for approval: do wait request: "},
  };
  for (const WireFault& f : faults) {
    SCOPED_TRACE(f.name);
    RawServer server([&](const RawRequest& r, Connection& conn) {
      if (isCreate(r) && f.in_wait) {
        conn.Send(answer(201, kCreated));
      } else {
        f.misbehave(conn);
      }
    });
    TempDir cwd;
    RunOptions o;
    o.cwd = cwd.path();
    RunResult r = test::Run({tamrix(), "get", "--api-base", server.url()}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lastLine(r.err).rfind(f.error, 0), 0u) << lastLine(r.err);
    EXPECT_EQ(r.out, f.in_wait ? promptFor(server.url()) : "");
    EXPECT_TRUE(emptyDir(cwd.path()));
    EXPECT_EQ(server.requests().size(), f.in_wait ? 2u : 1u);
  }
}

TEST(ServiceFaults, ServiceGoneBetweenCreateAndWait) {
  RawServer server([](const RawRequest&, Connection& conn) { conn.Send(answer(201, kCreated)); },
                   /*requests_before_gone=*/1);
  TempDir dir;
  const fs::path file = dir.path() / "out.env";
  RunResult r = test::Run({tamrix(), "get", "--api-base", server.url(), "--write", file.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err).rfind("Error: wait for approval: do wait request: ", 0), 0u) << r.err;
  EXPECT_NE(lastLine(r.err).find("onnect"), std::string::npos) << r.err;  // refused
  EXPECT_EQ(r.out, promptFor(server.url()));
  EXPECT_FALSE(fs::exists(file));
}

TEST(ServiceFaults, EndlessBodyIsCutAtTheCapWithMemoryBounded) {
  std::atomic<long long> sent{0};
  RawServer server([&](const RawRequest& r, Connection& conn) {
    if (!isCreate(r)) return;
    // A string that never ends: the first JSON value never completes.
    if (!conn.Send("HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n{\"id\":\"")) return;
    const std::string chunk(1 << 16, 'a');
    constexpr long long kLimit = 2LL << 30;  // the test's own bound: 2 GiB
    while (!server.stopping() && sent < kLimit && conn.Send(chunk)) sent += chunk.size();
  });
  RunResult r = test::Run({tamrix(), "get", "--api-base", server.url()});
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "Error: create request: decode response: answer body exceeds 64 MiB");
  EXPECT_EQ(r.out, "");
  // The client stopped reading at its cap (plus what the socket buffers held) ...
  EXPECT_LT(sent.load(), 96LL << 20);
  // ... and its memory stayed near the cap: well below what the service sent without end.
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "max RSS of a child, KiB";
}

TEST(ServiceFaults, EndlessBytesAfterACompleteAnswerAreNotWaitedFor) {
  RawServer server([&](const RawRequest& r, Connection& conn) {
    if (isCreate(r)) {
      if (!conn.Send("HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n" + std::string(kCreated))) {
        return;
      }
      const std::string chunk(1 << 16, ' ');
      for (int i = 0; i < 32768 && !server.stopping() && conn.Send(chunk); ++i) {
      }
      return;
    }
    conn.Send(answer(404, R"({"error":"not found"})"));
  });
  RunResult r = test::Run({tamrix(), "get", "--api-base", server.url()});
  // The create answer counted: the run reached the wait call.
  EXPECT_EQ(server.requests().size(), 2u) << r.err;
  EXPECT_EQ(lastLine(r.err), "Error: wait for approval: request expired or not found");
  EXPECT_EQ(r.out.rfind(promptFor(server.url()), 0), 0u);
}

TEST(ServiceFaults, ReadyTwiceDeliversOnceAndAsksNoMore) {
  const std::string first = R"({"A":"first"})", second = R"({"A":"second","B":"extra"})";
  RawServer server([&](const RawRequest& r, Connection& conn) {
    if (isCreate(r)) {
      conn.Send(answer(201, kCreated));
      return;
    }
    // Two ready values in one body: the first is the answer.
    conn.Send(
        answer(200, readyBody(server.requests(), first) + readyBody(server.requests(), second)));
  });
  RunResult r = test::Run({tamrix(), "get", "--api-base", server.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, promptFor(server.url()) + "export A=first\n");
  EXPECT_EQ(r.err, "✓ Approved! Received 1 variable(s)\n\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

// Bytes one at a time, each well inside any read time-out, the whole past the call's.
void trickle(Connection& conn, std::string_view head) {
  conn.Send(head);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end && conn.Send(" ")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(ServiceFaults, TrickleIsCutAtTheWholeCallTimeOut) {
  struct Case {
    const char* name;
    const char* head;
    const char* error;
  };
  // The message's count of milliseconds is curl's own and may read a little under the limit.
  for (const Case& c :
       {Case{"in the headers",
             "HTTP/1.1 201 Created\r\nX-Slow: ", "do request: Operation timed out after "},
        Case{"in the body",
             "HTTP/1.1 201 Created\r\nContent-Length: 100000\r\n\r\n{\"id\":\"req-1\"",
             "decode response: Operation timed out after "}}) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const RawRequest&, Connection& conn) { trickle(conn, c.head); });
    api::Client client = api::NewClient(server.url(), std::chrono::milliseconds(800));
    const auto start = std::chrono::steady_clock::now();
    Result<api::CreateRequestResponse> r = client.CreateRequest({"key", "", {}, "sh"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// Takes the real 60 s: labelled slow, run by CI.
TEST(ServiceFaults, SlowTrickleHitsTheBinarysSixtySecondTimeOut) {
  RawServer server([&](const RawRequest& r, Connection& conn) {
    if (isCreate(r)) {
      conn.Send(answer(201, kCreated));
      return;
    }
    trickle(conn, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
  });
  TempDir dir;
  const fs::path file = dir.path() / "out.env";
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  const auto start = std::chrono::steady_clock::now();
  RunResult r =
      test::Run({tamrix(), "get", "--api-base", server.url(), "--write", file.string()}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err).rfind(
                "Error: wait for approval: decode wait response: Operation timed out after ", 0),
            0u)
      << r.err;
  EXPECT_GE(took, std::chrono::seconds(59));
  EXPECT_LT(took, std::chrono::seconds(75));
  EXPECT_FALSE(fs::exists(file));
}

// ---- --write is refused ---------------------------------------------------------------------

constexpr char kVars[] = R"({"TOKEN":"s3cr3t","USER":"alice"})";

/// Runs tamrix get --write `target` against a service that approves at once; `wrap` comes
/// before the tamrix command (setpriv, unshare ...).
RunResult runWrite(ScriptedService& s, const std::string& target,
                   const std::vector<std::string>& wrap = {}) {
  std::vector<std::string> argv = wrap;
  for (const std::string& a : {tamrix(), std::string("get"), std::string("--api-base"), s.baseURL(),
                               std::string("--write"), target}) {
    argv.push_back(a);
  }
  return test::Run(argv);
}

std::string writeError(const std::string& step, const std::string& path,
                       const std::string& reason) {
  return "Error: write .env: write .env file: " + step + " " + path + ": " + reason;
}

void expectRefused(const RunResult& r, const std::string& error) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lastLine(r.err), error);
  EXPECT_EQ(r.out.find("TOKEN"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.err.find("✓ Written"), std::string::npos);
}

TEST(WriteFaults, IntoADirectoryThatDoesNotExist) {
  ScriptedService s;
  s.QueueReady(kVars);
  TempDir dir;
  const std::string target = (dir.path() / "missing" / ".env").string();
  expectRefused(runWrite(s, target), writeError("open", target, "no such file or directory"));
  EXPECT_TRUE(emptyDir(dir.path()));
}

TEST(WriteFaults, OntoADirectory) {
  ScriptedService s;
  s.QueueReady(kVars);
  TempDir dir;
  const fs::path target = dir.path() / "conf";
  fs::create_directory(target);
  expectRefused(runWrite(s, target.string()),
                writeError("open", target.string(), "is a directory"));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(emptyDir(target));
}

TEST(WriteFaults, FullDisk) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScriptedService s;
  s.QueueReady(kVars);
  expectRefused(runWrite(s, "/dev/full"),
                writeError("write", "/dev/full", "no space left on device"));
}

// Root may write anywhere: the permission cases run tamrix as nobody.
std::vector<std::string> asNobody() {
  return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

bool canRunAsNobody() {
  return test::HaveProgram("setpriv") &&
         test::Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"})
                 .status == 0;
}

TEST(WriteFaults, IntoAReadOnlyDirectoryAsAnotherUser) {
  if (!canRunAsNobody()) GTEST_SKIP() << "cannot run as nobody";
  ScriptedService s;
  s.QueueReady(kVars);
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string target = (dir.path() / ".env").string();
  expectRefused(runWrite(s, target, asNobody()), writeError("open", target, "permission denied"));
  EXPECT_TRUE(emptyDir(dir.path()));
}

TEST(WriteFaults, OverAReadOnlyFileAsAnotherUserKeepsItsContent) {
  if (!canRunAsNobody()) GTEST_SKIP() << "cannot run as nobody";
  ScriptedService s;
  s.QueueReady(kVars);
  TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path target = dir.Write(".env", "OLD=1");
  fs::permissions(target, fs::perms::owner_read | fs::perms::others_read);
  expectRefused(runWrite(s, target.string(), asNobody()),
                writeError("open", target.string(), "permission denied"));
  EXPECT_EQ(test::ReadFile(target), "OLD=1");
}

// A private mount namespace keeps the mounts to the one run; where that is not allowed (not
// root, no CAP_SYS_ADMIN) the cases are skipped.
bool canMount() {
  return test::HaveProgram("unshare") &&
         test::Run({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=4k tmpfs /mnt"}).status ==
             0;
}

TEST(WriteFaults, IntoAReadOnlyMount) {
  if (!canMount()) GTEST_SKIP() << "cannot mount in a private namespace";
  ScriptedService s;
  s.QueueReady(kVars);
  TempDir dir;
  const std::string target = (dir.path() / ".env").string();
  expectRefused(runWrite(s, target,
                         {"unshare", "-m", "sh", "-c",
                          "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", dir.path().string()}),
                writeError("open", target, "read-only file system"));
  EXPECT_TRUE(emptyDir(dir.path()));
}

TEST(WriteFaults, OntoAFullSmallFileSystem) {
  if (!canMount()) GTEST_SKIP() << "cannot mount in a private namespace";
  ScriptedService s;
  const std::string big(64 << 10, 'x');
  s.QueueReady(R"({"A":"small","BIG":")" + big + R"("})");
  TempDir dir;
  const std::string target = (dir.path() / ".env").string();
  // The run's mount vanishes with its namespace, so the shell reports what the file held.
  RunResult r = runWrite(s, target,
                         {"unshare", "-m", "sh", "-c",
                          "mount -t tmpfs -o size=16k tmpfs \"$0\" && \"$@\"; "
                          "s=$?; wc -c < \"$0/.env\" >&2; exit $s",
                          dir.path().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(writeError("write", target, "no space left on device")), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("BIG"), std::string::npos);
  // What a write that fails part-way leaves is the start of the rendering, cut at the size of
  // the file system.
  const std::string held = lastLine(r.err);
  EXPECT_EQ(held, "16384") << r.err;
}

}  // namespace
}  // namespace tamrix
