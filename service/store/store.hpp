#pragma once
// The service's data directory: one SQLite database holding the audit trail, the approvers,
// their passkeys and the pending enrollments. The audit is written by a worker thread from a
// queue, so that recording an event never waits for the disk; a change to the approvers writes
// its own audit row in the change's transaction instead, so the two commit together.
//
// Passkeys, once on, stay on: the first enrolled passkey (or --require-passkeys) sets a mark in
// the database and a mark file beside it, and only OpenLinks clears them. Removing the last
// approver leaves approvals refused; so does a data directory whose mark file outlived its
// database.
//
// The audit's rules: every text in a row is inert and at most kAuditFieldBytes (see
// audit_text.hpp); the queue is bounded in bytes, best-effort events (opened, viewed, refused)
// giving up their place first; a decision committed with Commit is on disk before its caller
// hears "done", and one that cannot be written is refused outright, never written later; any
// time when events could not be written ends in one "outage" row saying since when, why, and
// how many events were lost or refused; rows older than the retention are deleted, in
// chunks, and the deletion is itself a "pruned" row.
//
// Times are passed in by the caller and kept as UTC RFC 3339 text with milliseconds
// ("2026-12-16T14:05:09.123Z"), which sorts as it reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/audit.hpp"

namespace tamrix::service {

using TimePoint = std::chrono::system_clock::time_point;

/// The database file's name inside the data directory.
inline constexpr std::string_view kDatabaseName = "tamrix-service.db";
/// The schema version this build writes; migrations bring older files up to it.
inline constexpr int kSchemaVersion = 3;
/// The file beside the database that says approvals need a passkey. It outlives a deleted,
/// emptied or replaced database.
inline constexpr std::string_view kPasskeysMarkName = "passkeys-required";
/// How long an enrollment link stays valid.
inline constexpr std::chrono::minutes kEnrollmentLifetime{15};

/// `time` as UTC RFC 3339 with milliseconds.
std::string FormatTime(TimePoint time);

/// One audit row as stored.
struct AuditRecord {
  std::string time;  ///< RFC 3339, UTC, milliseconds
  std::string event;
  std::string request;
  std::string bundle;
  std::string who;
  std::string from;
  std::string detail;  ///< a JSON object, as text
};

/// An approver and what it may approve.
struct Approver {
  std::string name;
  bool all_bundles = false;
  std::vector<std::string> bundles;  ///< sorted; empty when all_bundles
  size_t passkeys = 0;
  std::string created;
  std::string last_used;  ///< empty when never
};

/// A stored passkey.
struct StoredCredential {
  std::string id;          ///< raw credential id bytes
  std::string public_key;  ///< SPKI DER
  int64_t algorithm = 0;   ///< COSE algorithm number
  uint32_t sign_count = 0;
  std::string approver;  ///< the approver's name
  std::string created;
  std::string last_used;  ///< empty when never
};

/// A pending enrollment, as invite made it.
struct Enrollment {
  std::string approver;
  bool all_bundles = false;
  std::vector<std::string> bundles;
  std::string expires;
};

/// A new enrollment: the raw token exists only here, the store keeps its hash.
struct Invitation {
  std::string token;  ///< 128 random bits, base64url without padding
  std::string expires;
  bool new_approver = false;  ///< false: the approver existed and gets another passkey
  size_t voided = 0;          ///< the approver's older unused links, which stopped working
};

/// Who changed the approvers, for the audit row the change writes: an administration command
/// (who) and the local user that ran it (from).
struct Actor {
  std::string who;
  std::string from;
};

/// The audit writer's queue and what it could not keep, since the store opened.
struct AuditQueueStats {
  size_t queued_bytes = 0;      ///< events waiting to be written, in bytes
  size_t queued_events = 0;     ///< and in events
  uint64_t lost = 0;            ///< best-effort events dropped for want of room
  uint64_t refused = 0;         ///< decisions refused: no room, or their write failed
  uint64_t write_failures = 0;  ///< transactions of the writer that failed
};

/// How to open the store.
struct StoreOptions {
  /// Reading only (the audit command while the service runs): nothing is created or migrated.
  bool read_only = false;
  /// Log lines (no line feed) about audit writes that failed, called from the writer thread,
  /// and warnings from Open.
  std::function<void(std::string_view)> log;
  /// Audit rows older than this are deleted, at open and once a day; zero keeps them all.
  std::chrono::hours retention = std::chrono::hours(24 * 400);
  /// The most the writer holds in memory while the disk is slow or refuses writes. Past half
  /// of it best-effort events are lost (and counted), past three quarters every other event
  /// but a committed decision, and past all of it decisions are refused.
  size_t max_queued_bytes = 8 * 1024 * 1024;
  /// The wall clock of the retention, the writer's own rows and the changes Open records;
  /// empty: the system's.
  std::function<TimePoint()> clock;
};

/// The data directory's database. Record may be called from any thread; the other calls are
/// serialised on one connection.
class Store final : public AuditSink {
 public:
  /// Opens (and, unless read-only, creates and migrates) the store in `dir`. Refuses a
  /// directory or database that another user owns or that group or others may use, a database
  /// of a newer schema, and a file that is not a sound database (a negative schema version
  /// included); such a file is left as it is. Unless read-only, brings the passkeys mark of
  /// the database and the mark file into line: either one turns the other on.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir,
                                             StoreOptions options = {});
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The database file.
  const std::filesystem::path& path() const;

