#include "service/approvals/refusals.hpp"

#include <algorithm>

#include "service/net/address.hpp"

namespace tamrix::service {

namespace {

constexpr size_t kAddressesShown = 8;
const char* const kOtherNetworks = "*";

}  // namespace

bool RefusalCounter::Admit(std::string_view address, std::string_view reason) {
  const std::string network = net::NetworkKey(address);
  const bool tracked = networks_.count(network) || networks_.size() < limits_.networks;
  const std::string key = tracked ? network : std::string(kOtherNetworks);
  Network& n = networks_[key];
  if (n.rows < limits_.rows_per_window) {
    ++n.rows;
    return true;
  }
  RefusalSummary& s = n.summary;
  if (s.network.empty()) s.network = key;
  ++s.count;
  ++s.reasons[std::string(reason)];
  if (s.addresses.size() < kAddressesShown &&
      std::find(s.addresses.begin(), s.addresses.end(), address) == s.addresses.end())
    s.addresses.emplace_back(address);
  return false;
}

std::vector<RefusalSummary> RefusalCounter::EndWindow() {
  std::vector<RefusalSummary> out;
  for (auto& [key, n] : networks_)
    if (n.summary.count > 0) out.push_back(std::move(n.summary));
  networks_.clear();
  std::sort(out.begin(), out.end(),
            [](const RefusalSummary& a, const RefusalSummary& b) { return a.network < b.network; });
  return out;
}

}  // namespace tamrix::service
