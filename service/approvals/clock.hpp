#pragma once
// The service's one clock: steady time for lifetimes and holds, wall time for what people read
// (the page's expiry, the audit trail). Passed in, so tests can move time by hand.

#include <chrono>
#include <functional>

namespace tamrix::service {

/// One reading of both clocks.
struct Now {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;
};

/// Reads the clock.
using Clock = std::function<Now()>;

/// The real clock.
inline Now SystemNow() {
  return Now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

}  // namespace tamrix::service
