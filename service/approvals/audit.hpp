#pragma once
// The audit trail's events, as the routes report them and the store keeps them. An event
// never carries a value, an approval secret or a form token.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors.hpp"

namespace tamrix::service {

/// What happened. The names are the audit trail's own (see EventName).
enum class EventKind {
  kOpened,
  kViewed,
  kApproved,
  kDenied,
  kDelivered,
  kExpired,
  kAbandoned,
  kRefused,
  kEnrolled,
  kInvited,
  kChanged,
  kRemoved,
  kRevoked,
  kPasskeysOn,
  kPasskeysOff,
  kPruned,
  kOutage,
  kReloaded
};

/// "opened", "viewed", "approved", "denied", "delivered", "expired", "abandoned" (an approval
/// refused and the request closed because its terminal had stopped waiting), "refused", "enrolled"
/// (an approver's new passkey), and the approver changes: "invited", "changed" (an approver's
/// bundles), "removed" (an approver), "revoked" (one passkey), "passkeys-on" and
/// "passkeys-off" (whether approving needs a passkey); "pruned" (rows past the retention
/// deleted) and "outage" (a time when events could not be written, and what was lost or
/// refused then); "reloaded" (the files read again on SIGHUP; its detail's result is "ok" or
/// "failed", with the problems).
constexpr std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kOpened: return "opened";
    case EventKind::kViewed: return "viewed";
    case EventKind::kApproved: return "approved";
    case EventKind::kDenied: return "denied";
    case EventKind::kDelivered: return "delivered";
    case EventKind::kExpired: return "expired";
    case EventKind::kAbandoned: return "abandoned";
    case EventKind::kRefused: return "refused";
    case EventKind::kEnrolled: return "enrolled";
    case EventKind::kInvited: return "invited";
    case EventKind::kChanged: return "changed";
    case EventKind::kRemoved: return "removed";
    case EventKind::kRevoked: return "revoked";
    case EventKind::kPasskeysOn: return "passkeys-on";
    case EventKind::kPasskeysOff: return "passkeys-off";
    case EventKind::kPruned: return "pruned";
    case EventKind::kOutage: return "outage";
    case EventKind::kReloaded: return "reloaded";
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

/// Where the routes send their events. No call blocks on a disk: they queue.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  /// Records an event on a best-effort basis: one that cannot be kept is counted as lost.
  virtual void Record(AuditEvent event) = 0;
  /// Records a decision that must be on disk before it takes effect: `done` runs once, with no
  /// error when the event is committed, or with the reason it never will be (nothing of it
  /// is kept then). It may run on another thread. This default keeps nothing and says done.
  virtual void Commit(AuditEvent event, std::function<void(Error)> done) {
    Record(std::move(event));
    done(Error());
  }
  /// False while events cannot be written (the last attempt failed): decisions are likely to
  /// be refused until an attempt succeeds.
  virtual bool Writable() { return true; }
  /// Hears of an event the writer wrote in a change's own transaction (a decision in the
  /// requests' store): nothing is written again; a decorator counts it.
  virtual void Written(const AuditEvent& event) { (void)event; }
  /// The sink that finally writes the events: this one, or the one a decorator hands them to.
  virtual AuditSink* Writer() { return this; }
};

}  // namespace tamrix::service
