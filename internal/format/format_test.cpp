/*
 * Tests the three renderings and WriteDotEnv. Value tables pin the exact line each rendering gives
 * for one variable, and byte sweeps check which single bytes force quoting. Set-level tests check
 * sort order, line-feed joining, the name filter and that rendering leaves the set unchanged. The
 * WriteDotEnv tests check the file mode under several umasks, truncation, error messages with
 * their cause, permission errors (re-running this binary as an unprivileged user when run as
 * root), and complete output to a slow FIFO despite interruptions.
 */
#include "internal/format/format.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/format/internal.hpp"
#include "tests/support/support.hpp"

using tamrix::test::Visible;

namespace tamrix::format {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A value and the complete line one rendering must give for it when the variable is VAR.
struct ValueCase {
  std::string value;
  std::string entry;
};

// With a single variable the whole rendering is one line, so it can be compared with the entry
// directly.
VariableSet One(const std::string& value) { return VariableSet{{"VAR", value}}; }

TEST(Format, ShellEntriesMatchTheValueTable) {
  // A single quote closes the quoted run, is written as "'", and the run reopens, so it's becomes
  // 'it'"'"'s'. Well-formed UTF-8 such as h\xC3\xA9llo stays bare, while the lone \xE9 is
  // malformed and forces quotes.
  const std::vector<ValueCase> cases = {
      {"hello", "export VAR=hello"},
      {"", "export VAR=''"},
      {"hello world", "export VAR='hello world'"},
      {"it's", "export VAR='it'\"'\"'s'"},
      {"'", "export VAR=''\"'\"''"},
      {"say \"hi\"", "export VAR='say \"hi\"'"},
      {"line1\nline2", "export VAR='line1\nline2'"},
      {"a\tb", "export VAR='a\tb'"},
      {"a\\b", "export VAR='a\\b'"},
      {"$HOME/bin", "export VAR='$HOME/bin'"},
      {"~/bin", "export VAR='~/bin'"},
      {"a;b", "export VAR='a;b'"},
      {"a=b", "export VAR=a=b"},
      {"50%", "export VAR=50%"},
      {"a:b/c,d+e.f-g_h^i", "export VAR=a:b/c,d+e.f-g_h^i"},
      {"h\xC3\xA9llo", "export VAR=h\xC3\xA9llo"},
      {"caf\xE9", "export VAR='caf\xE9'"},
      // zsh expands a leading "=" and "=" after ":" in assignments.
      {"=ls", "export VAR='=ls'"},
      {"=", "export VAR='='"},
      {"a:=nosuch", "export VAR='a:=nosuch'"},
      {":=", "export VAR=':='"},
      {"a=b=c", "export VAR=a=b=c"},
      {"a:b=c", "export VAR=a:b=c"},
      {"a=:b", "export VAR=a=:b"},
      // NUL and the other control characters do not force quoting on their own.
      {"a\0b"s, "export VAR=a\0b"s},
      {"a\x01\x7F"s, "export VAR=a\x01\x7F"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visible(FormatShellExports(One(c.value))), Visible(c.entry))
        << "value " << Visible(c.value);
  }
}

TEST(Format, FishEntriesMatchTheValueTable) {
  // Fish quotes every value, even plain words, and only a backslash or single quote gains a
  // backslash.
  const std::vector<ValueCase> cases = {
      {"hello", "set -x VAR 'hello'"},
      {"", "set -x VAR ''"},
      {"hello world", "set -x VAR 'hello world'"},
      {"it's", "set -x VAR 'it\\'s'"},
      {"'", "set -x VAR '\\''"},
      {"say \"hi\"", "set -x VAR 'say \"hi\"'"},
      {"line1\nline2", "set -x VAR 'line1\nline2'"},
      {"a\\b", "set -x VAR 'a\\\\b'"},
      {"$HOME/bin", "set -x VAR '$HOME/bin'"},
      {"a=b", "set -x VAR 'a=b'"},
      {"h\xC3\xA9llo", "set -x VAR 'h\xC3\xA9llo'"},
      {"caf\xE9", "set -x VAR 'caf\xE9'"},
      // Backslashes are doubled before quotes are escaped.
      {"\\'", "set -x VAR '\\\\\\''"},
      {"a\0b"s, "set -x VAR 'a\0b'"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visible(FormatFishExports(One(c.value))), Visible(c.entry))
        << "value " << Visible(c.value);
  }
}

TEST(Format, DotEnvEntriesMatchTheValueTable) {
  // Double quotes appear only for the dotenv triggers. A lone backslash stays raw (a\b), but
  // inside quotes it is doubled. Inside quotes LF and CR become \n and \r, while a tab stays a raw
  // byte.
  const std::vector<ValueCase> cases = {
      {"hello", "VAR=hello"},
      {"", "VAR="},
      {"hello world", "VAR=\"hello world\""},
      {"it's", "VAR=\"it's\""},
      {"'", "VAR=\"'\""},
      {"say \"hi\"", "VAR=\"say \\\"hi\\\"\""},
      {"line1\nline2", "VAR=\"line1\\nline2\""},
      {"a\rb", "VAR=\"a\\rb\""},
      {"a\tb", "VAR=\"a\tb\""},
      {"a\\b", "VAR=a\\b"},
      {"a\\b c", "VAR=\"a\\\\b c\""},
      {"$HOME/bin", "VAR=\"$HOME/bin\""},
      {"a#b", "VAR=\"a#b\""},
      {"a=b", "VAR=a=b"},
      {"*.txt", "VAR=*.txt"},
      {"h\xC3\xA9llo", "VAR=h\xC3\xA9llo"},
      {"caf\xE9", "VAR=caf\xE9"},
      // Replacements apply in order and never touch what an earlier one wrote.
      {"\\n\n", "VAR=\"\\\\n\\n\""},
      {"\\\"\r\n", "VAR=\"\\\\\\\"\\r\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visible(FormatDotEnv(One(c.value))), Visible(c.entry))
        << "value " << Visible(c.value);
  }
}

TEST(Format, WholeSetRendersSortedJoinedByLineFeeds) {
  // Sorting is by byte value: 'A' (0x41) < '_' (0x5F) < 'a' (0x61), which gives the order A, _Z,
  // a, b.
  const VariableSet vars = {{"b", "x y"}, {"A", "1"}, {"a", ""}, {"_Z", "it's"}};
  EXPECT_EQ(FormatShellExports(vars),
            "export A=1\nexport _Z='it'\"'\"'s'\nexport a=''\nexport b='x y'");
  EXPECT_EQ(FormatFishExports(vars),
            "set -x A '1'\nset -x _Z 'it\\'s'\nset -x a ''\nset -x b 'x y'");
  EXPECT_EQ(FormatDotEnv(vars), "A=1\n_Z=\"it's\"\na=\nb=\"x y\"");
}

TEST(Format, EmptyAndSingleSetsHaveNoLineFeed) {
  // For every rendering, an empty set gives an empty string and one entry gives no trailing line
  // feed.
  for (auto render : {FormatShellExports, FormatFishExports, FormatDotEnv}) {
    EXPECT_EQ(render(VariableSet{}), "");
    EXPECT_EQ(render(VariableSet{{"A", "1"}}).find('\n'), std::string::npos);
  }
}

TEST(Format, EveryPrintableByteIsQuotedForTheShellOnlyWhenSpecial) {
  const std::string triggers = "\t\n\r !\"#$&'()*;<>?[\\]`{|}~";
  for (int b = 0; b < 256; ++b) {
    const std::string value(1, static_cast<char>(b));
    // A lone byte of 0x80 or more is malformed UTF-8; "=" alone starts with "=".
    bool quoted = triggers.find(static_cast<char>(b)) != std::string::npos || b >= 0x80 || b == '=';
    // A lone quote becomes an empty quoted run, the escape, and another empty quoted run.
    std::string want = quoted ? (b == '\'' ? "''\"'\"''" : "'" + value + "'") : value;
    EXPECT_EQ(Visible(QuotePOSIX(value)), Visible(want)) << "byte " << b;
    // In company the same holds, apart from the leading "=".
    std::string mid = "a" + value + "b";
    // Inside "a…b" the '=' no longer leads, and ":=" cannot form, so only '=' stops forcing
    // quotes. A byte of 0x80 or more is still malformed in company.
    bool midQuoted = quoted && b != '=';
    std::string midWant = midQuoted ? (b == '\'' ? "'a'\"'\"'b'" : "'" + mid + "'") : mid;
    EXPECT_EQ(Visible(QuotePOSIX(mid)), Visible(midWant)) << "byte " << b;
  }
}

TEST(Format, ShellQuotingFollowsUTF8WellFormedness) {
  const std::vector<std::string> wellFormed = {
      "\xC2\x80",          // U+0080
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800
      "\xE2\x82\xAC",      // U+20AC
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000
      "\xF0\x9F\x98\x80",  // U+1F600
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80",
  };
  // Adjacent literals such as "\xC3" "a" stop the hex escape from swallowing the following hex
  // digit.
  const std::vector<std::string> malformed = {
      "\x80",              // stray continuation
      "a\xBFz",            // stray continuation in company
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong U+007F
      "\xE0\x80\x80",      // overlong, three bytes
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF0\x80\x80\x80",  // overlong, four bytes
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // lead byte beyond the range
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xC3",  // truncated at the end
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC3"
      "a",  // missing continuation
      "\xE2\x82"
      "a",
      "\xF0\x9F\x98"
      "a",
      "\xE2"
      "a\x82",
  };
  for (const auto& v : wellFormed) EXPECT_EQ(QuotePOSIX(v), v) << Visible(v);
  for (const auto& v : malformed) EXPECT_EQ(QuotePOSIX(v), "'" + v + "'") << Visible(v);
}

TEST(Format, FishQuotesEveryNonEmptyValue) {
  for (int b = 0; b < 256; ++b) {
    const std::string value(1, static_cast<char>(b));
    // Every byte is quoted, and only a backslash or a single quote is preceded by a backslash.
    std::string want = (b == '\\' || b == '\'') ? "'\\" + value + "'" : "'" + value + "'";
    EXPECT_EQ(Visible(QuoteFish(value)), Visible(want)) << "byte " << b;
  }
  EXPECT_EQ(QuoteFish(""), "''");
  EXPECT_EQ(QuoteFish("a'b\\c''\\\\"), "'a\\'b\\\\c\\'\\'\\\\\\\\'");
}

TEST(Format, DotEnvQuotesOnlyForItsEightTriggers) {
  const std::string triggers = "\t\n\r \"#$'";
  for (int b = 0; b < 256; ++b) {
    // Each byte is tested after an 'a', so the value is never a single byte.
    const std::string value = {'a', static_cast<char>(b)};
    bool want = triggers.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(needsDotEnvQuoting(value), want) << "byte " << b;
    if (!want) {
      // A value with no trigger comes back unchanged, including every byte of 0x80 or more.
      EXPECT_EQ(quoteDotEnv(value), value) << "byte " << b;
    }
  }
  EXPECT_FALSE(needsDotEnvQuoting(""));
  EXPECT_EQ(quoteDotEnv(""), "");
  EXPECT_EQ(quoteDotEnv("\\"), "\\");
  // None of these bytes needs an escape inside double quotes, so they are only wrapped.
  EXPECT_EQ(quoteDotEnv("\t #$'"), "\"\t #$'\"");
}

TEST(Format, ShellAndFishLeaveOutNamesThatFailTheCheck) {
  // These names are rejected for being empty, for a leading digit, for punctuation, for non-ASCII
  // bytes, for an embedded NUL, for '$' or for a trailing LF. Each value is numbered so the checks
  // below can show that none of them leaks.
  const std::vector<std::string> bad = {"",    "1A",       "9",     "A B",   "A;B", "A-B", "A.B",
                                        "A=B", "\xC3\xA9", "A\x80", "A\0B"s, "$A",  "A\n"};
  const std::vector<std::string> good = {"A", "_", "_1", "a1", "Z_z9", "abc"};
  VariableSet vars;
  for (size_t i = 0; i < bad.size(); ++i) vars.Add(bad[i], "secret" + std::to_string(i));
  for (const auto& n : good) vars.Add(n, "v");
  // Every test in this file calls Finish after its Adds and before reading or rendering the set.
  vars.Finish();

  std::string sh = FormatShellExports(vars);
  std::string fish = FormatFishExports(vars);
  // 'Z' (0x5A) sorts before '_' (0x5F), which sorts before the lowercase names.
  EXPECT_EQ(sh, "export A=v\nexport Z_z9=v\nexport _=v\nexport _1=v\nexport a1=v\nexport abc=v");
  EXPECT_EQ(fish,
            "set -x A 'v'\nset -x Z_z9 'v'\nset -x _ 'v'\nset -x _1 'v'\nset -x a1 'v'\n"
            "set -x abc 'v'");
  EXPECT_EQ(sh.find("secret"), std::string::npos);
  EXPECT_EQ(fish.find("secret"), std::string::npos);

  // .env writes every name unchanged; the empty name sorts first and starts the text.
  std::string env = FormatDotEnv(vars);
  // rfind(…, 0) == 0 is a prefix test, which holds only because the empty name sorts first.
  EXPECT_EQ(env.rfind("=secret0\n", 0), 0u) << Visible(env);
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_NE(env.find(bad[i] + "=secret" + std::to_string(i)), std::string::npos)
        << Visible(bad[i]);
  }
}

TEST(Format, NamesSortByUnsignedBytesWithPrefixesFirst) {
  // A name sorts before any longer name it is a prefix of. Bytes from 0x80 up sort after 0x7F, so
  // the comparison treats bytes as unsigned.
  const std::vector<std::string> sorted = {""s, "\0"s, "\x01", "0",
                                           // Names that agree in their first sixteen bytes.
                                           "0123456789abcdef", "0123456789abcdef\0"s,
                                           "0123456789abcdefA", "0123456789abcdefB", "A", "A\0"s,
                                           "A1", "AB", "A_B", "Ab", "_Z", "a", "b", "\x7F", "\x80",
                                           "\xC3\xA9", "\xFF", "\xFF\0"s, "\xFF\xFF"};
  std::string want;
  for (const auto& n : sorted) want += (want.empty() ? "" : "\n") + n + "=1";
  std::vector<std::string> shuffled = sorted;
  // The fixed seed makes the twenty shuffles the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    VariableSet vars;
    for (const auto& n : shuffled) vars.Add(n, "1");
    vars.Finish();
    std::vector<std::string> names;
    for (const auto& [name, value] : vars) names.emplace_back(name);
    // After Finish, iteration yields the names in sorted order whatever order they were added in.
    ASSERT_EQ(names, sorted);
    EXPECT_EQ(Visible(FormatDotEnv(vars)), Visible(want));
  }
}

