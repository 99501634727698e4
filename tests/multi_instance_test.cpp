// Several real tamrix-service instances on one real PostgreSQL (started by the test), with
// Debian's nginx in front as the load balancer, and real tamrix get terminals through it: any
// instance serves any call, an instance killed or the database restarted loses no waiting
// terminal, and one approval posted to two instances at once is made once.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.hpp"
#include "tests/support/instances.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class Instances : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::RaiseDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    server_ = test::SharedPostgres();
    if (server_ == nullptr) {
      const std::string why = test::PostgresServer::Unavailable();
      if (test::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    if (test::NginxBinary().empty()) {
      if (test::InCI()) FAIL() << "nginx is not installed";
      GTEST_SKIP() << "nginx is not installed (Debian's nginx-light)";
    }
    if (!server_->running()) server_->Start();
    static int next = 0;
    const std::string db = "multi_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    server_->Superuser("CREATE DATABASE " + db + " OWNER " + server_->role() + ";\n");
    const std::string uri = server_->Uri();
    const size_t slash = uri.find('/', uri.find("://") + 3);
    uri_ = uri.substr(0, slash + 1) + db + uri.substr(uri.find('?'));
    bundle_ = test::WriteNumberedBundle(dir_.path(), 200);
  }

  // Starts instance `n` on the database, with `more` settings; its port, 0 when it did not
  // start.
  int StartInstance(int n, const std::vector<std::string>& more = {}) {
    const std::string room = "1000";
    const std::string name = "instance" + std::to_string(n);
    std::vector<std::string> args;
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--database", uri_, "--interval", "2",
                             "--trusted-proxy", "127.0.0.1", "--max-open-per-client", room,
                             "--max-open-per-network", room, "--max-connections-per-address", room,
                             "--max-connections-per-network", room});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(bundle_.string());
    auto instance = std::make_unique<test::ServiceProcess>(
        args, dir_.path() / name,
        test::ProcessOptions{{{"PGPASSFILE", server_->passfile().string()}}});
    const int port = instance->WaitListening(120s);
    EXPECT_GT(port, 0) << instance->Log();
    instances_.push_back(std::move(instance));
    ports_.push_back(port);
    return port;
  }

  // Two instances, nginx before them, and `terminals` terminals through nginx.
  void StartBehindBalancer(int terminals) {
    ASSERT_GT(StartInstance(0), 0);
    ASSERT_GT(StartInstance(1), 0);
    balancer_ = std::make_unique<test::Balancer>(dir_.path() / "nginx", ports_);
    ASSERT_EQ(balancer_->why(), "");
    StartTerminals(balancer_->Url(), terminals);
  }

  // `count` terminals through `base`, terminal i asking for variable first + i.
  void StartTerminals(const std::string& base, int count, int first = 0) {
    for (int i = 0; i < count; ++i) {
      const int v = first + i;
      terminals_.push_back(std::make_unique<test::Process>(
          std::vector<std::string>{test::TamrixBinary().string(), "get", "--api-base", base,
                                   "--keys", test::NumberedName(v)},
          dir_.path() / ("get" + std::to_string(v))));
      variables_.push_back(v);
    }
    for (size_t i = terminals_.size() - static_cast<size_t>(count); i < terminals_.size(); ++i) {
      links_.push_back(terminals_[i]->WaitFor(test::kLinkPattern, 120s).value_or(""));
      ASSERT_FALSE(links_.back().empty()) << terminals_[i]->Log();
    }
  }

  // Every terminal ended well with its own variable.
  void ExpectAllDelivered() {
    int delivered = 0;
    // One deadline for all of them, not one each.
    const auto end = std::chrono::steady_clock::now() + 180s;
    for (size_t i = 0; i < terminals_.size(); ++i) {
      std::optional<int> status = terminals_[i]->Wait(std::max<std::chrono::milliseconds>(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                   end - std::chrono::steady_clock::now())));
      ASSERT_TRUE(status) << "tamrix get for " << variables_[i] << " still waits";
      EXPECT_EQ(*status, 0) << terminals_[i]->Log();
      const bool got =
          terminals_[i]->Out().find(test::NumberedExport(variables_[i])) != std::string::npos;
      EXPECT_TRUE(got) << terminals_[i]->Out();
      delivered += got;
    }
    std::printf("instances: %d of %zu terminals delivered\n", delivered, terminals_.size());
  }

  // The audit rows of `event` in the database, of request `id` when given.
  int AuditCount(const std::string& event, const std::string& id = "") {
    test::RunOptions o;
    o.env["PGPASSFILE"] = server_->passfile().string();
    std::vector<std::string> argv{
        test::ServiceBinary().string(), "audit", "--json", "--database", uri_, "--event", event};
    if (!id.empty()) argv.insert(argv.end(), {"--request", id});
    test::RunResult r = test::Run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    int n = 0;
    for (size_t at = r.out.find("\"event\":\"" + event + "\""); at != std::string::npos;
         at = r.out.find("\"event\":\"" + event + "\"", at + 1))
      ++n;
    return n;
  }

  test::PostgresServer* server_ = nullptr;
  std::string uri_;
  test::TempDir dir_;
  fs::path bundle_;
  std::vector<std::unique_ptr<test::ServiceProcess>> instances_;
  std::vector<int> ports_;
  std::unique_ptr<test::Balancer> balancer_;
  std::vector<std::unique_ptr<test::Process>> terminals_;
  std::vector<int> variables_;
  std::vector<std::string> links_;
};

