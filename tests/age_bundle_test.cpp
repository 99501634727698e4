// Bundles kept encrypted with age, end to end: Debian's age-keygen makes the service's
// identity, age encrypts a bundle to its recipient, the real tamrix-service opens it at start
// and a real tamrix get receives the values through the approval page. None of the values may
// reach the data directory or the service's log; a start that cannot open a bundle exits 2.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Process;
using test::ServiceProcess;

// Approves through the page at `link` (path and query) as a browser does: the page, its form
// token and cookie, then the form posted back.
void ApproveThroughPage(int port, const std::string& link) {
  // The form post below reuses both the csrf token captured from this page and the cookie this
  // response sets, just as a browser submitting the form would.
  const test::HttpAnswer page = test::Call(port, "GET", link);
  ASSERT_EQ(page.status, 200) << page.head << page.body;
  std::smatch csrf;
  ASSERT_TRUE(std::regex_search(page.body, csrf, std::regex("name=\"csrf\" value=\"([^\"]+)\"")))
      << page.body;
  const std::string cookie = page.Header("Set-Cookie");
  ASSERT_NE(cookie, "") << page.head;
  const std::string form = "csrf=" + csrf[1].str() + "&decision=approve";
  // Only the cookie's name=value part, before the first ';', is sent back, so attributes such as
  // Path are dropped; with no ';' in the header, find gives npos and the whole value is kept.
  const test::HttpAnswer decided = test::Call(port, "POST", link, form,
                                              {"Content-Type: application/x-www-form-urlencoded",
                                               "Cookie: " + cookie.substr(0, cookie.find(';'))});
  ASSERT_EQ(decided.status, 200) << decided.head << decided.body;
}

// Every file under `dir` (the data directory: the database, its WAL and shared memory) whose
// bytes hold `needle`.
std::vector<fs::path> FilesHolding(const fs::path& dir, const std::string& needle) {
  // The walk descends into subdirectories and reads each regular file whole; an empty result means
  // no file held the needle.
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && test::ReadFile(entry.path()).find(needle) != std::string::npos)
      found.push_back(entry.path());
  return found;
}

// Four 32-bit draws, each printed as eight zero-padded lowercase hex digits (a draw of 0x1a gives
// "0000001a"), so the result is always 32 characters.
std::string RandomHex() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", rd());
    out += part;
  }
  return out;
}

class AgeBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing age or age-keygen fails the test on CI and skips it elsewhere; either way SetUp
    // returns before any key or bundle is made.
    for (const char* program : {"age", "age-keygen"}) {
      if (test::HaveProgram(program)) continue;
      if (test::InCI()) FAIL() << program << " is not installed (Debian package age)";
      GTEST_SKIP() << program << " is not installed (Debian package age): no peer to test with";
    }
    // key_ is the service's identity; stranger_ is a second identity that the exit-two test passes
    // as the wrong one.
    key_ = KeyGen("service.key");
    stranger_ = KeyGen("stranger.key");
    recipient_ = Recipient(key_);

    // The team's side: a bundle encrypted to the service's recipient, its plaintext gone.
    fs::create_directory(dir_.path() / "bundles");
    // The plaintext mixes a comment line, a bare value and a double-quoted one; the start log must
    // later count 2 variables, and the sh output must show the password without its quotes.
    const fs::path plain = dir_.Write("prod.env", "# made by the team\nAPI_TOKEN=" + token_ +
                                                      "\nDB_PASSWORD=\"" + password_ + "\"\n");
    // The plaintext is removed once sealed, so bundles ends up holding one encrypted bundle and
    // one plain one, and the start log is checked for both.
    Run({"age", "-r", recipient_, "-o", (dir_.path() / "bundles" / "prod.env.age").string(),
         plain.string()});
    fs::remove(plain);
    dir_.Write("bundles/app.env", "PLAIN=not-a-secret\n");
  }

  // A fresh identity file from age-keygen -o, which makes it 0600.
  fs::path KeyGen(const std::string& name) const {
    const fs::path path = dir_.path() / name;
    Run({"age-keygen", "-o", path.string()});
    return path;
  }
  // age-keygen -y prints the identity's public recipient plus a newline; the newline is stripped
  // so the recipient can be matched inside log lines and regexes.
  static std::string Recipient(const fs::path& key) {
    std::string r = Run({"age-keygen", "-y", key.string()});
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
  // A nonzero exit is recorded as a non-fatal failure, and stdout is still returned, so setup
  // carries on.
  static std::string Run(const std::vector<std::string>& argv) {
    test::RunResult r = test::Run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }

  // The service's arguments with `identity` (none when empty).
  std::vector<std::string> ServiceArgs(const fs::path& identity) const {
    // Port 0 lets the kernel choose the port, which WaitListening then reports; the bundles
    // directory goes last, after any --age-identity pair.
    std::vector<std::string> argv = {"--listen", "127.0.0.1:0", "--data",
                                     (dir_.path() / "state").string()};
    if (!identity.empty()) argv.insert(argv.end(), {"--age-identity", identity.string()});
    argv.push_back((dir_.path() / "bundles").string());
    return argv;
  }

  test::TempDir dir_;
  fs::path key_, stranger_;
  std::string recipient_;
  // Fresh random values each run mean a hit in the disk or log scans can only come from this run's
  // bundle.
  const std::string token_ = "tok-" + RandomHex();
  const std::string password_ = "pw-" + RandomHex();
};