TEST(Format, RenderingLeavesTheSetUnchanged) {
  // The set includes "1bad", so the shell and fish paths that skip names are exercised too.
  const VariableSet vars = {{"B", "it's"}, {"A", "x\ny"}, {"1bad", "z"}};
  const VariableSet copy = vars;
  (void)FormatShellExports(vars);
  (void)FormatFishExports(vars);
  (void)FormatDotEnv(vars);
  EXPECT_EQ(vars, copy);
}

// ---- WriteDotEnv ----

const VariableSet kSample = {{"B", "two words"}, {"A", "1"}, {"C", "line\nfeed"}};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 drops the file-type bits and keeps only the permission, setuid, setgid and
  // sticky bits.
  return st.st_mode & 07777;
}

// Sets the process-wide umask for one scope and restores the previous mask when it ends, even when
// an assertion returns early.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteDotEnv, CreatesTheFileForTheOwnerOnly) {
  // The result is 0600 whichever umask is in force, including 0, where the umask removes nothing.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    test::TempDir dir;
    fs::path path = dir.path() / ".env";
    {
      Umask set(mask);
      ASSERT_FALSE(WriteDotEnv(path, kSample)) << "umask " << mask;
    }
    EXPECT_EQ(ModeOf(path), 0600u) << "umask " << mask;
    // The file holds the .env rendering with no trailing line feed.
    EXPECT_EQ(test::ReadFile(path), "A=1\nB=\"two words\"\nC=\"line\\nfeed\"");
  }
}

