#pragma once
// The service's state: the audit trail, the approvers, their passkeys, the pending enrollments
// and the open requests, in a data directory's SQLite database (one instance) or in a
// PostgreSQL database that several instances share. Both backends keep the rules below. The audit
// is written by a worker thread from a queue, so that recording an event never waits for the disk;
// a change to the approvers writes its own audit row in the change's transaction instead, so the
// two commit together.
//
// Passkeys, once on, stay on: the first enrolled passkey (or --require-passkeys) sets a mark in
// the database and, for a data directory, a mark file beside it, and only OpenLinks clears
// them. Removing the last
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
#include "service/approvals/approvers.hpp"
#include "service/approvals/audit.hpp"
#include "service/approvals/requests.hpp"

namespace tamrix::service {

using TimePoint = std::chrono::system_clock::time_point;

/// The database file's name inside the data directory.
inline constexpr std::string_view kDatabaseName = "tamrix-service.db";
/// The schema version this build writes, for both backends; migrations bring older databases
/// up to it.
inline constexpr int kSchemaVersion = 6;
/// The file beside the database that says approvals need a passkey. It outlives a deleted,
/// emptied or replaced database.
inline constexpr std::string_view kPasskeysMarkName = "passkeys-required";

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

/// Which audit rows to read; the empty fields match every row, the others combine with AND.
struct AuditQuery {
  std::string since;    ///< rows at or after this FormatTime text
  std::string before;   ///< rows before this FormatTime text
  std::string event;    ///< exactly this event
  std::string request;  ///< exactly this request id
  std::string who;      ///< exactly this who
  size_t limit = 0;     ///< only the last `limit` matching rows when not 0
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

/// The state's name as stored ("pending", "approved", ...).
std::string_view StoredStateName(StoredState state);

/// Whether `secret` is the link secret of `request` (compared in constant time).
bool LinkSecretMatches(const StoredRequest& request, std::string_view secret);

/// The state's store, SQLite or PostgreSQL. Record may be called from any thread; the other
/// calls block their caller (never call them from the event loop) and are serialised on one
/// connection per store.
class Store : public AuditSink, public ApproverStore, public RequestStore {
 public:
  /// Opens (and, unless read-only, creates and migrates) the SQLite store in `dir`. Refuses a
  /// directory or database that another user owns or that group or others may use, a database
  /// of a newer schema, and a file that is not a sound database (a negative schema version
  /// included); such a file is left as it is. Unless read-only, brings the passkeys mark of
  /// the database and the mark file into line: either one turns the other on.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir,
                                             StoreOptions options = {});
  ~Store() override = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The database file; empty for PostgreSQL.
  virtual const std::filesystem::path& path() const = 0;
  /// The database as messages name it: the file, or the URI without a password.
  virtual std::string Describe() const = 0;

  /// Queues the event for the writer thread and returns at once.
  void Record(AuditEvent event) override = 0;
  /// Queues a decision; `done` runs on the writer thread once it is committed or refused.
  void Commit(AuditEvent event, std::function<void(Error)> done) override = 0;
  /// False from a failed write (of the audit, or of an enrollment or a passkey use) until
  /// the writer's next write succeeds; it tries again by itself.
  bool Writable() override = 0;
  /// The writer's queue and losses now; zeros when read-only. Any thread.
  virtual AuditQueueStats AuditStats() = 0;
  /// Waits until every event recorded before the call is written, or its write failed once
  /// more (then the events stay queued for a later attempt and the error is returned).
  virtual Error Flush() = 0;
  /// Has the writer delete the rows past the retention now (it also does at open and daily).
  virtual void PruneAudit() = 0;
  /// The audit trail oldest first; only the last `limit` events when `limit` is not 0.
  Result<std::vector<AuditRecord>> ReadAudit(size_t limit = 0) {
    AuditQuery query;
    query.limit = limit;
    return ReadAudit(query);
  }
  /// The audit rows that match `query`, oldest first.
  virtual Result<std::vector<AuditRecord>> ReadAudit(const AuditQuery& query) = 0;
  /// Writes a consistent copy of the database to `dest`, a new file of mode 0600 (an existing
  /// file is an error and left alone), while the service may be writing. SQLite only.
  virtual Error Backup(const std::filesystem::path& dest) = 0;

