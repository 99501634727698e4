#pragma once
// The variable set: names and values, as delivered, in name order. Values are secrets, and a
// name can tell as much, so every byte the set stores is wiped when it is dropped.

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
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

/// Variables as views into blocks of text the set owns: one flat array of entries and, once
/// finished, one block with the names and values in order, so that a walk over a large set
/// reads memory front to back. Filled with Add, then put in name order once by Finish, where a
/// later entry for a name replaces an earlier one; lookups and iteration want a finished set.
class VariableSet {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;  ///< name, value
  using const_iterator = std::vector<value_type>::const_iterator;

  VariableSet() = default;
  /// A finished set of `entries`; for a name given twice the later value wins.
  VariableSet(std::initializer_list<value_type> entries) {
    for (const auto& [name, value] : entries) Add(name, value);
    Finish();
  }
  VariableSet(const VariableSet& other) { copyFrom(other); }
  VariableSet(VariableSet&& other) noexcept { swap(other); }
  VariableSet& operator=(const VariableSet& other) {
    if (this != &other) {
      Wipe();
      copyFrom(other);
    }
    return *this;
  }
  VariableSet& operator=(VariableSet&& other) noexcept {
    if (this != &other) {
      Wipe();
      swap(other);
    }
    return *this;
  }
  ~VariableSet() { Wipe(); }

  /// Appends a variable whose value is `value_size` bytes, and returns where to write them.
  char* Add(std::string_view name, std::size_t value_size) {
    if (sorted_ && !entries_.empty() && !(entries_.back().first < name)) sorted_ = false;
    char* at = allocate(name.size() + value_size);
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    entries_.emplace_back(std::string_view(at, name.size()),
                          std::string_view(at + name.size(), value_size));
    return at + name.size();
  }
  void Add(std::string_view name, std::string_view value) {
    char* at = Add(name, value.size());
    if (!value.empty()) std::memcpy(at, value.data(), value.size());
  }

  /// Puts the entries in byte order of their names, keeping only the last one for each name,
  /// with their text in that order in one block. Cheap when they came in order.
  void Finish() {
    if (sorted_) return;
    sorted_ = true;
    struct Key {
      std::uint64_t head;  // the name's first eight bytes, big-endian and zero-padded
      std::size_t index;
    };
    std::vector<Key> keys(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string_view name = entries_[i].first;
      std::uint64_t head = 0;
      for (std::size_t k = 0; k < 8; ++k)
        head = head << 8 | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
      keys[i] = {head, i};
    }
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      const int order = entries_[a.index].first.compare(entries_[b.index].first);
      return order != 0 ? order < 0 : a.index < b.index;
    });
    std::size_t kept = 0, bytes = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k + 1 < keys.size() &&
          entries_[keys[k + 1].index].first == entries_[keys[k].index].first) {
        continue;  // a later entry for the same name follows
      }
      keys[kept++] = keys[k];
      bytes += entries_[keys[k].index].first.size() + entries_[keys[k].index].second.size();
    }
    VariableSet sorted;
    sorted.entries_.reserve(kept);
    sorted.reserveBytes(bytes);
    for (std::size_t k = 0; k < kept; ++k) {
      const auto& [name, value] = entries_[keys[k].index];
      sorted.Add(name, value);
    }
    swap(sorted);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// Room for `n` entries.
  void reserve(std::size_t n) { entries_.reserve(n); }
  /// Room for `n` bytes of names and values in one block, beside what is used already.
  void reserveBytes(std::size_t n) {
    if (n > 0 && (blocks_.empty() || blocks_.back().size - blocks_.back().used < n)) newBlock(n);
  }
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
  std::string_view at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("VariableSet::at");
    return it->second;
  }

  friend bool operator==(const VariableSet& a, const VariableSet& b) {
    return a.entries_ == b.entries_;
  }

  /// Zeroes every name and value, then empties the set.
  void Wipe() noexcept {
    for (Block& b : blocks_) {
      explicit_bzero(b.data, b.size);
      delete[] b.data;
    }
    blocks_.clear();
    entries_.clear();
    sorted_ = true;
  }

 private:
  // Blocks never move, so the views into them stay valid as the set grows.
  struct Block {
    char* data;
    std::size_t size;
    std::size_t used;
  };
  static constexpr std::size_t kBlockSize = 64 * 1024;

  void newBlock(std::size_t n) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back({new char[n], n, 0});
  }
  char* allocate(std::size_t n) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
      newBlock(std::max(n, kBlockSize));
    }
    Block& b = blocks_.back();
    char* at = b.data + b.used;
    b.used += n;
    return at;
  }
  void copyFrom(const VariableSet& other) {
    std::size_t bytes = 0;
    for (const auto& [name, value] : other) bytes += name.size() + value.size();
    entries_.reserve(other.size());
    reserveBytes(bytes);
    for (const auto& [name, value] : other) Add(name, value);
  }
  void swap(VariableSet& other) noexcept {
    entries_.swap(other.entries_);
    blocks_.swap(other.blocks_);
    std::swap(sorted_, other.sorted_);
  }

  std::vector<value_type> entries_;
  std::vector<Block> blocks_;
  bool sorted_ = true;  // entries_ is in strict name order
};

}  // namespace tamrix
