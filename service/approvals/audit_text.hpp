#pragma once
// Text from outside made inert and small before it reaches a log line, the audit trail or a
// terminal: control characters (C0, DEL, C1) and the bidi embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) become \uXXXX escapes, and bytes that are not UTF-8 become
// U+FFFD. Everything else passes as it is, so names in any script stay readable.

#include <cstddef>
#include <string>
#include <string_view>

#include "service/approvals/audit.hpp"

namespace tamrix::service {

/// The longest an audit field holds, in bytes; a longer one is cut and marked.
inline constexpr size_t kAuditFieldBytes = 256;

/// `text` with controls and bidi characters escaped and invalid UTF-8 replaced. Applied to
/// JSON text that an encoder wrote, it leaves valid JSON that decodes to the same values: the
/// characters it escapes can only stand inside strings there, where \uXXXX is their escape.
std::string InertText(std::string_view text);

/// Like InertText, but at most `max` bytes: a longer result is cut on a character boundary
/// (never inside an escape) and ends in "…". `*cut` (when given) tells whether it was.
std::string InertText(std::string_view text, size_t max, bool* cut);

/// Makes every text of `event` inert and cuts each to kAuditFieldBytes. A cut field is named
/// in detail["cut"] with its length before the cut ({"what": 65553}; nested members by path,
/// "names.3").
void BoundEvent(AuditEvent& event);

}  // namespace tamrix::service
