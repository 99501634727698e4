#pragma once
// The HTML pages a person sees: the approval page, the enrollment page and the short pages
// that follow them. Inline CSS only; the passkey pages load one script from the service
// itself (/static/passkey.js), never an inline one; every value escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::service {

/// What the approval page shows. Never a value.
struct ApprovalView {
  std::string link;         ///< the link's token: the forms post back to the link itself
  std::string csrf;         ///< the per-request form token
  std::string bundle_name;  ///< shown by its name only: the id means nothing to a person
  std::vector<std::string> names;
  std::string format;             ///< the rendering the terminal will use: sh, fish or .env
  std::string fingerprint;        ///< of the client's public key, in hex groups
  std::string requested_by;       ///< the create call's User-Agent, made inert; may be empty
  std::string requested_from;     ///< the client's address
  std::string expires_at;         ///< wall-clock time, e.g. "14:05:09 UTC"
  int64_t expires_in = 0;         ///< seconds left
  bool cannot_record = false;     ///< the audit cannot be written now: approving will fail
  bool terminal_waiting = true;   ///< the terminal that asked is still there
  int64_t terminal_gone_for = 0;  ///< when it is not: seconds since its last call
};

/// How a message page is marked.
enum class Tone { kSuccess, kDenied, kProblem };

/// A page with a heading and one paragraph.
std::string RenderMessagePage(std::string_view title, std::string_view message, Tone tone);

/// What the enrollment page shows: one approver's one-time link to create a passkey.
struct EnrollView {
  std::string token;  ///< the link's token, as in /enroll/TOKEN
  std::string csrf;   ///< the page's form token, also set as a SameSite=Strict cookie
  std::string approver;
  std::vector<std::string> bundles;
  bool all_bundles = false;
  std::string rp_id;       ///< the site the passkey is made for
  std::string expires_at;  ///< wall-clock time the link stops working
  std::string public_url;  ///< set when the page was opened through a bare IP address
};

/// What the approval page needs when approvers must prove themselves with a passkey.
struct PasskeyApprovalView {
  std::string challenge;  ///< base64url, made for this page view
  std::string rp_id;      ///< the public URL's host
  /// base64url ids of every enrolled passkey: one not allowed here still reaches the service,
  /// which says why it refuses it, where the browser would only say it found none.
  std::vector<std::string> credentials;
  std::string public_url;        ///< set when the page was opened through a bare IP address
  bool nobody_enrolled = false;  ///< passkeys are on, but no approver has one
  bool nobody_allowed = false;   ///< approvers are enrolled, but none for this bundle
};

/// The enrollment page with its "Create passkey" button (run by /static/passkey.js).
std::string RenderEnrollPage(const EnrollView& view);

/// The page with the request's details. Without `passkey` (nobody is enrolled): the Approve
/// and Deny forms and the note that anyone with the link can approve. With it: "Approve with
/// passkey" in place of the Approve form; Deny stays a plain form.
std::string RenderApprovalPage(const ApprovalView& view,
                               const PasskeyApprovalView* passkey = nullptr);

}  // namespace tamrix::service
