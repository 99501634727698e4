// The client and the service in one process: the real get flow against the real service on
// 127.0.0.1, decided through the approval page's form as a browser would post it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "cmd/tamrix/get.hpp"
#include "service/bundles/bundle.hpp"
#include "service/web/service.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

using namespace std::chrono_literals;

// A stream another thread can wait on.
class SharedStream final : public Stream {
 public:
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += data;
    cv_.notify_all();
  }
  // The first match of `re`, waiting for it up to `timeout`; empty when it never came.
  std::string WaitFor(const std::regex& re, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::smatch m;
    cv_.wait_for(lock, timeout, [&] { return std::regex_search(text_, m, re); });
    return m.empty() ? "" : m[1].str();
  }
  std::string str() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

struct Contract {
  explicit Contract(int64_t interval, int64_t expires) {
    service::Options opt;
    opt.host = "127.0.0.1";
    opt.port = 0;
    opt.interval = interval;
    opt.expires = expires;
    Result<std::vector<service::Bundle>> bundles = service::LoadBundles(
        {dir.Write("team.env", "DB_URL=postgres://u:pw-9a1c@db/app\nexport NOTE=\"a\\tb c\"\n")});
    if (!bundles) throw std::runtime_error(bundles.error().message());
    svc = std::make_unique<service::Service>(std::move(bundles.value()), opt);
    Result<int> p = svc->Listen();
    if (!p) throw std::runtime_error(p.error().message());
    port = *p;
    loop = std::thread([this] { svc->Run(); });
  }
  ~Contract() {
    svc->Stop();
    loop.join();
    if (flow.joinable()) flow.join();
  }

  // Starts `tamrix get` on a thread; the prompt goes to `prompt`.
  void Start(std::string base) {
    flags = GetFlags{std::move(base), "", {}, "sh", ""};
    flow = std::thread([this] {
      GetWorld world{out, err, [](int64_t) {}, 20s};
      world.prompt = &prompt;
      result = runGetWith(flags, world);
    });
  }
  Error Finish() {
    flow.join();
    return result;
  }

  // Opens the printed link and posts the decision with the page's token and cookie.
  int Decide(const std::string& decision) {
    const std::string link = prompt.WaitFor(std::regex(R"((http://\S+))"), 30s);
    if (link.empty()) return -1;
    const std::string target = link.substr(link.find('/', 7));  // after http://host:port
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto page = c.Get(target);
    if (!page || page->status != 200) return page ? page->status : -2;
    std::smatch m;
    if (!std::regex_search(page->body, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")))
      return -3;
    const std::string cookie = page->get_header_value("Set-Cookie");
    httplib::Params form{{"csrf", m[1].str()}, {"decision", decision}};
    auto res = c.Post(target, {{"Cookie", cookie.substr(0, cookie.find(';'))}}, form);
    return res ? res->status : -4;
  }

  test::TempDir dir;
  std::unique_ptr<service::Service> svc;
  int port = 0;
  std::thread loop, flow;
  GetFlags flags;
  StringStream out, err;
  SharedStream prompt;
  Error result;
};

class ContractTest : public ::testing::Test {};

TEST_F(ContractTest, ApprovedOnThePageTheFlowPrintsTheVariables) {
  for (const std::string tail : {"", "/"}) {  // a base URL with a trailing slash works alike
    SCOPED_TRACE("base URL ending in \"" + tail + "\"");
    Contract c(/*interval=*/5, /*expires=*/60);
    c.Start("http://127.0.0.1:" + std::to_string(c.port) + tail);
    EXPECT_EQ(c.Decide("approve"), 200);
    Error e = c.Finish();
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(c.out.str(), "export DB_URL=postgres://u:pw-9a1c@db/app\nexport NOTE='a\tb c'\n");
    EXPECT_EQ(c.err.str(), "✓ Approved! Received 2 variable(s)\n\n");
  }
}

TEST_F(ContractTest, DeniedOnThePageTheFlowStopsAtItsNextWait) {
  // An interval long enough that only a held wait answered at once ends the flow in time.
  Contract c(/*interval=*/30, /*expires=*/300);
  c.Start("http://127.0.0.1:" + std::to_string(c.port));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Decide("deny"), 200);
  Error e = c.Finish();
  EXPECT_EQ(e.message(), "wait for approval: request expired or not found");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_EQ(c.out.str(), "");
}

TEST_F(ContractTest, NeverDecidedTheFlowEndsWhenTheRequestExpires) {
  Contract c(/*interval=*/1, /*expires=*/2);
  c.Start("http://127.0.0.1:" + std::to_string(c.port));
  Error e = c.Finish();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("expired"), std::string::npos) << e.message();
  EXPECT_EQ(c.out.str(), "");
}

}  // namespace
}  // namespace tamrix
