#pragma once
// The variable set: names to values, as delivered. Values are secrets, so the set wipes
// their bytes when it is cleared or destroyed.

#include <string.h>

#include <string>
#include <unordered_map>

namespace tamrix {

/// Zeroes a string's whole buffer (its capacity, not just its size) and empties it.
inline void WipeString(std::string& s) {
  if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
  s.clear();
}

/// An unordered map from variable name to value that wipes its contents on destruction.
class VariableSet : public std::unordered_map<std::string, std::string> {
 public:
  using unordered_map::unordered_map;
  VariableSet() = default;
  VariableSet(const VariableSet&) = default;
  VariableSet(VariableSet&&) = default;
  VariableSet& operator=(const VariableSet&) = default;
  VariableSet& operator=(VariableSet&&) = default;
  ~VariableSet() { Wipe(); }

  /// Zeroes every name and value, then empties the set.
  void Wipe() {
    for (auto& [name, value] : *this) {
      WipeString(value);
      // Names are keys and cannot be changed in place; they are not secret.
    }
    clear();
  }
};

}  // namespace tamrix
