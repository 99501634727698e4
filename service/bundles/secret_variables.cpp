#include "service/bundles/secret_variables.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "internal/format/dotenv_reader.hpp"

namespace tamrix::service {

SecretVariables::SecretVariables(std::initializer_list<value_type> entries) { assign(entries); }

SecretVariables::SecretVariables(const SecretVariables& other) { assign(other.entries_); }

SecretVariables& SecretVariables::operator=(const SecretVariables& other) {
  if (this != &other) *this = SecretVariables(other);
  return *this;
}

template <typename Range>
void SecretVariables::assign(const Range& entries) {
  size_t bytes = 0;
  for (const auto& [name, value] : entries) bytes += name.size() + value.size();
  text_ = crypto::SecretBytes(bytes);
  entries_.clear();
  entries_.reserve(entries.size());
  char* at = reinterpret_cast<char*>(text_.data());
  auto copy = [&at](std::string_view s) {
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    at += s.size();
    return std::string_view(at - s.size(), s.size());
  };
  for (const auto& [name, value] : entries) {
    const std::string_view n = copy(name);
    entries_.emplace_back(n, copy(value));
  }
  finish();
}

void SecretVariables::finish() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    entries_[kept++] = entries_[i];  // the last entry of its name
  }
  entries_.resize(kept);
}

SecretVariables::const_iterator SecretVariables::find(std::string_view name) const {
  auto it = std::lower_bound(begin(), end(), name,
                             [](const value_type& e, std::string_view n) { return e.first < n; });
  return it != end() && it->first == name ? it : end();
}

std::string_view SecretVariables::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("SecretVariables::at");
  return it->second;
}

Result<DotEnv> ParseDotEnv(std::string_view text) {
  try {
    DotEnv env;
    env.values.text_ = crypto::SecretBytes(text.size());
    std::unordered_set<std::string_view> seen;
    // On an error the block goes with `env`, and is wiped as it goes.
    Error err = format::ReadDotEnv(
        text, {reinterpret_cast<char*>(env.values.text_.data()), env.values.text_.size()},
        [&](std::string_view name, std::string_view value) {
          if (seen.insert(name).second) env.names.emplace_back(name);
          env.values.entries_.emplace_back(name, value);
        });
    if (err) return err;
    env.values.finish();  // a later line wins
    return env;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace tamrix::service