// A terminal's calls as raw HTTP from an address of its own (the instances trust 127.0.0.1
// alone as a proxy, so this is the address whose calls count as the terminal's).
class RawTerminal {
 public:
  explicit RawTerminal(std::string source) : source_(std::move(source)) {}

  // Opens a request on the instance at `port`; false when refused.
  bool Create(int port) {
    test::HttpClient c(port, source_);
    const test::HttpAnswer a =
        c.Call("POST", "/api/v1/requests", json{{"client_pubkey", key_.Base64()}}.dump(),
               {"Content-Type: application/json"});
    if (a.status != 201) return false;
    const json body = json::parse(a.body);
    id_ = body["id"];
    link_ = body["verification_uri_complete"];
    return true;
  }
  // One wait call to `port`, held for up to `hold` seconds; its answer.
  test::HttpAnswer Wait(int port, int hold) {
    test::HttpClient c(port, source_);
    return c.Call("GET", WaitPath(hold));
  }
  // A wait call on a connection of its own, held for 30 s unless it is closed first.
  std::unique_ptr<test::RawConnection> HoldWait(int port) {
    auto c = std::make_unique<test::RawConnection>(port, "127.0.0.1", source_);
    EXPECT_TRUE(c->Send(
        test::HttpRequest("GET", WaitPath(30), "", {}, "127.0.0.1:" + std::to_string(port))));
    return c;
  }
  const std::string& id() const { return id_; }
  const std::string& link() const { return link_; }

 private:
  std::string WaitPath(int hold) const {
    return "/api/v1/requests/" + id_ + "/wait?interval=" + std::to_string(hold);
  }
  std::string source_;
  test::ClientKey key_;
  std::string id_, link_;
};

// The approval page of `link` on `port` once it holds `text`, or the last one read in 60 s.
test::HttpAnswer PageOnceItSays(int port, const std::string& link, const std::string& text) {
  test::HttpAnswer page;
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 240; ++i) {
    page = test::Call(port, "GET", link);
    if (page.body.find(text) != std::string::npos || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(250ms);
  }
  return page;
}

// Posts `form` to `port` with `decision` instead of approve.
test::HttpAnswer PostForm(int port, const test::ApprovalForm& form,
                          const std::string& decision = "approve") {
  std::string body = form.body;
  body.replace(body.find("decision=approve"), std::string("decision=approve").size(),
               "decision=" + decision);
  return test::Call(port, "POST", form.link, body,
                    {"Content-Type: application/x-www-form-urlencoded", "Cookie: " + form.cookie});
}

TEST_F(Instances, TerminalsThroughTheBalancerAreApprovedOnEitherInstance) {
  constexpr int kTerminals = 200;
  ASSERT_NO_FATAL_FAILURE(StartBehindBalancer(kTerminals));
  const int a = ports_[0], b = ports_[1];
  // Half through one instance's page, half through the other's, whichever took the create.
  for (size_t i = 0; i < links_.size(); ++i)
    EXPECT_EQ(test::ApproveThroughPage(i % 2 ? b : a, links_[i]), 200) << links_[i];
  ExpectAllDelivered();
}

TEST_F(Instances, AnInstanceKilledLosesNoWaitingTerminal) {
  constexpr int kTerminals = 100;
  ASSERT_NO_FATAL_FAILURE(StartBehindBalancer(kTerminals));
  const int b = ports_[1];
  instances_[0]->Signal(SIGKILL);
  ASSERT_TRUE(instances_[0]->Wait(30s));
  for (const std::string& link : links_) EXPECT_EQ(test::ApproveThroughPage(b, link), 200) << link;
  ExpectAllDelivered();
}

