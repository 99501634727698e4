#include "service/web/health.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "service/testing/fake_loop.hpp"

namespace tamrix::service {
namespace {

using std::chrono::seconds;

// A store whose answer the test holds back until it lets go, and what the health check posted
// back to the loop, run when the test says so on its own thread.
class Harness {
 public:
  Harness() {
    ReadinessSources s;
    s.store = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++questions_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      return answer_;
    };
    s.audit_writable = [this] { return writable; };
    s.bundles = [this] { return bundles; };
    s.log = [this](std::string_view line) { logged_.emplace_back(line); };
    Timers t = loop_.timers();
    health_ = std::make_unique<Health>(std::move(s),
                                       HealthLoop{t.after, t.cancel,
                                                  [this](std::function<void()> fn) {
                                                    std::lock_guard<std::mutex> lock(mutex_);
                                                    posted_.push_back(std::move(fn));
                                                    changed_.notify_all();
                                                  }},
                                       loop_.clock());
  }
  ~Harness() {
    Release(Error());
    health_.reset();
  }

  /// Asks /readyz; the answers so far are in answers().
  void Ask(const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.path = "/readyz";
    http::Reply reply([this](http::Response res) { answers_.push_back(std::move(res)); });
    EXPECT_TRUE(health_->Handle(r, reply));
  }
  /// Lets the store answer `answer`, now and from now on.
  void Release(Error answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    answer_ = std::move(answer);
    changed_.notify_all();
  }
  /// Waits (ten seconds at most) for the health check's post and runs it; false if none came.
  bool RunPosted() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, seconds(10), [this] { return !posted_.empty(); })) return false;
    std::function<void()> fn = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    fn();
    return true;
  }
  /// Waits (ten seconds at most) until the store was asked `n` times in all.
  bool AskedTimes(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return questions_ >= n; }) && questions_ == n;
  }
  std::vector<http::Response>& answers() { return answers_; }
  /// What the health check logged.
  const std::vector<std::string>& logged() const { return logged_; }
  test::FakeLoop& loop() { return loop_; }
  Health& health() { return *health_; }

  bool writable = true;
  size_t bundles = 1;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int questions_ = 0;
  bool open_ = false;
  Error answer_;
  std::deque<std::function<void()>> posted_;
  test::FakeLoop loop_;
  std::vector<http::Response> answers_;
  std::vector<std::string> logged_;
  std::unique_ptr<Health> health_;
};

TEST(Readiness, TheStoreIsAskedOffTheLoopAndItsAnswerKeptForAWhile) {
  Harness h;
  h.Ask();
  EXPECT_TRUE(h.answers().empty());  // waits for the store, which has not answered
  ASSERT_TRUE(h.AskedTimes(1));
  h.Release(Error());
  ASSERT_TRUE(h.RunPosted());
  ASSERT_EQ(h.answers().size(), 1u);
  EXPECT_EQ(h.answers()[0].status, 200);
  EXPECT_EQ(h.answers()[0].body, "ready\n");

  h.loop().Advance(seconds(1));
  h.Ask("HEAD");  // fresh: answered at once, the store not asked again
  ASSERT_EQ(h.answers().size(), 2u);
  EXPECT_EQ(h.answers()[1].status, 200);
  EXPECT_TRUE(h.AskedTimes(1));

  h.loop().Advance(kReadinessFresh);
  h.Ask();
  ASSERT_TRUE(h.AskedTimes(2));
  ASSERT_TRUE(h.RunPosted());
  EXPECT_EQ(h.answers().size(), 3u);
}

TEST(Readiness, AStoreThatHangsOrFailsIsNotReadyAndComesBack) {
  Harness h;
  h.Ask();
  h.Ask();
  ASSERT_TRUE(h.AskedTimes(1));  // one question for both
  h.loop().Advance(kStoreAnswerTime);
  ASSERT_EQ(h.answers().size(), 2u);
  for (const http::Response& a : h.answers()) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "not ready: store unavailable\n");
  }
  h.loop().Advance(kReadinessFresh);
  h.Ask();  // still hanging: answered at once, no second question piled on the first
  ASSERT_EQ(h.answers().size(), 3u);
  EXPECT_EQ(h.answers()[2].status, 503);
  EXPECT_TRUE(h.AskedTimes(1));

  h.Release(Error("disk I/O error"));
  ASSERT_TRUE(h.RunPosted());  // the late answer
  h.Ask();
  ASSERT_EQ(h.answers().size(), 4u);
  EXPECT_EQ(h.answers()[3].body, "not ready: store unavailable\n");
  EXPECT_EQ(h.logged(), std::vector<std::string>(
                            {"warning: readiness: the store did not answer within 5 s",
                             "warning: readiness: the store does not answer: disk I/O error"}));

  h.Release(Error());
  h.loop().Advance(kReadinessFresh);
  h.Ask();
  ASSERT_TRUE(h.RunPosted());
  ASSERT_EQ(h.answers().size(), 5u);
  EXPECT_EQ(h.answers()[4].status, 200);
  EXPECT_EQ(h.logged().back(), "readiness: the store answers again");
}

TEST(Readiness, EveryReasonIsNamedAndStoppingAnswersTheWaiting) {
  Harness h;
  h.Release(Error());
  h.writable = false;
  h.bundles = 0;
  h.Ask();
  ASSERT_TRUE(h.RunPosted());
  ASSERT_EQ(h.answers().size(), 1u);
  EXPECT_EQ(h.answers()[0].status, 503);
  EXPECT_EQ(h.answers()[0].body, "not ready: the audit cannot be written; no bundle is loaded\n");

  Harness stopping;
  stopping.Ask();
  ASSERT_TRUE(stopping.AskedTimes(1));
  stopping.health().Stop();
  ASSERT_EQ(stopping.answers().size(), 1u);
  EXPECT_EQ(stopping.answers()[0].body, "not ready: the service is stopping\n");
}

TEST(Health, AnswersItsTwoPathsOnlyAndOnlyToGetAndHead) {
  Harness h;
  h.Release(Error());
  struct Case {
    std::string method, path;
    bool handled;
    int status;
  } cases[] = {
      {"GET", "/healthz", true, 200},  {"HEAD", "/healthz", true, 200},
      {"POST", "/healthz", true, 405}, {"DELETE", "/readyz", true, 405},
      {"GET", "/healthz/", false, 0},  {"GET", "/", false, 0},
      {"GET", "/HEALTHZ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    std::optional<http::Response> got;
    http::Reply reply([&](http::Response res) { got = std::move(res); });
    EXPECT_EQ(h.health().Handle(r, reply), c.handled);
    EXPECT_EQ(got ? got->status : 0, c.status);
  }
}

}  // namespace
}  // namespace tamrix::service
