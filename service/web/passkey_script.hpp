#pragma once
// The passkey pages' script (service/web/passkey.js), built into the binary.

#include <string_view>

namespace tamrix::service {

/// The text of passkey.js, to serve as application/javascript.
std::string_view PasskeyScript();

}  // namespace tamrix::service