TEST(WriteDotEnv, TruncatesAnExistingFileAndKeepsItsBits) {
  test::TempDir dir;
  // The old content is longer than the new one, so any byte left over after writing would show in
  // the comparison.
  fs::path path = dir.Write("app.env", std::string(4096, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(WriteDotEnv(path, kSample));
  // An existing file keeps its own mode rather than taking 0600.
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(test::ReadFile(path), FormatDotEnv(kSample));

  // An empty set truncates the existing file to zero bytes.
  ASSERT_FALSE(WriteDotEnv(path, VariableSet{}));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(WriteDotEnv, EmptySetCreatesAnEmptyFile) {
  test::TempDir dir;
  fs::path path = dir.path() / "empty.env";
  ASSERT_FALSE(WriteDotEnv(path, VariableSet{}));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(WriteDotEnv, RelativePathsAreRelativeToTheWorkingDirectory) {
  test::TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Error err = WriteDotEnv("rel.env", kSample);
  // The working directory is restored before any assertion can return from the test.
  fs::current_path(before);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(test::ReadFile(dir.path() / "rel.env"), FormatDotEnv(kSample));
}

TEST(WriteDotEnv, ReportsTheStepPathAndReason) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "no" / "such" / ".env").string();
  const std::string directory = dir.path().string();
  struct Case {
    std::string path;
    std::string cause;
  };
  std::vector<Case> cases = {
      {missing, "open " + missing + ": no such file or directory"},
      {directory, "open " + directory + ": is a directory"},
  };
  // Writes to /dev/full fail for lack of space, so that case runs only where the device exists.
  if (fs::exists("/dev/full"))
    cases.push_back({"/dev/full", "write /dev/full: no space left on device"});
  for (const auto& c : cases) {
    Error err = WriteDotEnv(c.path, kSample);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), "write .env file: " + c.cause);
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->message(), c.cause);
  }
}

