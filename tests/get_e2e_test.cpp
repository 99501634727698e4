// The real tamrix binary against a scripted approval service on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/display/qr.hpp"
#include "tests/support/scripted_service.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

using test::RunOptions;
using test::ScriptedService;

// Path of the built binary, as a string so it can sit in an argument vector.
std::string tamrix() { return test::TamrixBinary().string(); }

// Builds the prompt with the same display function the binary uses, for the service's base URL
// plus the approval location, so tests can match standard output exactly.
std::string prompt(const ScriptedService& s, const std::string& location = "/approve/req-1") {
  return display::ApprovalPrompt(s.baseURL() + location);
}

TEST(GetEndToEnd, ThreeVariablesInTheDefaultFormat) {
  ScriptedService s;
  s.QueueReady(R"({"PATH_EXTRA":"/opt/bin","GREETING":"hello world","EMPTY":""})");
  // The trailing words after the flags must not change the outcome: the run still exits 0 with the
  // same exports.
  auto r = test::Run({tamrix(), "get", "--api-base", s.baseURL(), "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "✓ Approved! Received 3 variable(s)\n\n");
  // Exports come sorted by name, not in JSON order: EMPTY, GREETING, PATH_EXTRA. The empty value
  // and the one with a space are single-quoted, while /opt/bin stays bare.
  EXPECT_EQ(r.out, prompt(s) +
                       "export EMPTY=''\nexport GREETING='hello world'\n"
                       "export PATH_EXTRA=/opt/bin\n");

  // Both calls name the client and the version it prints.
  auto v = test::Run({tamrix(), "--version"});
  ASSERT_EQ(v.out.rfind("tamrix version ", 0), 0u) << v.out;
  // Offset 15 skips the "tamrix version " prefix, and size minus 16 also drops the final newline.
  // For example, "tamrix version X\n" (17 bytes) gives substr(15, 1) = "X", so the agent is
  // "tamrix/X".
  const std::string agent = "tamrix/" + v.out.substr(15, v.out.size() - 16);
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& call : seen) {
    // A count of 1 rules out a duplicated header. The find below yields "" when the header is
    // absent, so the check fails instead of dereferencing end().
    EXPECT_EQ(call.headers.count("User-Agent"), 1u) << call.method;
    auto ua = call.headers.find("User-Agent");
    EXPECT_EQ(ua == call.headers.end() ? "" : ua->second, agent) << call.method;
  }
}

TEST(GetEndToEnd, OutputEvaluatesInARealShell) {
  ScriptedService s;
  s.QueueReady(R"({"A":"it's $HOME `id`","B":"line1\nline2"})");
  // sed keeps everything from the first export line to the end, dropping the prompt. eval then
  // shows that the quoting survives $, backticks, an apostrophe and a newline. Here $0 is the
  // binary and $1 the base URL.
  auto r = test::Run({"bash", "-c",
                      "eval \"$(\"$0\" get --api-base \"$1\" | sed -n '/^export /,$p')\" && "
                      "printf '%s|%s' \"$A\" \"$B\"",
                      tamrix(), s.baseURL()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "it's $HOME `id`|line1\nline2");
}

TEST(GetEndToEnd, FailureReportsTwiceAndExitsOne) {
  ScriptedService s;
  // The create call fails with status 503 and body "down".
  s.SetCreateReply(503, "down");
  auto r = test::Run({tamrix(), "get", "--api-base", s.baseURL()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string line = "Error: create request: unexpected status 503: down\n";
  // The error line must open standard error and also close it, with the usage text between them.
  // The ASSERT_GE below keeps the tail substr in range.
  EXPECT_EQ(r.err.substr(0, line.size()), line);
  EXPECT_NE(r.err.find("Usage:\n  tamrix get [flags]\n"), std::string::npos);
  ASSERT_GE(r.err.size(), line.size());
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
}

TEST(GetEndToEnd, ExpiryWaitsTheRealIntervalAfterEveryAnswer) {
  ScriptedService s;
  // One-second interval, two-second expiry: wait, sleep, wait, sleep, then the expiry error. That
  // accounts for both the two wait calls and the two-second floor.
  s.SetCreate(1, 2);
  auto start = std::chrono::steady_clock::now();
  auto r = test::Run({tamrix(), "get", "--api-base", s.baseURL()});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: request expired after 2 seconds\n"), std::string::npos);
  EXPECT_EQ(s.waitCalls(), 2);
  EXPECT_GE(took, std::chrono::seconds(2));  // two sleeps of one second, the last included
}

// Each test gets a fresh temporary directory and service. in_dir() runs the binary inside that
// directory, so relative --write paths land there.
class GetWriteEndToEnd : public ::testing::Test {
 protected:
  test::TempDir dir;
  ScriptedService s;
  RunOptions in_dir() const {
    RunOptions o;
    o.cwd = dir.path();
    return o;
  }
};

TEST_F(GetWriteEndToEnd, RelativePathInsideARepositoryWarnsWithTheAbsolutePath) {
  if (!test::HaveProgram("git")) GTEST_SKIP() << "no git";
  ASSERT_EQ(test::Run({"git", "init", "-q", dir.path().string()}).status, 0);
  std::filesystem::create_directory(dir.path() / "sub");
  s.QueueReady(R"({"A":"1"})");
  // The path with ".." is echoed as given in "Written to", while the warning shows it resolved.
  auto r = test::Run({tamrix(), "get", "--api-base", s.baseURL(), "--write", "sub/../sub/.env",
                      "--format", "fish"},
                     in_dir());
  EXPECT_EQ(r.status, 0) << r.err;
  // canonical() resolves any symlink in the temporary directory's path, matching the absolute form
  // the binary prints.
  std::string abs = (std::filesystem::canonical(dir.path()) / "sub/.env").string();
  EXPECT_EQ(r.err, "⚠️  Warning: " + abs +
                       " appears to be in a git repository.\n"
                       "   Make sure to add it to .gitignore to avoid committing secrets!\n\n"
                       "✓ Approved! Received 1 variable(s)\n\n"
                       "✓ Written to sub/../sub/.env\n");
  // With --write, standard output carries only the prompt. The file holds "A=1" with no trailing
  // newline, even with --format fish.
  EXPECT_EQ(r.out, prompt(s));
  EXPECT_EQ(test::ReadFile(dir.path() / "sub/.env"), "A=1");
}

TEST_F(GetWriteEndToEnd, NoWarningOutsideARepositoryOrWithoutGit) {
  for (bool with_git : {true, false}) {
    SCOPED_TRACE(with_git);
    ScriptedService service;
    service.QueueReady(R"({"A":"1"})");
    RunOptions o = in_dir();
    // A PATH with no git on it means the repository check cannot run. The plain temporary
    // directory is not a repository either, so neither case may warn.
    if (!with_git) o.env["PATH"] = "/nonexistent";
    auto r = test::Run({tamrix(), "get", "--api-base", service.baseURL(), "--write", "x.env"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "✓ Approved! Received 1 variable(s)\n\n✓ Written to x.env\n");
  }
}

TEST_F(GetWriteEndToEnd, AClosedStdoutDoesNotStopTheRun) {
  s.QueueReady(R"({"A":"1"})");
  // head closes the pipe after one byte. PIPESTATUS[0] is tamrix's own status, which must be 0,
  // and the file must still be written.
  auto r = test::Run({"bash", "-c",
                      "\"$0\" get --api-base \"$1\" --write out.env | head -c 1 >/dev/null; "
                      "echo \"${PIPESTATUS[0]}\"",
                      tamrix(), s.baseURL()},
                     in_dir());
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(test::ReadFile(dir.path() / "out.env"), "A=1");
}

}  // namespace
}  // namespace tamrix

namespace tamrix {
namespace {

// A person at a terminal who captures standard output (eval "$(tamrix get)") sees the
// prompt on standard error, and the shell evaluates nothing but the exports.
TEST(GetOnATerminal, CapturedStdoutGetsOnlyTheExportsAndThePersonSeesThePrompt) {
  if (!test::HaveProgram("script")) GTEST_SKIP() << "no script(1)";
  test::TempDir dir;
  ScriptedService s;
  s.QueueReady(R"({"A":"it's","B":"x y"})");
  const std::string cmd = "eval \"$('" + tamrix() + "' get --api-base " + s.baseURL() +
                          ")\"; printf '%s|%s' \"$A\" \"$B\" > seen";
  test::RunOptions o;
  o.cwd = dir.path();
  o.env["TAMRIX_E2E_CMD"] = cmd;
  // script(1) gives bash a terminal on all three streams; $(...) captures stdout alone.
  auto run = test::Run({"script", "-qec", "bash -c \"$TAMRIX_E2E_CMD\"", "/dev/null"}, o);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(test::ReadFile(dir.path() / "seen"), "it's|x y");
  // The prompt appears in the terminal transcript even though stdout was captured, so it reached
  // the person on standard error.
  EXPECT_NE(run.out.find("🔗 " + s.baseURL() + "/approve/req-1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("✓ Approved! Received 2 variable(s)"), std::string::npos);
}

}  // namespace
}  // namespace tamrix
