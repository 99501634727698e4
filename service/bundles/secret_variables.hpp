#pragma once
// A bundle's variables in locked memory, and a .env file read into them (the grammar is
// format::ReadDotEnv's).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/crypto/sealedbox.hpp"
#include "internal/errors.hpp"

namespace tamrix::service {

struct DotEnv;

/// Variables whose names and values sit in one block of locked memory (kept out of swap and
/// core dumps where the system allows it) that is wiped when the set goes: how a bundle holds
/// its secrets for the life of the service. In byte order of the names, each name once.
class SecretVariables {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;  ///< name, value
  using const_iterator = std::vector<value_type>::const_iterator;

  SecretVariables() = default;
  /// A set of `entries`; for a name given twice the later value wins.
  SecretVariables(std::initializer_list<value_type> entries);
  /// A copy in a locked block of its own.
  SecretVariables(const SecretVariables& other);
  SecretVariables& operator=(const SecretVariables& other);
  // The block does not move with its owner, so the views stay valid.
  SecretVariables(SecretVariables&&) noexcept = default;
  SecretVariables& operator=(SecretVariables&&) noexcept = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  /// The entry for `name`, or end().
  const_iterator find(std::string_view name) const;
  std::size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  /// The value of `name`; throws std::out_of_range when there is none.
  std::string_view at(std::string_view name) const;

 private:
  friend Result<DotEnv> ParseDotEnv(std::string_view text);
  // Copies `entries` into a block of their own and puts them in order.
  template <typename Range>
  void assign(const Range& entries);
  // Sorts the entries by name, keeping the last one for each name.
  void finish();

  crypto::SecretBytes text_;         // every name and value, back to back
  std::vector<value_type> entries_;  // views into text_
};

/// The variables of one .env file.
struct DotEnv {
  std::vector<std::string> names;  ///< each name once, in order of first appearance
  SecretVariables values;          ///< name to value; a later line wins
};

/// Parses .env text with format::ReadDotEnv. The values are written straight into the set's
/// locked block, with no copy on the way. Errors name the 1-based line and never quote a value.
Result<DotEnv> ParseDotEnv(std::string_view text);

}  // namespace tamrix::service
