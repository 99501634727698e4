#pragma once
// The delivered JSON: the service's encoder of a variable set, and the client's strict decoder
// (an object of string-or-null members, or null).

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors.hpp"
#include "internal/varset.hpp"

namespace tamrix::crypto {

/// One member of the object that is sealed: a variable's name and its value.
using Member = std::pair<std::string_view, std::string_view>;

/// The JSON object of `members` in their order, every value a string. Quotes, backslashes and
/// control characters are escaped; other bytes, UTF-8 or not, pass unchanged (the decoder
/// makes what is not UTF-8 U+FFFD). The string is sized once, so no copy of a value is left in
/// freed memory; the caller wipes it when done.
std::string EncodeVariableSetJSON(std::span<const Member> members);

/// Decodes `text` into `target` in one pass, writing each value straight into its place in
/// the set: no other copy of a value is made. Invalid UTF-8 and unpaired surrogate escapes in
/// strings become U+FFFD. Messages say what is wrong and where, never quoting the text; a
/// syntax error anywhere is reported before a member value of the wrong type.
/// On failure `target` holds an unspecified part of the members.
[[nodiscard]] Error DecodeVariableSetJSON(std::string_view text, VariableSet& target);

}  // namespace tamrix::crypto