TEST_F(Instances, ADatabaseRestartLosesNoWaitingTerminal) {
  constexpr int kTerminals = 50;
  ASSERT_NO_FATAL_FAILURE(StartBehindBalancer(kTerminals));
  const int a = ports_[0], b = ports_[1];
  server_->Restart();
  for (size_t i = 0; i < links_.size(); ++i) {
    // A page asked for while the instance finds the database again may be refused; the next
    // one is answered.
    int status = 0;
    for (int attempt = 0; attempt < 30 && status != 200; ++attempt) {
      status = test::ApproveThroughPage(i % 2 ? b : a, links_[i]);
      if (status != 200) std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(status, 200) << links_[i];
  }
  ExpectAllDelivered();
  EXPECT_TRUE(instances_[0]->WaitFor("listening for decisions again", 30s)) << instances_[0]->Log();
}

TEST_F(Instances, OneApprovalPostedToTwoInstancesAtOnceIsMadeOnce) {
  const int a = StartInstance(0), b = StartInstance(1);
  ASSERT_TRUE(a > 0 && b > 0);
  StartTerminals("http://127.0.0.1:" + std::to_string(a), 1);
  const test::ApprovalForm form = test::ReadApprovalForm(a, links_[0]);
  ASSERT_FALSE(form.link.empty());
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto post = [&form, start](int port) {
    start.wait();
    return test::PostApprovalForm(port, form);
  };
  std::future<int> on_a = std::async(std::launch::async, post, a);
  std::future<int> on_b = std::async(std::launch::async, post, b);
  go.set_value();
  std::vector<int> got{on_a.get(), on_b.get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{200, 409}));
  ExpectAllDelivered();
  EXPECT_EQ(AuditCount("approved"), 1);  // the test's database holds this one request
}

// Whichever instance served the terminal's wait calls, both judge its presence alike: hung up
// while held on A, or silent past its interval, it has stopped waiting on B too, and of an
// approval posted to both at once neither is made and one `abandoned` is recorded; between two
// wait calls it is still waiting, and approved through either.
TEST_F(Instances, ATerminalsPresenceIsJudgedAlikeOnEitherInstance) {
  const std::vector<std::string> metrics{"--metrics-listen", "127.0.0.1:0"};
  const int a = StartInstance(0, metrics), b = StartInstance(1, metrics);
  ASSERT_TRUE(a > 0 && b > 0);
  const int a_metrics = instances_[0]->WaitMetrics();
  ASSERT_GT(a_metrics, 0) << instances_[0]->Log();
  enum class Then { kHangUp, kSilent, kPause };
  struct Case {
    const char* name;
    Then then;
    const char* b_says;  // B's page about the terminal
    bool approved;       // else refused on both and abandoned
  };
  const Case cases[] = {
      {"hung up while held on A", Then::kHangUp, "The terminal stopped waiting ", false},
      {"silent past its interval", Then::kSilent, "The terminal stopped waiting ", false},
      {"between two wait calls", Then::kPause, "The terminal is waiting.", true},
  };
  int source = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTerminal terminal("127.0.0." + std::to_string(source++));
    ASSERT_TRUE(terminal.Create(a));
    test::HttpAnswer page;
    switch (c.then) {
      case Then::kHangUp: {
        std::unique_ptr<test::RawConnection> held = terminal.HoldWait(a);
        for (int i = 0; i < 300 && test::HeldWaits(a_metrics) != 1; ++i)
          std::this_thread::sleep_for(100ms);
        ASSERT_EQ(test::HeldWaits(a_metrics), 1) << "the terminal's wait was never held on A";
        held.reset();  // the terminal's Ctrl-C
        page = PageOnceItSays(b, terminal.link(), c.b_says);
        break;
      }
      case Then::kSilent:
        EXPECT_EQ(terminal.Wait(a, 1).status, 200);
        page = PageOnceItSays(b, terminal.link(), c.b_says);
        break;
      case Then::kPause:
        // Held on A across one of its polls of the database, answered, and then the terminal
        // sleeps its interval (the instances' --interval).
        EXPECT_EQ(terminal.Wait(a, 3).status, 200);
        std::this_thread::sleep_for(2s);
        page = test::Call(b, "GET", terminal.link());
        break;
    }
    EXPECT_NE(page.body.find(c.b_says), std::string::npos) << page.body;

    const test::ApprovalForm form = test::ReadApprovalForm(b, terminal.link());
    ASSERT_FALSE(form.link.empty());
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto post = [&form, start](int port) {
      start.wait();
      return PostForm(port, form);
    };
    std::future<test::HttpAnswer> on_a = std::async(std::launch::async, post, a);
    std::future<test::HttpAnswer> on_b = std::async(std::launch::async, post, b);
    go.set_value();
    const test::HttpAnswer answers[] = {on_a.get(), on_b.get()};
    std::printf("presence (%s): approvals on A and B: %d, %d\n", c.name, answers[0].status,
                answers[1].status);
    if (c.approved) {
      EXPECT_EQ(answers[0].status + answers[1].status, 200 + 409);
      EXPECT_NE(terminal.Wait(b, 1).body.find("\"status\":\"ready\""), std::string::npos);
    } else {
      int refused = 0;
      for (const test::HttpAnswer& got : answers) {
        // Refused here, or closed by the other already: its page says so.
        const bool here = got.status == 409 &&
                          got.body.find("The terminal stopped waiting ") != std::string::npos;
        const bool closed =
            got.status == 200 &&
            got.body.find("<h1>The terminal stopped waiting</h1>") != std::string::npos;
        EXPECT_TRUE(here || closed) << got.status << " " << got.body;
        refused += here;
      }
      EXPECT_GE(refused, 1);
      // Each instance's page is read after its own attempt to abandon it was written.
      for (int port : {a, b})
        EXPECT_NE(test::Call(port, "GET", terminal.link())
                      .body.find("<h1>The terminal stopped waiting</h1>"),
                  std::string::npos)
            << port;
      EXPECT_EQ(terminal.Wait(b, 1).status, 404);
    }
    EXPECT_EQ(AuditCount("approved", terminal.id()), c.approved ? 1 : 0);
    EXPECT_EQ(AuditCount("abandoned", terminal.id()), c.approved ? 0 : 1);
  }
}

