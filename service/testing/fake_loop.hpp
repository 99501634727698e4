#pragma once
// A clock and a timer queue that move only when told, for driving the approvals layer and the
// routes in-process. No test framework in here, so that the fuzz targets share it with the tests.

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "service/approvals/approvals.hpp"
#include "service/approvals/clock.hpp"

namespace tamrix::service::test {

/// A clock and a timer queue under the caller's control.
class FakeLoop {
 public:
  /// The clock: reads the loop's time.
  Clock clock() {
    return [this] { return now_; };
  }
  /// Timers that fire as Advance passes their time.
  Timers timers() {
    return Timers{[this](std::chrono::milliseconds delay, std::function<void()> fn) {
                    const TimerId id = ++next_;
                    queue_.emplace(std::make_pair(now_.steady + delay, id), std::move(fn));
                    return id;
                  },
                  [this](TimerId id) {
                    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                      if (it->first.second == id) {
                        queue_.erase(it);
                        return;
                      }
                    }
                  },
                  // No post: the audit sinks driven this way answer on the calling thread.
                  nullptr};
  }
  /// Moves time forward, firing each timer that falls due on the way, at its time.
  void Advance(std::chrono::milliseconds d) {
    const auto target = now_.steady + d;
    while (!queue_.empty() && queue_.begin()->first.first <= target) {
      auto it = queue_.begin();
      const auto due = it->first.first;
      std::function<void()> fn = std::move(it->second);
      queue_.erase(it);
      now_.wall += due - now_.steady;
      now_.steady = due;
      fn();
    }
    now_.wall += target - now_.steady;
    now_.steady = target;
  }
  /// Timers set and not yet fired or cancelled.
  size_t pending_timers() const { return queue_.size(); }

 private:
  Now now_{std::chrono::steady_clock::time_point(std::chrono::seconds(1000)),
           std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> queue_;
  TimerId next_ = 0;
};

}  // namespace tamrix::service::test
