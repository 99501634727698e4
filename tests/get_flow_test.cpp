// The get flow in-process, against a scripted approval service on 127.0.0.1, with a
// sleeper that records instead of sleeping.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cmd/tamrix/get.hpp"
#include "internal/display/qr.hpp"
#include "tests/support/scripted_service.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

using test::ScriptedService;

struct Harness {
  ScriptedService service;
  StringStream out;
  StringStream err;
  std::vector<int64_t> sleeps;
  // Points the flow at the scripted service with the "sh" format, no bundle, no keys and no file
  // to write.
  GetFlags flags{service.baseURL(), "", {}, "sh", ""};

  Error run() {
    // The sleeper only records each requested delay, so polls run at once and tests can assert on
    // the exact delays.
    GetWorld world{out, err, [this](int64_t s) { sleeps.push_back(s); },
                   std::chrono::milliseconds(5000)};
    return runGetWith(flags, world);
  }
  // The expected prompt is built from the same base URL the flags carry, so a change to the base
  // changes the expectation with it.
  std::string prompt(const std::string& location = "/approve/req-1") const {
    return display::ApprovalPrompt(flags.apiBase + location);
  }
  // Returns JSON null when no POST was made, so a missing create call fails the comparison instead
  // of throwing.
  nlohmann::json createBody() const {
    for (const auto& s : service.requests())
      if (s.method == "POST") return nlohmann::json::parse(s.body);
    return nullptr;
  }
};

// Exports come out sorted by name: B, A, C in go A, B, C out. "1" stays bare, "x y" is
// single-quoted, and an apostrophe becomes '"'"'. No sleep is recorded because the first wait
// already answers ready.
TEST(GetFlow, ThreeVariablesPrintShellExportsAfterThePrompt) {
  Harness h;
  h.service.QueueReady(R"({"B":"x y","A":"1","C":"it's"})");
  Error err = h.run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(h.err.str(), "✓ Approved! Received 3 variable(s)\n\n");
  EXPECT_EQ(h.out.str(), h.prompt() + "export A=1\nexport B='x y'\nexport C='it'\"'\"'s'\n");
  EXPECT_TRUE(h.sleeps.empty());

  auto reqs = h.service.requests();
  // One create and one wait are made, because the first wait is already ready.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/requests");
  EXPECT_EQ(reqs[0].body,
            R"({"client_pubkey":")" + h.service.clientPubkey() + R"(","format":"sh"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/api/v1/requests/req-1/wait?interval=1");
}

TEST(GetFlow, BundleAndKeysReachTheCreateCall) {
  Harness h;
  h.flags.bundle = "prod";
  // Keys are passed through exactly as given, including a leading space and an empty key.
  h.flags.keys = {"A", " B", ""};
  h.service.QueueReady(R"({"A":"1"})");
  ASSERT_FALSE(h.run());
  EXPECT_EQ(h.createBody(),
            nlohmann::json::parse(R"({"client_pubkey":")" + h.service.clientPubkey() +
                                  R"(","bundle_id":"prod","template_keys":["A"," B",""],)"
                                  R"("format":"sh"})"));
}

