// Bundles kept encrypted with age, end to end: Debian's age-keygen makes the service's
// identity, age encrypts a bundle to its recipient, the real tamrix-service opens it at start
// and a real tamrix get receives the values through the approval page. None of the values may
// reach the data directory or the service's log; a start that cannot open a bundle exits 2.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

extern char** environ;

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ServiceBinary() { return test::BinaryDir() / "service" / "tamrix-service"; }

using Env = std::map<std::string, std::optional<std::string>>;

// The test's environment with `changes` set (value) or unset (nullopt); no proxy, and no
// credentials directory of a service manager the test may run under.
std::vector<std::string> ChildEnvironment(Env changes) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                           "CREDENTIALS_DIRECTORY"})
    changes.emplace(name, std::nullopt);
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// A program in the background with its standard output and error in files; SIGTERM on
// destruction, SIGKILL when that does not end it.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err,
        const Env& env = {})
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs = ChildEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string Out() const { return test::ReadFile(out_); }
  std::string Err() const { return test::ReadFile(err_); }

  /// The exit status (128 + signal when killed), waiting up to `timeout`; nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_ && pid_ > 0) {
      int ws = 0;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);  // polling a child's exit; not a timing assumption
    }
    return status_;
  }

  /// The first group of `pattern` in what it wrote (standard output, then error), waiting up to
  /// `timeout`; nullopt when the program ended first or the time ran out.
  std::optional<std::string> WaitFor(const std::string& pattern,
                                     std::chrono::seconds timeout = 60s) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::smatch m;
      const std::string text = Out() + Err();
      if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (Wait(0ms)) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  /// Ends it with SIGTERM (SIGKILL after 60 s) and returns the exit status.
  std::optional<int> Stop() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      if (!Wait(60s)) {
        kill(pid_, SIGKILL);
        Wait(60s);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// One HTTP/1.1 call to the service on 127.0.0.1 and its answer, head and body.
struct Answer {
  int status = 0;
  std::string head, body;
};

Answer Call(int port, const std::string& request) {
  test::RawConnection c(port);
  Answer a;
  if (!c.Send(request)) return a;
  std::string got;
  c.ReadUntil(&got, [](std::string_view s) {
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::smatch m;
    const std::string head(s.substr(0, end));
    if (!std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) return true;
    return s.size() >= end + 4 + std::stoul(m[1].str());
  });
  const size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.head = got.substr(0, end);
  a.body = got.substr(end + 4);
  return a;
}

// Approves through the page at `link` (path and query) as a browser does: the page, its form
// token and cookie, then the form posted back.
void ApproveThroughPage(int port, const std::string& link) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  Answer page = Call(port, "GET " + link + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  ASSERT_EQ(page.status, 200) << page.head << page.body;
  std::smatch csrf, cookie;
  ASSERT_TRUE(std::regex_search(page.body, csrf, std::regex("name=\"csrf\" value=\"([^\"]+)\"")))
      << page.body;
  ASSERT_TRUE(std::regex_search(page.head, cookie, std::regex("[Ss]et-[Cc]ookie: *([^;\r]+)")))
      << page.head;
  const std::string form = "csrf=" + csrf[1].str() + "&decision=approve";
  Answer decided =
      Call(port, "POST " + link + " HTTP/1.1\r\n" + host +
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Cookie: " +
                     cookie[1].str() +
                     "\r\n"
                     "Content-Length: " +
                     std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  ASSERT_EQ(decided.status, 200) << decided.head << decided.body;
}

// Every file under `dir` (the data directory: the database, its WAL and shared memory) whose
// bytes hold `needle`.
std::vector<fs::path> FilesHolding(const fs::path& dir, const std::string& needle) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && test::ReadFile(entry.path()).find(needle) != std::string::npos)
      found.push_back(entry.path());
  return found;
}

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
    for (const char* program : {"age", "age-keygen"}) {
      if (test::HaveProgram(program)) continue;
      if (test::InCI()) FAIL() << program << " is not installed (Debian package age)";
      GTEST_SKIP() << program << " is not installed (Debian package age): no peer to test with";
    }
    key_ = KeyGen("service.key");
    stranger_ = KeyGen("stranger.key");
    recipient_ = Recipient(key_);

    // The team's side: a bundle encrypted to the service's recipient, its plaintext gone.
    fs::create_directory(dir_.path() / "bundles");
    const fs::path plain = dir_.Write("prod.env", "# made by the team\nAPI_TOKEN=" + token_ +
                                                      "\nDB_PASSWORD=\"" + password_ + "\"\n");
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
  static std::string Recipient(const fs::path& key) {
    std::string r = Run({"age-keygen", "-y", key.string()});
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
  static std::string Run(const std::vector<std::string>& argv) {
    test::RunResult r = test::Run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
  }

  // The service's command line with `identity` (none when empty).
  std::vector<std::string> ServiceArgs(const fs::path& identity) const {
    std::vector<std::string> argv = {ServiceBinary().string(), "--listen", "127.0.0.1:0", "--data",
                                     (dir_.path() / "state").string()};
    if (!identity.empty()) argv.insert(argv.end(), {"--age-identity", identity.string()});
    argv.push_back((dir_.path() / "bundles").string());
    return argv;
  }

  test::TempDir dir_;
  fs::path key_, stranger_;
  std::string recipient_;
  const std::string token_ = "tok-" + RandomHex();
  const std::string password_ = "pw-" + RandomHex();
};