TEST_F(AgeBundleTest, TamrixGetReceivesTheValuesAndNoneReachesTheDiskOrTheLog) {
  ServiceProcess service(ServiceArgs(key_), dir_.path() / "service");
  // A port of 0 means the service never reported listening, and its stderr is shown.
  const int port = service.WaitListening();
  ASSERT_NE(port, 0) << service.Err();
  const std::string log = service.Err();
  EXPECT_NE(log.find("age identity from " + key_.string() + ": " + recipient_), std::string::npos)
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex("bundle \"prod\" \\(id [0-9a-f]+\\): 2 variable\\(s\\) "
                                        "from [^\n]*prod\\.env\\.age, encrypted to " +
                                        recipient_ + "\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("bundle \"app\" [^\n]*app\\.env\n"))) << log;

  // With --format sh each value is printed as an export line; the approval link that get prints is
  // captured by WaitFor and then approved through the page.
  Process get({test::TamrixBinary().string(), "get", "--api-base", service.url(), "--bundle",
               "prod", "--format", "sh"},
              dir_.path() / "get");
  std::optional<std::string> link = get.WaitFor("(/a/[A-Za-z0-9_-]+)");
  ASSERT_TRUE(link) << get.Err() << get.Out();
  ApproveThroughPage(port, *link);
  // Comparing against optional(0) fails both on a nonzero exit and on an empty result from Wait.
  ASSERT_EQ(get.Wait(90s), std::optional<int>(0)) << get.Err();
  EXPECT_NE(get.Out().find("export API_TOKEN=" + token_ + "\n"), std::string::npos) << get.Out();
  EXPECT_NE(get.Out().find("export DB_PASSWORD=" + password_ + "\n"), std::string::npos)
      << get.Out();

  ASSERT_EQ(service.Stop(), 0) << service.Err();  // the audit written
  // The identity text is taken from its first "AGE-" on, past age-keygen's comment header, and its
  // first 40 characters serve as the needle.
  const std::string secret_key = test::ReadFile(key_).substr(test::ReadFile(key_).find("AGE-"));
  // Each of the three needles is checked against every file under state and both of the service's
  // output streams.
  for (const std::string& value : {token_, password_, secret_key.substr(0, 40)}) {
    EXPECT_EQ(FilesHolding(dir_.path() / "state", value), std::vector<fs::path>{}) << value;
    EXPECT_EQ(service.Err().find(value), std::string::npos) << value;
    EXPECT_EQ(service.Out().find(value), std::string::npos) << value;
  }
  // The trail saw the delivery, so the search above looked at a database that recorded it.
  test::RunResult audit = test::RunService({"audit", "--data", (dir_.path() / "state").string()});
  EXPECT_NE(audit.out.find("delivered"), std::string::npos) << audit.out << audit.err;
}

TEST_F(AgeBundleTest, TheSystemdCredentialServesAsTheIdentity) {
  // No --age-identity is given here; the identity reaches the service only as the file
  // age-identity in the directory named by CREDENTIALS_DIRECTORY.
  const fs::path creds = dir_.path() / "credentials";
  fs::create_directory(creds);
  fs::copy_file(key_, creds / "age-identity");
  ServiceProcess service(ServiceArgs({}), dir_.path() / "service",
                         {.env = {{"CREDENTIALS_DIRECTORY", creds.string()}}});
  ASSERT_NE(service.WaitListening(), 0) << service.Err();
  EXPECT_NE(service.Err().find("age identity from " + (creds / "age-identity").string()),
            std::string::npos)
      << service.Err();
  EXPECT_NE(service.Err().find("encrypted to " + recipient_), std::string::npos) << service.Err();
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(AgeBundleTest, AStartThatCannotOpenABundleExitsTwoNamingTheFile) {
  const fs::path loose = dir_.path() / "loose.key";
  fs::copy_file(key_, loose);
  // This leaves loose at mode 0640; the group read bit is what the third case expects the service
  // to reject.
  fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string sealed = (dir_.path() / "bundles" / "prod.env.age").string();
  // what labels a failure, identity is the file passed (an empty path passes none), and want lists
  // substrings that stderr must contain.
  struct Case {
    const char* what;
    fs::path identity;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the wrong identity",
       stranger_,
       {"tamrix-service: " + sealed + ": no identity matches the file's recipients"}},
      {"no identity", {}, {"tamrix-service: " + sealed + ": ", "give --age-identity FILE"}},
      {"an identity others may read",
       loose,
       {"tamrix-service: age identity " + loose.string() + " is readable by group or others",
        "run: chmod 600 " + loose.string()}},
  };
  for (const Case& c : cases) {
    test::RunOptions options;
    options.timeout = 60s;
    // The nullopt entry keeps any CREDENTIALS_DIRECTORY from the test's own environment away from
    // the service, so no credential can supply an identity in these cases.
    options.env = {{"CREDENTIALS_DIRECTORY", std::nullopt}};
    test::RunResult r = test::RunService(ServiceArgs(c.identity), options);
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    for (const std::string& want : c.want)
      EXPECT_NE(r.err.find(want), std::string::npos) << c.what << ": " << r.err;
    // Without "listening" on stderr, the service must have exited before serving; the token check
    // shows the error text did not echo decrypted content.
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find(token_), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace tamrix
