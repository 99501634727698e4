#pragma once
// Whether a caller wants a page or JSON, from its Accept header. Browsers navigating name
// text/html; the tamrix client and curl send */* and the passkey script application/json.

#include <string_view>

namespace tamrix::service {

/// True when `accept` names text/html (with a q above 0) and no JSON type that it would take:
/// application/json or a +json type with a q above 0. Wildcards count for neither.
bool WantsHtml(std::string_view accept);

}  // namespace tamrix::service
