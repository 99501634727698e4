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

  // Starts instance `n` on the database; its port, 0 when it did not start.
  int StartInstance(int n) {
    const std::string room = "1000";
    const std::string name = "instance" + std::to_string(n);
    auto instance = std::make_unique<test::ServiceProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--database", uri_, "--interval", "2",
                                 "--trusted-proxy", "127.0.0.1", "--max-open-per-client", room,
                                 "--max-open-per-network", room, "--max-connections-per-address",
                                 room, "--max-connections-per-network", room, bundle_.string()},
        dir_.path() / name, test::ProcessOptions{{{"PGPASSFILE", server_->passfile().string()}}});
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

  // The audit rows of `event` in the database.
  int AuditCount(const std::string& event) {
    test::RunOptions o;
    o.env["PGPASSFILE"] = server_->passfile().string();
    test::RunResult r = test::Run(
        {test::ServiceBinary().string(), "audit", "--json", "--database", uri_, "--event", event},
        o);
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

}  // namespace
}  // namespace tamrix
