#pragma once
// Base64url without padding (RFC 4648, section 5): passkey ids and challenges, the service's
// tokens, the passkey ids the audit and the admin commands show.

#include <string>
#include <string_view>

#include "internal/errors.hpp"

namespace tamrix::crypto {

/// `bytes` in base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);

/// base64url without padding, strictly: no padding, no stray characters, no loose bits.
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tamrix::crypto