  /// Records an enrollment for `name` (creating the approver, or setting the bundles of an
  /// existing one) valid for kEnrollmentLifetime from `now`; the approver's older unused links
  /// stop working. Audited as "invited", and "changed" when the bundles changed.
  virtual Result<Invitation> CreateEnrollment(std::string_view name, bool all_bundles,
                                              const std::vector<std::string>& bundles,
                                              TimePoint now, const Actor& by = {}) = 0;
  /// The enrollment behind `token` when it is unused and unexpired; changes nothing.
  Result<Enrollment> FindEnrollment(std::string_view token, TimePoint now) override = 0;
  /// Like FindEnrollment, and spends the token: it works once.
  virtual Result<Enrollment> TakeEnrollment(std::string_view token, TimePoint now) = 0;
  /// Spends the token and stores the credential for its approver, in one transaction with
  /// `record` (when given) as an audit row: on any error nothing changed and the token still
  /// works. Turns passkeys on.
  Result<Enrollment> CompleteEnrollment(std::string_view token, const StoredCredential& credential,
                                        TimePoint now,
                                        const AuditEvent* record = nullptr) override = 0;
  /// Stores a passkey for an existing approver (credential.approver). Turns passkeys on.
  virtual Error AddCredential(const StoredCredential& credential, TimePoint now) = 0;
  /// The credential with this id, or nullopt.
  virtual Result<std::optional<StoredCredential>> FindCredential(std::string_view id) = 0;
  /// The credentials of every approver allowed to approve `bundle`.
  virtual Result<std::vector<StoredCredential>> CredentialsForBundle(std::string_view bundle) = 0;
  /// Whether the approver behind a credential may approve `bundle`.
  virtual Result<bool> MayApprove(std::string_view approver, std::string_view bundle) = 0;
  /// Records a use: stores the new sign count and the time on the credential and its approver.
  /// Refuses a count that goes backwards or stays put (0 after 0 is fine: many passkeys do not
  /// count), atomically, so two uses of one assertion cannot both pass.
  Error UpdateSignCount(std::string_view id, uint32_t sign_count, TimePoint now) override = 0;
  /// Every approver, by name.
  Result<std::vector<Approver>> ListApprovers() override = 0;
  /// Every passkey, by approver and age.
  Result<std::vector<StoredCredential>> ListCredentials() override = 0;
  /// Removes the approver with its passkeys and pending enrollments; returns how many
  /// passkeys went. An unknown name is an error. Audited as "removed"; passkeys stay on.
  virtual Result<size_t> RemoveApprover(std::string_view name, TimePoint now,
                                        const Actor& by = {}) = 0;
  /// Removes one passkey (raw id) of `approver`. Audited as "revoked"; passkeys stay on.
  virtual Error RemoveCredential(std::string_view approver, std::string_view id, TimePoint now,
                                 const Actor& by = {}) = 0;
  /// True when some approver has a passkey.
  virtual Result<bool> AnyApprover() = 0;
  /// True when approvals need a passkey: one was ever enrolled, or RequirePasskeys was called,
  /// and OpenLinks has not been called since; also while the mark file exists.
  Result<bool> PasskeysOn() override = 0;
  /// Turns passkeys on without an approver (--require-passkeys); returns false when they were
  /// on already. Audited as "passkeys-on" with `reason`.
  virtual Result<bool> RequirePasskeys(TimePoint now, const Actor& by, std::string_view reason) = 0;
  /// Turns passkeys off again, so that anyone with a request's link may approve it; returns
  /// false when they were off already. Refused while any approver has a passkey. Audited as
  /// "passkeys-off".
  virtual Result<bool> OpenLinks(TimePoint now, const Actor& by) = 0;

  /// Stores a new pending request with the SHA-256 of `link_secret` (request.link_hash,
  /// state and delivery fields are ignored). An id that exists already is an error.
  virtual Error InsertRequest(const StoredRequest& request, std::string_view link_secret) = 0;
  /// The ids of the open (pending or approved) requests.
  virtual Result<std::vector<std::string>> OpenRequestIds() = 0;

 protected:
  Store() = default;
};

/// Whether `location` names a PostgreSQL database (postgresql:// or postgres://).
bool IsDatabaseUri(std::string_view location);

/// Opens the store at `location`: a postgresql:// URI (libpq's form; the password comes from
/// PGPASSFILE or ~/.pgpass, a URI holding one is refused) or a data directory.
Result<std::unique_ptr<Store>> OpenStore(std::string_view location, StoreOptions options = {});

}  // namespace tamrix::service
