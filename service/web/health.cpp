/*
 * Serves /healthz and /readyz on the loop thread. Health always answers 200. Readiness combines
 * the stopping flag, the audit and bundle callbacks, and a cached result of asking the store. The
 * store is asked on a worker thread, started only when a store source is given. StartProbe arms a
 * time-out and wakes the worker, which runs the store call and posts the outcome back to the loop.
 * Settle records either outcome, logs changes and answers every reply parked while the question
 * was open. Stop answers those parked replies at once with 503.
 */
#include "service/web/health.hpp"

#include <pthread.h>

namespace tamrix::service {

namespace {

http::Response Text(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

Health::Health(ReadinessSources sources, HealthLoop loop, Clock clock)
    : sources_(std::move(sources)), loop_(std::move(loop)), clock_(std::move(clock)) {
  // Without a store there is no worker: readiness never waits, and the destructor skips the join.
  if (sources_.store) worker_ = std::thread([this] { Work(); });
}

Health::~Health() {
  *alive_ = false;
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

bool Health::Handle(const http::Request& request, http::Reply& reply) {
  const bool health = request.path == "/healthz", ready = request.path == "/readyz";
  if (!health && !ready) return false;
  if (request.method != "GET" && request.method != "HEAD") {
    http::Response r = Text(405, "method not allowed\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    reply.Send(std::move(r));
    return true;
  }
  if (health)
    reply.Send(Text(200, "ok\n"));
  else
    Ready(reply);
  return true;
}

void Health::Ready(http::Reply& reply) {
  // The cached result is stale when none exists or it is at least kReadinessFresh old. Checked at
  // 10 s, a probe at 11 s reuses it; one at 12 s asks again.
  const bool stale = !checked_ || clock_().steady - checked_at_ >= kReadinessFresh;
  if (sources_.store && stale && !stopping_) {
    // probing_ stays true until the worker's answer comes back, so a hanging store is never asked
    // twice. Once the time-out has cleared timer_, later probes are answered at once from the last
    // result.
    if (!probing_) StartProbe();
    if (timer_) {
      waiting_.push_back(reply);
      return;
    }
    // Else the question under way has outlasted its time: the last answer (none) stands.
  }
  Answer(reply);
}

void Health::Answer(http::Reply& reply) const {
  std::string why;
  auto add = [&why](const std::string& reason) { why += (why.empty() ? "" : "; ") + reason; };
  if (stopping_) add("the service is stopping");
  // The error's text (a path, a host, a database's message) is for the log, not for anyone
  // who asks the public listener.
  if (sources_.store && !store_error_.empty()) add("store unavailable");
  if (sources_.audit_writable && !sources_.audit_writable()) add("the audit cannot be written");
  if (sources_.bundles && sources_.bundles() == 0) add("no bundle is loaded");
  reply.Send(why.empty() ? Text(200, "ready\n") : Text(503, "not ready: " + why + "\n"));
}

void Health::StartProbe() {
  probing_ = true;
  // On time-out the timer id is cleared and the result becomes an error, but probing_ stays set
  // until the store really answers.
  timer_ = loop_.after(kStoreAnswerTime, [this] {
    timer_ = 0;
    Settle("the store did not answer within " + std::to_string(kStoreAnswerTime.count()) + " s");
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_ = true;
  }
  wake_.notify_one();
}

void Health::Settle(std::string store_error) {
  checked_ = true;
  checked_at_ = clock_().steady;
  // Logs only when the error text changes, so a store that keeps failing the same way is logged
  // once.
  if (store_error != store_error_ && sources_.log)
    sources_.log(store_error.empty() ? "readiness: the store answers again"
                                     : "warning: readiness: " + store_error);
  store_error_ = std::move(store_error);
  std::vector<http::Reply> waiting;
  // Swapped out first, so Answer runs over a private list and waiting_ is empty afterwards.
  waiting.swap(waiting_);
  for (http::Reply& r : waiting) Answer(r);
}

void Health::Stop() {
  stopping_ = true;
  if (timer_) loop_.cancel(timer_);
  timer_ = 0;
  std::vector<http::Reply> waiting;
  waiting.swap(waiting_);
  for (http::Reply& r : waiting) Answer(r);
}

void Health::Work() {
  pthread_setname_np(pthread_self(), "readiness");  // as /proc and a profile show it
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // quit_ is checked before asked_, so a pending question is dropped on shutdown.
    wake_.wait(lock, [this] { return asked_ || quit_; });
    if (quit_) return;
    asked_ = false;
    // The mutex is released during the store call so StartProbe and the destructor can take it.
    // The destructor's join still waits for the call to return.
    lock.unlock();
    Error e = sources_.store();
    std::string why = e ? Error::Wrap("the store does not answer", e).message() : std::string();
    // The posted closure holds its own copy of alive_, so it can check whether Health still exists
    // before touching it.
    loop_.post([this, alive = alive_, why = std::move(why)]() mutable {
      if (!*alive) return;
      probing_ = false;
      // A late answer after the time-out still brings the store back.
      if (timer_) loop_.cancel(timer_);
      timer_ = 0;
      Settle(std::move(why));
    });
    lock.lock();
  }
}

}  // namespace tamrix::service
