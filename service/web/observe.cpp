/*
 * Provides the service version, the process start time and the fixed list of refusal reasons used
 * as metric labels. CountingAuditSink wraps another sink and forwards every call to it. It counts
 * events in two counter families, one by kind and one by refusal reason. Written and Record count
 * immediately. Commit counts only after the inner sink reports success. Reason text outside the
 * known list is counted as "other", so labels stay within that list.
 */
#include "service/web/observe.hpp"

#include <algorithm>

#ifndef TAMRIX_VERSION
// Used when the build doesn't define a version.
#define TAMRIX_VERSION "unknown"
#endif

namespace tamrix::service {

namespace {

// Used only to create a zero-valued series for each kind at construction.
constexpr EventKind kAllKinds[] = {
    EventKind::kOpened,    EventKind::kViewed,     EventKind::kApproved,    EventKind::kDenied,
    EventKind::kDelivered, EventKind::kExpired,    EventKind::kAbandoned,   EventKind::kRefused,
    EventKind::kEnrolled,  EventKind::kInvited,    EventKind::kChanged,     EventKind::kRemoved,
    EventKind::kRevoked,   EventKind::kPasskeysOn, EventKind::kPasskeysOff, EventKind::kPruned,
    EventKind::kOutage};

// Exact match against the list, else "other": "csrf" stays "csrf", and "CSRF" or any free text
// becomes "other".
std::string KnownOrOther(std::string_view text) {
  const auto& known = KnownRefusalReasons();
  return std::find(known.begin(), known.end(), text) != known.end() ? std::string(text) : "other";
}

// A reason that is not a JSON string, such as a number or an object, is labelled "other".
std::string ReasonLabel(const nlohmann::ordered_json& reason) {
  return reason.is_string() ? KnownOrOther(reason.get<std::string>()) : "other";
}

}  // namespace

const std::vector<std::string>& KnownRefusalReasons() {
  static const std::vector<std::string> reasons = {"host",
                                                   "origin",
                                                   "cross-site",
                                                   "bad body",
                                                   "unknown bundle",
                                                   "unknown keys",
                                                   "too many open",
                                                   "too many open from client",
                                                   "too many open from network",
                                                   "link",
                                                   "csrf",
                                                   "passkey required",
                                                   "stale challenge",
                                                   "unknown credential",
                                                   "approver not allowed",
                                                   "approvers unreadable",
                                                   "passkey did not verify",
                                                   "sign count",
                                                   "enrollment",
                                                   "sealing failed",
                                                   "other"};
  return reasons;
}

std::string_view ServiceVersion() { return TAMRIX_VERSION; }

namespace {
// Captured during this file's static initialisation, once per process.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();
}  // namespace

double ProcessStartSeconds() {
  // Seconds since the system clock's epoch, as a fractional number.
  return std::chrono::duration<double>(kProcessStart.time_since_epoch()).count();
}

CountingAuditSink::CountingAuditSink(AuditSink& inner, metrics::Registry& registry)
    : inner_(inner),
      events_(registry.Counter("tamrix_service_events_total",
                               "Audit events by kind; a decision once it is on disk, a "
                               "refusal as often as it happened.",
                               {"event"})),
      refusals_(registry.Counter("tamrix_service_refusals_total", "Refused calls by reason.",
                                 {"reason"})) {
  // Every kind and reason from the start, so that a rate over a fresh process is not empty.
  for (EventKind k : kAllKinds) events_.Add({std::string(EventName(k))}, 0);
  for (const std::string& r : KnownRefusalReasons()) refusals_.Add({r}, 0);
}

// An event other than a refusal counts one for its kind. A refusal counts one "refused" event plus
// one for its reason label, or "other" when it has no reason.
void CountingAuditSink::Count(const AuditEvent& event) {
  if (event.kind != EventKind::kRefused) {
    events_.Add({std::string(EventName(event.kind))});
    return;
  }
  const auto reason = event.detail.find("reason");
  // A "repeated" row sums up refusals. Given reasons {"csrf":3,"link":2}, it adds 3 to csrf, 2 to
  // link and 5 to refused events. If the reasons object is missing or malformed, nothing is
  // counted for the row.
  if (reason != event.detail.end() && *reason == "repeated") {
    const auto reasons = event.detail.find("reasons");
    if (reasons == event.detail.end() || !reasons->is_object()) return;
    for (const auto& [name, count] : reasons->items()) {
      // Negative, fractional or non-numeric counts are skipped, and the rest of the row is still
      // counted.
      if (!count.is_number_unsigned()) continue;
      const double n = static_cast<double>(count.get<uint64_t>());
      refusals_.Add({KnownOrOther(name)}, n);
      events_.Add({"refused"}, n);
    }
    return;
  }
  refusals_.Add({reason == event.detail.end() ? "other" : ReasonLabel(*reason)});
  events_.Add({"refused"});
}

// Counted before it is handed on, since the inner sink takes the event by value.
void CountingAuditSink::Record(AuditEvent event) {
  Count(event);
  inner_.Record(std::move(event));
}

// A failed commit is passed to `done` uncounted.
void CountingAuditSink::Commit(AuditEvent event, std::function<void(Error)> done) {
  // Counted from a copy: the event itself goes to the writer, and the count waits for its
  // outcome.
  auto counted = std::make_shared<AuditEvent>(event);
  inner_.Commit(std::move(event), [this, counted, done = std::move(done)](Error err) {
    if (!err) Count(*counted);
    done(std::move(err));
  });
}

}  // namespace tamrix::service