// Run as a child under another user: writes and prints the error between markers.
constexpr const char* kChildPathVar = "TAMRIX_FORMAT_TEST_WRITE_PATH";

std::string SelfExecutable() {
  char buf[4096];
  // readlink does not add a NUL, so the string is built from the returned length. An empty result
  // means the link could not be read.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(WriteDotEnv, ReportsPermissionDenied) {
  // In the child run, the environment variable holds the target path. The child prints the outcome
  // between [[ and ]] for the parent to extract.
  if (const char* childPath = std::getenv(kChildPathVar)) {
    Error err = WriteDotEnv(childPath, kSample);
    printf("[[%s]]\n", err ? err.message().c_str() : "ok");
    return;
  }
  test::TempDir dir;
  // 0755 lets another user enter the directory and run the copied binary.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  fs::path path = dir.Write("owned.env", "OLD=1");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const std::string want = "write .env file: open " + path.string() + ": permission denied";

  if (geteuid() != 0) {
    // A non-root owner cannot open a 0444 file for writing, and the old content must survive.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    Error err = WriteDotEnv(path, kSample);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(test::ReadFile(path), "OLD=1");
    return;
  }
  // Root may write anything: ask an unprivileged user to try. The test binary is copied to
  // where that user can run it.
  if (!test::HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  fs::path self = dir.path() / "self";
  std::error_code ec;
  fs::copy_file(SelfExecutable(), self, ec);
  if (ec) GTEST_SKIP() << "cannot copy the test binary: " << ec.message();
  fs::permissions(self, fs::perms(0755), ec);
  test::RunOptions options;
  options.env[kChildPathVar] = path.string();
  // Only this test runs in the child, as nobody/nogroup with no supplementary groups.
  auto r = test::Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                      self.string(), "--gtest_filter=WriteDotEnv.ReportsPermissionDenied"},
                     options);
  auto open = r.out.find("[[");
  auto close = r.out.find("]]", open);
  // No signal and no marker means the child could not be started as nobody, so the test is
  // skipped. A child killed by a signal still fails the assertion below.
  if (r.signal == 0 && open == std::string::npos)
    GTEST_SKIP() << "cannot run as nobody: " << r.err << r.out;
  ASSERT_NE(close, std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.substr(open + 2, close - open - 2), want);
  EXPECT_EQ(test::ReadFile(path), "OLD=1");
}

