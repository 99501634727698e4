#pragma once
// The open requests as a store keeps them, and the port the approvals layer writes them through:
// so that a restarted instance keeps its requests, and several instances on one database serve
// each other's. The store implements the port; the approvals layer calls it only from its
// worker thread, never from the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/audit.hpp"

namespace tamrix::service {

/// Where a request is. Pending and approved requests are open; the others are closed.
enum class StoredState { kPending, kApproved, kDenied, kDelivered, kExpired, kAbandoned };

/// The terminal's last sign of life as the store keeps it, for the instances that did not serve
/// its wait calls: a wait held (its holder writes this again every couple of seconds), a wait
/// answered (the terminal sleeps its interval before the next), or a held wait whose connection
/// closed (it hung up).
enum class TerminalMark { kNone, kHeld, kEnded, kHungUp };

/// One request's terminal sign, as an instance writes it.
struct TerminalSign {
  std::string id;
  TerminalMark mark = TerminalMark::kNone;
  std::chrono::system_clock::time_point seen;
};

/// An open request as the store keeps it, so that it survives a restart and any instance can
/// serve it. The link secret itself is never stored: only its SHA-256.
struct StoredRequest {
  using TimePoint = std::chrono::system_clock::time_point;
  std::string id;
  std::string link_hash;  ///< SHA-256 of the link secret, raw bytes; set by InsertRequest
  std::string form_token;
  std::string public_key;  ///< standard base64 of the terminal's X25519 key
  std::string bundle;
  std::vector<std::string> names;  ///< the variables asked for
  std::string format;
  std::string client_address;
  std::string user_agent;  ///< may be empty
  TimePoint created;
  TimePoint expires;
  StoredState state = StoredState::kPending;
  std::string sealed_box;    ///< base64, once approved
  TimePoint closed;          ///< when it left pending (decided or swept); epoch while pending
  TimePoint delivered_at;    ///< the first delivery's time; epoch before it
  std::string delivered_to;  ///< the first delivery's client address
  uint32_t copies = 0;       ///< deliveries so far
  TerminalMark terminal = TerminalMark::kNone;  ///< the terminal's last sign, while pending
  TimePoint terminal_seen;                      ///< when; epoch with kNone
};

/// A new request and its link secret, whose SHA-256 alone is stored.
struct RequestInsert {
  StoredRequest request;
  std::string link_secret;
};

/// Called with the id of a request that some instance decided, or with an empty id when
/// wake-ups may have been lost (the listener reconnected): then re-read every held request.
using RequestWatcher = std::function<void(std::string_view id)>;

/// The calls the approvals layer makes on the requests' store. Each may block on a disk or a
/// database; they may be made from any one thread at a time.
class RequestStore {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~RequestStore() = default;

  /// Stores new pending requests in one transaction: all of them, or none on an error.
  virtual Error InsertRequests(const std::vector<RequestInsert>& batch) = 0;
  /// The request with this id, open or closed, or nullopt.
  virtual Result<std::optional<StoredRequest>> FindRequest(std::string_view id) = 0;
  /// The requests of `ids` that exist, open or closed, in any order: one statement for them all.
  virtual Result<std::vector<StoredRequest>> FindRequests(const std::vector<std::string>& ids) = 0;
  /// Writes each sign on its pending request in one statement, unless the request holds a later
  /// one (another instance's): what every instance judges the terminal's presence by.
  virtual Error MarkTerminals(const std::vector<TerminalSign>& signs) = 0;
  /// The request whose approval link hashes to `link_hash` (SHA-256, raw bytes), or nullopt.
  virtual Result<std::optional<StoredRequest>> FindRequestByLink(std::string_view link_hash) = 0;
  /// Approves (with `sealed_box`), denies or abandons (its terminal left) a pending, unexpired
  /// request, as one conditional update: true when this call decided it, false when it was decided,
  /// swept or unknown. `record`, when given, is written as an audit row in the same transaction,
  /// and only when this call decided. With several instances on one database exactly one concurrent
  /// call wins, and the winner wakes the others (see WatchRequests) when its decision commits.
  virtual Result<bool> DecideRequest(std::string_view id, StoredState decision,
                                     std::string_view sealed_box, TimePoint now,
                                     const AuditEvent* record = nullptr) = 0;
  /// Counts a delivery of an approved (or delivered) request, keeping the first one's time and
  /// `address`; returns the copies delivered so far, 0 when the request is not deliverable.
  virtual Result<uint32_t> MarkDelivered(std::string_view id, std::string_view address,
                                         TimePoint now) = 0;
  /// Closes the open requests whose time ran out by `now`: a pending one becomes expired, an
  /// approved one never delivered abandoned (its sealed box dropped). Returns the rows it
  /// closed; with several instances sweeping at once each row comes back from exactly one.
  virtual Result<std::vector<StoredRequest>> SweepExpired(TimePoint now) = 0;
  /// Deletes the closed requests that closed before `cutoff` (the grace period for a late
  /// wait call having passed); returns how many went.
  virtual Result<size_t> DeleteClosedRequests(TimePoint cutoff) = 0;
  /// A random key of 32 bytes kept in the store under `name`, made by the first caller: every
  /// instance on one database reads the same one.
  virtual Result<std::string> SharedKey(std::string_view name) = 0;
  /// Calls `watcher` from a thread of the store's for every request decided by any instance,
  /// until the store is destroyed; for PostgreSQL first checks that a notification arrives.
  /// SQLite serves one instance, which sees its own decisions: the watcher is never called.
  virtual Error WatchRequests(RequestWatcher watcher) = 0;
};

}  // namespace tamrix::service