TEST_F(AgeBundleTest, TamrixGetReceivesTheValuesAndNoneReachesTheDiskOrTheLog) {
  Child service(ServiceArgs(key_), dir_.path() / "service.out", dir_.path() / "service.err");
  std::optional<std::string> port = service.WaitFor("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(port) << service.Err();
  const std::string log = service.Err();
  EXPECT_NE(log.find("age identity from " + key_.string() + ": " + recipient_), std::string::npos)
      << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex("bundle \"prod\" \\(id [0-9a-f]+\\): 2 variable\\(s\\) "
                                        "from [^\n]*prod\\.env\\.age, encrypted to " +
                                        recipient_ + "\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("bundle \"app\" [^\n]*app\\.env\n"))) << log;

  Child get({test::TamrixBinary().string(), "get", "--api-base", "http://127.0.0.1:" + *port,
             "--bundle", "prod", "--format", "sh"},
            dir_.path() / "get.out", dir_.path() / "get.err");
  std::optional<std::string> link = get.WaitFor("(/a/[A-Za-z0-9_-]+)");
  ASSERT_TRUE(link) << get.Err() << get.Out();
  ApproveThroughPage(std::stoi(*port), *link);
  ASSERT_EQ(get.Wait(90s), std::optional<int>(0)) << get.Err();
  EXPECT_NE(get.Out().find("export API_TOKEN=" + token_ + "\n"), std::string::npos) << get.Out();
  EXPECT_NE(get.Out().find("export DB_PASSWORD=" + password_ + "\n"), std::string::npos)
      << get.Out();

  ASSERT_EQ(service.Stop(), std::optional<int>(0)) << service.Err();  // the audit written
  const std::string secret_key = test::ReadFile(key_).substr(test::ReadFile(key_).find("AGE-"));
  for (const std::string& value : {token_, password_, secret_key.substr(0, 40)}) {
    EXPECT_EQ(FilesHolding(dir_.path() / "state", value), std::vector<fs::path>{}) << value;
    EXPECT_EQ(service.Err().find(value), std::string::npos) << value;
    EXPECT_EQ(service.Out().find(value), std::string::npos) << value;
  }
  // The trail saw the delivery, so the search above looked at a database that recorded it.
  test::RunResult audit =
      test::Run({ServiceBinary().string(), "audit", "--data", (dir_.path() / "state").string()});
  EXPECT_NE(audit.out.find("delivered"), std::string::npos) << audit.out << audit.err;
}

TEST_F(AgeBundleTest, TheSystemdCredentialServesAsTheIdentity) {
  const fs::path creds = dir_.path() / "credentials";
  fs::create_directory(creds);
  fs::copy_file(key_, creds / "age-identity");
  Child service(ServiceArgs({}), dir_.path() / "service.out", dir_.path() / "service.err",
                {{"CREDENTIALS_DIRECTORY", creds.string()}});
  ASSERT_TRUE(service.WaitFor("listening on")) << service.Err();
  EXPECT_NE(service.Err().find("age identity from " + (creds / "age-identity").string()),
            std::string::npos)
      << service.Err();
  EXPECT_NE(service.Err().find("encrypted to " + recipient_), std::string::npos) << service.Err();
  EXPECT_EQ(service.Stop(), std::optional<int>(0));
}

TEST_F(AgeBundleTest, AStartThatCannotOpenABundleExitsTwoNamingTheFile) {
  const fs::path loose = dir_.path() / "loose.key";
  fs::copy_file(key_, loose);
  fs::permissions(loose, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string sealed = (dir_.path() / "bundles" / "prod.env.age").string();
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
    options.env = {{"CREDENTIALS_DIRECTORY", std::nullopt}};
    test::RunResult r = test::Run(ServiceArgs(c.identity), options);
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    for (const std::string& want : c.want)
      EXPECT_NE(r.err.find(want), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find(token_), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace tamrix