// Only exactly "fish" and ".env" pick their own renderers. Upper case, an empty format or an
// unknown one falls back to sh, yet the service still receives the format unchanged.
TEST(GetFlow, FormatPicksTheRendererByExactComparison) {
  struct Case {
    std::string format;
    std::string rendered;
  } cases[] = {
      {"sh", "export A='a b'"},   {"fish", "set -x A 'a b'"}, {".env", "A=\"a b\""},
      {"FISH", "export A='a b'"}, {".ENV", "export A='a b'"}, {"", "export A='a b'"},
      {"yaml", "export A='a b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Harness h;
    h.flags.format = c.format;
    h.service.QueueReady(R"({"A":"a b"})");
    ASSERT_FALSE(h.run());
    EXPECT_EQ(h.out.str(), h.prompt() + c.rendered + "\n");
    EXPECT_EQ(h.createBody()["format"], c.format);  // sent as typed
  }
}

// Setting a write path replaces any format with .env, both in the flags and in the create body.
// Standard output then gets only the prompt.
TEST(GetFlow, WriteForcesDotEnvAndWritesTheFileOnly) {
  test::TempDir dir;
  Harness h;
  h.flags.format = "fish";
  h.flags.write = (dir.path() / "out.env").string();
  h.service.QueueReady(R"({"B":"x y","A":"1"})");
  ASSERT_FALSE(h.run());
  EXPECT_EQ(h.createBody()["format"], ".env");
  EXPECT_EQ(h.flags.format, ".env");
  EXPECT_EQ(h.out.str(), h.prompt());
  EXPECT_EQ(h.err.str(),
            "✓ Approved! Received 2 variable(s)\n\n✓ Written to " + h.flags.write + "\n");
  // Lines are sorted and quoted for .env, with no newline at the end.
  EXPECT_EQ(test::ReadFile(h.flags.write), "A=1\nB=\"x y\"");
  struct stat st {};
  ASSERT_EQ(stat(h.flags.write.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The number of waits is expires/interval, rounded down, when both are positive. For example 300/5
// gives 60 and 10/3 gives 3, while 4/5 gives 0. A non-positive value on either side gives 0 waits.
// Each unanswered wait is followed by a recorded sleep.
TEST(GetFlow, PollBudgetBoundsTheWaitCalls) {
  struct Case {
    int64_t expires, interval;
    int waits;
  } cases[] = {
      {300, 5, 60}, {10, 3, 3}, {4, 5, 0}, {0, 5, 0}, {-10, 5, 0}, {10, -3, 0}, {-10, -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.expires) + "/" + std::to_string(c.interval));
    Harness h;
    h.service.SetCreate(c.interval, c.expires);
    Error err = h.run();
    EXPECT_EQ(err.message(), "request expired after " + std::to_string(c.expires) + " seconds");
    EXPECT_EQ(err.cause(), nullptr);
    EXPECT_EQ(h.service.waitCalls(), c.waits);
    EXPECT_EQ(h.sleeps, std::vector<int64_t>(c.waits, c.interval));  // the last one included
    EXPECT_EQ(h.out.str(), h.prompt());
  }
}

// Unlike a negative interval, zero is rejected before the prompt is printed, so standard output
// stays empty.
TEST(GetFlow, ZeroIntervalIsRefusedBeforeAnyWait) {
  Harness h;
  h.service.SetCreate(0, 300);
  Error err = h.run();
  EXPECT_EQ(err.message(),
            "approval service sent an interval of 0 seconds (expires_in 300); it must be positive");
  EXPECT_EQ(h.service.waitCalls(), 0);
  EXPECT_EQ(h.out.str(), "");
}

// Only a 200 answer whose status is exactly "ready" counts. A missing, empty, upper-case, other or
// denied status, and even a 500, is polled again. Six such answers give six two-second sleeps
// before the seventh wait succeeds.
TEST(GetFlow, OnlyExactlyReadyIsApproval) {
  Harness h;
  h.service.SetCreate(2, 100);
  for (auto body : {R"({})", R"({"status":""})", R"({"status":"READY"})",
                    R"({"status":"approved"})", R"({"status":"denied","error":"no"})"}) {
    h.service.QueueWait({200, body});
  }
  h.service.QueueWait({500, R"({"status":"Ready "})"});
  h.service.QueueReady(R"({"A":"1"})");
  ASSERT_FALSE(h.run());
  EXPECT_EQ(h.service.waitCalls(), 7);
  EXPECT_EQ(h.sleeps, std::vector<int64_t>(6, 2));
  EXPECT_EQ(h.out.str(), h.prompt() + "export A=1\n");
}

// An empty object, null and padded null all count as no variables: only the warning is printed and
// no write happens.
TEST(GetFlow, EmptyOrNullSetLeavesAnExistingFileUntouched) {
  for (auto plaintext : {"{}", "null", " null \n"}) {
    SCOPED_TRACE(plaintext);
    test::TempDir dir;
    Harness h;
    h.flags.write = dir.Write(".env", "OLD=1").string();
    h.service.QueueReady(plaintext);
    ASSERT_FALSE(h.run());
    EXPECT_EQ(h.err.str(), "⚠️  No variables received\n");
    EXPECT_EQ(h.out.str(), h.prompt());
    EXPECT_EQ(test::ReadFile(h.flags.write), "OLD=1");
  }
}

// Each failure names its stage as a prefix and keeps the underlying error as its cause. Nothing
// reaches standard error, and the number of waits shows where the flow stopped.
TEST(GetFlow, FailuresCarryEveryPrefix) {
  struct Case {
    std::string name;
    std::function<void(ScriptedService&)> script;
    std::string message;
    int waits;
  } cases[] = {
      {"create status", [](ScriptedService& s) { s.SetCreateReply(500, "boom\n"); },
       "create request: unexpected status 500: boom\n", 0},
      {"wait 404",
       [](ScriptedService& s) {
         s.QueueWait({404, R"({"error":"gone"})"});
       },
       "wait for approval: request expired or not found", 1},
      {"wait after pending",
       [](ScriptedService& s) {
         s.QueueWait({200, R"({"status":"pending"})"});
         s.QueueWait({404, "<html>"});
       },
       "wait for approval: decode wait response: ", 2},
      {"bad base64",
       [](ScriptedService& s) {
         s.QueueWait({200, R"({"status":"ready","ciphertext_base64":"ab*d"})"});
       },
       "decrypt payload: decode ciphertext: illegal base64 data at input byte 2", 1},
      {"other key",
       [](ScriptedService& s) {
         const test::ClientKey other;
         s.QueueWait({200, R"({"status":"ready","ciphertext_base64":")" +
                               test::Seal(other.Base64(), "{}") + "\"}"});
       },
       "decrypt payload: decryption failed (invalid ciphertext or wrong keypair)", 1},
      {"numeric value", [](ScriptedService& s) { s.QueueReady(R"({"A":1})"); },
       "decrypt payload: parse JSON: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // An interval of 1 and an expiry of 5 leave room for five waits, so any stop before that comes
    // from the failure itself.
    h.service.SetCreate(1, 5);
    c.script(h.service);
    Error err = h.run();
    ASSERT_TRUE(err);
    // Only the prefix is compared, because some messages end with text from a decoder.
    EXPECT_EQ(err.message().substr(0, c.message.size()), c.message);
    EXPECT_NE(err.cause(), nullptr);
    EXPECT_EQ(h.service.waitCalls(), c.waits);
    EXPECT_EQ(h.err.str(), "");
  }
}

// Nothing is normalized. A trailing slash on the base yields "//" in both the API paths and the
// approval link.
TEST(GetFlow, ApprovalUrlIsPlainConcatenation) {
  Harness h;
  h.flags.apiBase += "/";
  // The service answers with an id holding a space, slashes and dot segments, and with an approval
  // location that has a query string.
  h.service.SetCreate(1, 5, "a b/../c", "/approve?x=1");
  h.service.QueueReady(R"({"A":"1"})");
  ASSERT_FALSE(h.run());
  EXPECT_EQ(h.out.str().substr(0, h.prompt("/approve?x=1").size()), h.prompt("/approve?x=1"));
  // The approval link follows the prompt on its own line, marked with 🔗.
  EXPECT_NE(h.out.str().find("🔗 " + h.service.baseURL() + "//approve?x=1\n"), std::string::npos);
  auto reqs = h.service.requests();
  EXPECT_EQ(reqs[0].target, "//api/v1/requests");
  // An id from the service cannot change which path is asked for.
  EXPECT_EQ(reqs[1].target, "//api/v1/requests/a%20b%2F..%2Fc/wait?interval=1");
}

// Both functions work on the text alone. ".." at the root is dropped, a leading ".." is kept, and
// empty becomes ".". dirPath cleans everything before the last slash, so "a/./b" gives "a" and
// ".env" gives ".".
TEST(GetFlowPaths, CleanAndDirAreLexical) {
  struct Case {
    std::string in, clean, dir;
  } cases[] = {
      {"/a/b/../c//d/", "/a/c/d", "/a/c/d"},
      {"a/./b", "a/b", "a"},
      {"../x", "../x", ".."},
      {"/../x", "/x", "/"},
      {".env", ".env", "."},
      {"/", "/", "/"},
      {"a/..", ".", "a"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirPath(c.in), c.dir) << c.in;
  }
  // A relative path is joined to the current directory and then cleaned.
  Result<std::string> abs = absolutePath("x/../y.env");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, cleanPath(std::filesystem::current_path().string() + "/y.env"));
}

}  // namespace
}  // namespace tamrix
