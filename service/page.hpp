#pragma once
// The HTML pages a person sees: the approval page and the short pages that follow it. Inline
// CSS only, no script, every value escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::service {

/// What the approval page shows. Never a value.
struct ApprovalView {
  std::string request_id;
  std::string secret;  ///< carried in a hidden field so the POST proves it too
  std::string csrf;    ///< the per-request form token
  std::string bundle_name;
  std::string bundle_id;
  std::vector<std::string> names;
  std::string format;
  std::string fingerprint;     ///< of the client's public key, in hex groups
  std::string requested_from;  ///< the client's address
  std::string expires_at;      ///< wall-clock time, e.g. "14:05:09 UTC"
  int64_t expires_in = 0;      ///< seconds left
};

/// How a message page is marked.
enum class Tone { kSuccess, kDenied, kProblem };

/// Text made safe for HTML content and attribute values.
std::string EscapeHtml(std::string_view text);

/// The page with the request's details and its Approve and Deny forms.
std::string RenderApprovalPage(const ApprovalView& view);

/// A page with a heading and one paragraph.
std::string RenderMessagePage(std::string_view title, std::string_view message, Tone tone);

}  // namespace tamrix::service
