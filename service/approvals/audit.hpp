#pragma once
// The audit trail's events, as the routes report them and the store keeps them. An event
// never carries a value, an approval secret or a form token.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tamrix::service {

/// What happened. The names are the audit trail's own (see EventName).
enum class EventKind {
  kOpened,
  kViewed,
  kApproved,
  kDenied,
  kDelivered,
  kExpired,
  kRefused,
  kEnrolled,
  kInvited,
  kChanged,
  kRemoved,
  kRevoked,
  kPasskeysOn,
  kPasskeysOff
};

/// "opened", "viewed", "approved", "denied", "delivered", "expired", "refused", "enrolled" (an
/// approver's new passkey), and the approver changes: "invited", "changed" (an approver's
/// bundles), "removed" (an approver), "revoked" (one passkey), "passkeys-on" and
/// "passkeys-off" (whether approving needs a passkey).
constexpr std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kOpened: return "opened";
    case EventKind::kViewed: return "viewed";
    case EventKind::kApproved: return "approved";
    case EventKind::kDenied: return "denied";
    case EventKind::kDelivered: return "delivered";
    case EventKind::kExpired: return "expired";
    case EventKind::kRefused: return "refused";
    case EventKind::kEnrolled: return "enrolled";
    case EventKind::kInvited: return "invited";
    case EventKind::kChanged: return "changed";
    case EventKind::kRemoved: return "removed";
    case EventKind::kRevoked: return "revoked";
    case EventKind::kPasskeysOn: return "passkeys-on";
    case EventKind::kPasskeysOff: return "passkeys-off";
  }
  return "";
}

/// One row of the audit trail.
struct AuditEvent {
  std::chrono::system_clock::time_point time;
  EventKind kind = EventKind::kOpened;
  std::string request;  ///< the request id; empty when the call named none
  std::string bundle;   ///< the bundle's name; empty when unknown
  std::string who;      ///< who decided: "link" in open mode, else the approver's name
  std::string from;     ///< the caller's address
  /// Everything else, by event: names, format, user_agent, fingerprint, reason, ...
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
};

/// Where the routes send their events. Record must not block on a disk: it queues.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Record(AuditEvent event) = 0;
};

}  // namespace tamrix::service