// The empty handler only makes SIGUSR1 interrupt a blocked system call instead of ending the
// process.
void IgnoreSignal(int) {}

TEST(WriteDotEnv, WritesEverythingDespiteShortWritesAndInterruptions) {
  // A FIFO drained slowly by a thread that signals the writer after each read: the blocked
  // write then returns early, with part of the data written or with EINTR.
  test::TempDir dir;
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  VariableSet vars;
  // About a megabyte of text, far more than a pipe holds, so the writer blocks again and again.
  for (int i = 0; i < 1000; ++i) {
    vars.Add(std::string("V").append(std::to_string(i)), std::string(1000, 'a' + i % 26));
  }
  vars.Finish();
  const std::string want = FormatDotEnv(vars);

  struct sigaction sa {
  }, old{};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART an interrupted write is not resumed. It returns a short count or fails with
  // EINTR, which WriteDotEnv must handle.
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // The id of the test's own thread, which calls WriteDotEnv, so the reader can signal that
  // thread.
  pthread_t writer = pthread_self();
  std::string got;
  std::thread reader([&] {
    // Opening the FIFO for reading blocks until the writing side opens it. If the open fails, got
    // stays empty and the size check fails.
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[16384];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // The signal follows each read, and the short sleep lets the writer block again before the
      // next read.
      pthread_kill(writer, SIGUSR1);
      usleep(200);
    }
    close(fd);
  });
  Error err = WriteDotEnv(fifo, vars);
  reader.join();
  // The previous handler is restored before the assertions, which may return early.
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.size(), want.size());
  // Comparing as a bool keeps a failure from printing a megabyte of text. The size check above
  // reports the difference instead.
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace tamrix::format
