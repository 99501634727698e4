#pragma once
// /healthz and /readyz. Health answers while the loop turns. Readiness needs a store that
// answers, an audit that can be written and a bundle to serve; the store is asked on a thread
// of its own, never on the loop, and its answer is kept for a while so that probes cost one
// small query every few seconds however often they come.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/clock.hpp"
#include "service/http/server.hpp"

namespace tamrix::service {

/// What readiness reads. Each may be empty: that part then counts as ready.
struct ReadinessSources {
  /// Asks the store something small; an error when it does not answer. Runs on the health
  /// check's own thread.
  std::function<Error()> store;
  /// False while the audit cannot be written. Loop thread, at once.
  std::function<bool()> audit_writable;
  /// How many bundles are loaded. Loop thread, at once.
  std::function<size_t()> bundles;
  /// Receives the store's error text when it changes, since the public answer names only
  /// its kind. Loop thread; empty: none.
  std::function<void(std::string_view)> log;
};

/// The loop Health answers on: its timers, and Post, by which the store's answer comes back.
struct HealthLoop {
  std::function<http::TimerId(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void(http::TimerId)> cancel;
  std::function<void(std::function<void()>)> post;  ///< any thread
};

/// The store's answer is reused this long.
inline constexpr std::chrono::seconds kReadinessFresh{2};
/// A store that has not answered in this time is not ready.
inline constexpr std::chrono::seconds kStoreAnswerTime{5};

/// The health and readiness routes.
class Health {
 public:
  Health(ReadinessSources sources, HealthLoop loop, Clock clock = SystemNow);
  /// Waits for a store question under way.
  ~Health();
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  /// Answers GET and HEAD /healthz and /readyz (405 for other methods) and returns true;
  /// false for any other path. Loop thread.
  bool Handle(const http::Request& request, http::Reply& reply);
  /// Answers readiness probes waiting for the store 503; later ones are answered at once.
  void Stop();
  /// False once the store's last answer was an error or none in time. Loop thread.
  bool store_available() const { return store_error_.empty(); }

 private:
  void Ready(http::Reply& reply);
  void Answer(http::Reply& reply) const;
  void StartProbe();
  void Settle(std::string store_error);
  void Work();

  ReadinessSources sources_;
  HealthLoop loop_;
  Clock clock_;
  bool stopping_ = false;
  // The store's last answer: empty when it answered, else why not.
  bool checked_ = false;
  std::chrono::steady_clock::time_point checked_at_;
  std::string store_error_;
  bool probing_ = false;
  http::TimerId timer_ = 0;
  std::vector<http::Reply> waiting_;
  // Shared with what the worker posts, so that nothing lands after Health is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The worker: one question at a time.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false, quit_ = false;
  std::thread worker_;
};

}  // namespace tamrix::service
