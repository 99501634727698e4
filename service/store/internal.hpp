#pragma once
// What the two backends of the store share, private to service/store: the audit writer's
// queue over a backend's transaction, the rows it writes, and the small codecs both use.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/base64url.hpp"
#include "internal/errors.hpp"
#include "service/store/store.hpp"

namespace tamrix::service {

/// An audit row as it will be inserted, made on the caller's thread, so that the queue's bound
/// counts what it really holds.
struct AuditRow {
  std::string time, event, request, bundle, who, from, detail;
  size_t Bytes() const {
    return sizeof(AuditRow) + time.size() + event.size() + request.size() + bundle.size() +
           who.size() + from.size() + detail.size();
  }
};

/// The event made inert and cut, as every audit row.
AuditRow ToAuditRow(AuditEvent e);

/// One audit transaction's steps on a backend's own connection, used by the writer thread
/// alone.
class AuditBackend {
 public:
  virtual ~AuditBackend() = default;
  /// Whether the statements could be made; checked before every transaction.
  virtual Error Ready() = 0;
  virtual Error Begin() = 0;
  virtual Error Insert(const AuditRow& row) = 0;
  /// Deletes up to `limit` of the oldest rows before `cutoff`; returns how many went.
  virtual Result<int64_t> Prune(const std::string& cutoff, int64_t limit) = 0;
  /// A write that would be lost (a data directory's file deleted or replaced) is refused.
  virtual Error CheckInPlace() = 0;
  virtual Error Commit() = 0;
  /// Rolls back when a transaction is open.
  virtual void Rollback() = 0;
};

class AuditWriter;

/// The audit writer: a thread that writes a bounded queue through a backend (see store.hpp for
/// its rules).
class AuditQueue {
 public:
  AuditQueue(std::unique_ptr<AuditBackend> backend, const StoreOptions& options);
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;

  /// Queues an event; `done` set: a decision that must be committed before it counts.
  void Add(AuditEvent event, std::function<void(Error)> done);
  /// Waits for what was queued before the call (see Store::Flush).
  Error Flush();
  /// Prunes now.
  void Prune();
  bool Writable() const;
  /// The queue and its losses now.
  AuditQueueStats Stats();
  /// A write on the store's other connection failed because the database refused it.
  void NoteFailure(const Error& e);
  /// A decision was refused because the events before it could not be written.
  void NoteRefused();

 private:
  std::unique_ptr<AuditWriter> writer_;
};

/// Waits until the events queued before are written, so that a decision's own row follows
/// them in the trail; when they cannot be, the decision counts as refused and this says why.
Error FlushBefore(AuditQueue& writer);

/// SHA-256 of `text`, raw bytes.
std::string Sha256(std::string_view text);
/// 128 random bits, base64url without padding.
std::string NewToken();
/// "*" for all bundles, else the list.
nlohmann::ordered_json BundlesJson(bool all, const std::vector<std::string>& bundles);
/// Reads FormatTime's text back; the epoch for anything else.
TimePoint ParseTime(std::string_view text);
/// The state named as StoredStateName names it; nullopt for another name.
std::optional<StoredState> ParseStoredState(std::string_view name);
/// The terminal's mark as stored ("held", "ended", "hung-up"); kNone for anything else.
TerminalMark ParseTerminalMark(std::string_view name);
/// Signs as the statement that writes them reads them: a JSON array of {id, mark, seen}, one
/// per request (the latest), none without a mark.
std::string SignsText(const std::vector<TerminalSign>& signs);
/// A request's names as stored (a JSON array), and back.
std::string NamesText(const std::vector<std::string>& names);
std::vector<std::string> ParseNames(std::string_view text);
/// A bound value as hex text (PostgreSQL's decode($1, 'hex')), and back.
std::string Hex(std::string_view raw);
std::string Unhex(std::string_view hex);

/// The PostgreSQL store at `uri` (in pg_store.cpp).
Result<std::unique_ptr<Store>> OpenPgStore(std::string_view uri, StoreOptions options);

}  // namespace tamrix::service