// What became of a request is shown to its link's holder by an instance that never held it, from
// the request's row: approved, delivered, denied, abandoned or expired, each with its time. The
// same link with one character changed gets the page any unknown link gets, byte for byte.
TEST_F(Instances, AClosedRequestsPageComesFromItsRowOnAnotherInstance) {
  const std::vector<std::string> short_lived{"--expires", "15"};
  const int a = StartInstance(0, short_lived), b = StartInstance(1, short_lived);
  ASSERT_TRUE(a > 0 && b > 0);
  enum class Close { kApprove, kDeliver, kDeny, kAbandon, kExpire };
  struct Case {
    const char* name;
    Close how;
    const char* title;
    const char* says;
  };
  const Case cases[] = {
      {"approved", Close::kApprove, "<h1>Approved</h1>", "This request was approved at "},
      {"delivered", Close::kDeliver, "<h1>Delivered</h1>", "received its variables at "},
      {"denied", Close::kDeny, "<h1>Denied</h1>", "This request was denied at "},
      {"abandoned", Close::kAbandon, "<h1>The terminal stopped waiting</h1>",
       "This request was closed at "},
      {"expired", Close::kExpire, "<h1>Expired</h1>", "This request expired at "},
  };
  int source = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTerminal terminal("127.0.0." + std::to_string(source++));
    ASSERT_TRUE(terminal.Create(a));
    const std::string& link = terminal.link();
    if (c.how != Close::kExpire) {
      EXPECT_EQ(terminal.Wait(a, 1).status, 200);
    }
    switch (c.how) {
      case Close::kApprove:
      case Close::kDeliver:
        EXPECT_EQ(test::ApproveThroughPage(a, link), 200);
        if (c.how == Close::kDeliver) {
          EXPECT_EQ(terminal.Wait(a, 1).status, 200);
        }
        break;
      case Close::kDeny:
        EXPECT_EQ(PostForm(a, test::ReadApprovalForm(a, link), "deny").status, 200);
        break;
      case Close::kAbandon:
        PageOnceItSays(a, link, "The terminal stopped waiting ");
        EXPECT_EQ(test::ApproveThroughPage(a, link), 409);
        break;
      case Close::kExpire:
        break;
    }
    // A's own page first: what A wrote to the row is written by the time it is shown.
    EXPECT_NE(PageOnceItSays(a, link, c.title).body.find(c.title), std::string::npos);
    const test::HttpAnswer on_b = test::Call(b, "GET", link);
    EXPECT_EQ(on_b.status, 200);
    EXPECT_NE(on_b.body.find(c.title), std::string::npos) << on_b.body;
    EXPECT_NE(on_b.body.find(c.says), std::string::npos) << on_b.body;

    std::string wrong = link;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    std::string unknown = link;
    for (size_t i = 3; i < unknown.size(); ++i) unknown[i] = 'x';
    const test::HttpAnswer forged = test::Call(b, "GET", wrong);
    const test::HttpAnswer nobodys = test::Call(b, "GET", unknown);
    EXPECT_EQ(forged.status, nobodys.status);
    EXPECT_EQ(forged.Header("content-type"), nobodys.Header("content-type"));
    EXPECT_EQ(forged.body, nobodys.body);
    EXPECT_EQ(forged.body.find(c.title), std::string::npos);
  }
  std::printf("closed pages: %zu states shown by the other instance\n", std::size(cases));
}

}  // namespace
}  // namespace tamrix
