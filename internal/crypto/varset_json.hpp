#pragma once
// The strict decoder of the delivered JSON: an object of string-or-null members, or null.

#include <string_view>

#include "internal/errors.hpp"
#include "internal/varset.hpp"

namespace tamrix::crypto {

/// Decodes `text` into `target` in one pass, writing each value straight into its place in
/// the set: no other copy of a value is made. Invalid UTF-8 and unpaired surrogate escapes in
/// strings become U+FFFD. Messages say what is wrong and where, never quoting the text; a
/// syntax error anywhere is reported before a member value of the wrong type.
/// On failure `target` holds an unspecified part of the members.
[[nodiscard]] Error DecodeVariableSetJSON(std::string_view text, VariableSet& target);

}  // namespace tamrix::crypto
