#pragma once
// Refused calls as the audit counts them: within one window the first few of each client
// network are recorded one by one, and the rest only counted, so that a flood of bad calls
// from one place costs the audit a handful of rows and one summary, not a row each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamrix::service {

/// How refusals are counted.
struct RefusalLimits {
  std::chrono::seconds window{60};
  size_t rows_per_window = 10;  ///< of one network; the rest are counted
  size_t networks = 1024;       ///< tracked in one window; more share one count
};

/// The refusals of one network that were counted instead of recorded.
struct RefusalSummary {
  std::string network;  ///< "192.0.2.0/24", "2001:db8::/64"; "*" for the networks past the limit
  uint64_t count = 0;
  std::map<std::string, uint64_t> reasons;
  std::vector<std::string> addresses;  ///< the first few, in order of appearance
};

/// The counts of the current window.
class RefusalCounter {
 public:
  explicit RefusalCounter(RefusalLimits limits = {}) : limits_(limits) {}

  /// Counts a refusal from `address`; true when it is to be recorded as a row of its own.
  bool Admit(std::string_view address, std::string_view reason);
  /// True when no refusal was counted since the window began (none to summarise or track).
  bool empty() const { return networks_.empty(); }
  /// The refusals counted and not recorded, by network, and a fresh window.
  std::vector<RefusalSummary> EndWindow();

  const RefusalLimits& limits() const { return limits_; }

 private:
  struct Network {
    size_t rows = 0;
    RefusalSummary summary;
  };
  RefusalLimits limits_;
  std::unordered_map<std::string, Network> networks_;
};

}  // namespace tamrix::service
