#pragma once
// The variable set: names and values, as delivered, in name order. Values are secrets, and a
// name can tell as much, so every byte the set stores is wiped when it is dropped.

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrix {

/// Zeroes a string's whole buffer (its capacity, not just its size) and empties it.
inline void WipeString(std::string& s) {
  if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
  s.clear();
}

/// An allocator that zeroes memory before it gives it back: a vector of strings keeps short
/// strings inline, so the blocks it leaves behind while growing hold names and values.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

/// Variables in one flat vector. Filled with Add, then put in name order once by Finish, where
/// a later entry for a name replaces an earlier one; lookups and iteration expect a finished set.
class VariableSet {
 public:
  using value_type = std::pair<std::string, std::string>;  ///< name, value
  using Entries = std::vector<value_type, WipingAllocator<value_type>>;
  using const_iterator = Entries::const_iterator;

  VariableSet() = default;
  /// A finished set of `entries`; for a name given twice the later value wins.
  VariableSet(std::initializer_list<value_type> entries) {
    for (const auto& [name, value] : entries) Add(name, value);
    Finish();
  }
  VariableSet(const VariableSet&) = default;
  VariableSet(VariableSet&& other) noexcept
      : entries_(std::move(other.entries_)), sorted_(std::exchange(other.sorted_, true)) {}
  // Through a copy, so that no string is assigned over and reallocated unwiped.
  VariableSet& operator=(const VariableSet& other) {
    if (this != &other) *this = VariableSet(other);
    return *this;
  }
  VariableSet& operator=(VariableSet&& other) noexcept {
    if (this != &other) {
      Wipe();
      entries_ = std::move(other.entries_);
      sorted_ = std::exchange(other.sorted_, true);
    }
    return *this;
  }
  ~VariableSet() { Wipe(); }

  /// Appends a variable and returns its value to fill in place.
  std::string& Add(std::string_view name) {
    if (sorted_ && !entries_.empty() && !(entries_.back().first < name)) sorted_ = false;
    entries_.emplace_back(std::string(name), std::string());
    return entries_.back().second;
  }
  void Add(std::string_view name, std::string_view value) { Add(name).assign(value); }

  /// Puts the entries in byte order of their names, keeping only the last one for each name.
  /// Cheap when they already are.
  void Finish() {
    if (sorted_) return;
    sorted_ = true;
    struct Key {
      std::uint64_t head;  // the name's first eight bytes, big-endian and zero-padded
      std::uint32_t index;
    };
    std::vector<Key> keys(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string& name = entries_[i].first;
      std::uint64_t head = 0;
      for (std::size_t k = 0; k < 8; ++k)
        head = head << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
      keys[i] = {head, static_cast<std::uint32_t>(i)};
    }
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      const int order = entries_[a.index].first.compare(entries_[b.index].first);
      return order != 0 ? order < 0 : a.index < b.index;
    });
    Entries sorted;
    sorted.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      value_type& entry = entries_[keys[k].index];
      if (k + 1 < keys.size() && entries_[keys[k + 1].index].first == entry.first) {
        WipeString(entry.first);
        WipeString(entry.second);
      } else {
        sorted.push_back(std::move(entry));
      }
    }
    entries_.swap(sorted);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  /// The entry for `name`, or end().
  const_iterator find(std::string_view name) const {
    auto it = std::lower_bound(begin(), end(), name,
                               [](const value_type& e, std::string_view n) { return e.first < n; });
    return it != end() && it->first == name ? it : end();
  }
  std::size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  /// The value of `name`; throws std::out_of_range when there is none.
  const std::string& at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("VariableSet::at");
    return it->second;
  }

  friend bool operator==(const VariableSet& a, const VariableSet& b) {
    return a.entries_ == b.entries_;
  }

  /// Zeroes every name and value, then empties the set.
  void Wipe() {
    for (auto& [name, value] : entries_) {
      WipeString(name);
      WipeString(value);
    }
    entries_.clear();
    sorted_ = true;
  }

 private:
  Entries entries_;
  bool sorted_ = true;  // entries_ is in strict name order
};

}  // namespace tamrix