  /// Queues the event for the writer thread and returns at once.
  void Record(AuditEvent event) override;
  /// Queues a decision; `done` runs on the writer thread once it is committed or refused.
  void Commit(AuditEvent event, std::function<void(Error)> done) override;
  /// False from a failed write (of the audit, or of an enrollment or a passkey use) until
  /// the writer's next write succeeds; it tries again by itself.
  bool Writable() override;
  /// The writer's queue and losses now; zeros when read-only. Any thread.
  AuditQueueStats AuditQueue();
  /// Waits until every event recorded before the call is written, or its write failed once
  /// more (then the events stay queued for a later attempt and the error is returned).
  Error Flush();
  /// Has the writer delete the rows past the retention now (it also does at open and daily).
  void PruneAudit();
  /// The audit trail oldest first; only the last `limit` events when `limit` is not 0.
  Result<std::vector<AuditRecord>> ReadAudit(size_t limit = 0);

  /// Records an enrollment for `name` (creating the approver, or setting the bundles of an
  /// existing one) valid for kEnrollmentLifetime from `now`; the approver's older unused links
  /// stop working. Audited as "invited", and "changed" when the bundles changed.
  Result<Invitation> CreateEnrollment(std::string_view name, bool all_bundles,
                                      const std::vector<std::string>& bundles, TimePoint now,
                                      const Actor& by = {});
  /// The enrollment behind `token` when it is unused and unexpired; changes nothing.
  Result<Enrollment> FindEnrollment(std::string_view token, TimePoint now);
  /// Like FindEnrollment, and spends the token: it works once.
  Result<Enrollment> TakeEnrollment(std::string_view token, TimePoint now);
  /// Spends the token and stores the credential for its approver, in one transaction with
  /// `record` (when given) as an audit row: on any error nothing changed and the token still
  /// works. Turns passkeys on.
  Result<Enrollment> CompleteEnrollment(std::string_view token, const StoredCredential& credential,
                                        TimePoint now, const AuditEvent* record = nullptr);
  /// Stores a passkey for an existing approver (credential.approver). Turns passkeys on.
  Error AddCredential(const StoredCredential& credential, TimePoint now);
  /// The credential with this id, or nullopt.
  Result<std::optional<StoredCredential>> FindCredential(std::string_view id);
  /// The credentials of every approver allowed to approve `bundle`.
  Result<std::vector<StoredCredential>> CredentialsForBundle(std::string_view bundle);
  /// Whether the approver behind a credential may approve `bundle`.
  Result<bool> MayApprove(std::string_view approver, std::string_view bundle);
  /// Records a use: stores the new sign count and the time on the credential and its approver.
  /// Refuses a count that goes backwards or stays put (0 after 0 is fine: many passkeys do not
  /// count), atomically, so two uses of one assertion cannot both pass.
  Error UpdateSignCount(std::string_view id, uint32_t sign_count, TimePoint now);
  /// Every approver, by name.
  Result<std::vector<Approver>> ListApprovers();
  /// Every passkey, by approver and age.
  Result<std::vector<StoredCredential>> ListCredentials();
  /// Removes the approver with its passkeys and pending enrollments; returns how many
  /// passkeys went. An unknown name is an error. Audited as "removed"; passkeys stay on.
  Result<size_t> RemoveApprover(std::string_view name, TimePoint now, const Actor& by = {});
  /// Removes one passkey (raw id) of `approver`. Audited as "revoked"; passkeys stay on.
  Error RemoveCredential(std::string_view approver, std::string_view id, TimePoint now,
                         const Actor& by = {});
  /// True when some approver has a passkey.
  Result<bool> AnyApprover();
  /// True when approvals need a passkey: one was ever enrolled, or RequirePasskeys was called,
  /// and OpenLinks has not been called since; also while the mark file exists.
  Result<bool> PasskeysOn();
  /// Turns passkeys on without an approver (--require-passkeys); returns false when they were
  /// on already. Audited as "passkeys-on" with `reason`.
  Result<bool> RequirePasskeys(TimePoint now, const Actor& by, std::string_view reason);
  /// Turns passkeys off again, so that anyone with a request's link may approve it; returns
  /// false when they were off already. Refused while any approver has a passkey. Audited as
  /// "passkeys-off".
  Result<bool> OpenLinks(TimePoint now, const Actor& by);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrix::service
