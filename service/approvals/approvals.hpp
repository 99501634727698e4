#pragma once
// The approval rules and the order of things, without HTTP: open a request, show it (a page
// view with a fresh passkey challenge), decide it (who may approve what; the decision's audit
// event committed durably, then the box sealed, then the held waits woken, then delivered),
// hold and answer waits, expire, end. Every request's fields are edited here and nowhere else.
//
// Threads: every call runs on the loop thread, and so does every callback. The approvers'
// store is never called there: who may approve is read from an in-memory snapshot, reloaded by
// a worker thread after this process's own changes and every few seconds (to see the
// administration commands of another process); the store calls that remain (a passkey's sign
// count, an enrollment) run on that worker too and hand their result back through `post`.
// Without `post` (tests on a fake loop) the store is called in line.
//
// Requests: with a requests' store (write-through), every request is written there before its
// create is answered, and the table is this instance's cache of the ones it serves: a request
// it does not hold is read from the store (Load, LoadByLink), a decision is one conditional
// update there (the loser hears "decided already"), a decision made by another instance reaches
// the held waits through the store's watcher and, as a fallback, by reading the held ids again
// every couple of seconds, and expiry is swept in the store. Passkey challenges are then
// derived from a key kept in the store, so that any instance checks another's. Calls that need
// the store while it is away, or while too many store calls wait, are refused as unavailable;
// held waits and views of requests held already keep answering.
//
// The terminal's presence with several instances: each sees only the wait calls it serves, so
// the one that holds a terminal's wait writes a sign of it on the row (held, refreshed for all
// its held ids in one statement every couple of seconds; ended, with the poll after; hung up,
// at once), and a page or an approval on any instance reads the row first and judges from the
// latest sign, its own or the row's, by the same rule as one instance alone.
//
// Approvers: with no store, or while passkeys are off, anyone with the link may approve; once
// they are on (or --require-passkeys), approving needs the passkey of an approver allowed for
// the request's bundle. A store that cannot be read counts as passkeys on.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/approvers.hpp"
#include "service/approvals/audit.hpp"
#include "service/approvals/clock.hpp"
#include "service/approvals/refusals.hpp"
#include "service/approvals/requests.hpp"
#include "service/approvals/table.hpp"
#include "service/bundles/bundle.hpp"

namespace tamrix::service {

/// A timer's handle; 0 is none.
using TimerId = uint64_t;

/// The loop's timers: the server's After and Cancel, or a test's; and Post, by which another
/// thread hands a result back to the loop. Without `post` everything answers in line.
struct Timers {
  std::function<TimerId(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void(TimerId)> cancel;
  std::function<void(std::function<void()>)> post;
};

/// The settings of the approvals layer.
struct ApprovalsOptions {
  TableLimits limits;
  /// Benchmarks and tests only: the first wait call of a request approves it.
  bool auto_approve = false;
  /// Approvals need an approver's passkey even while nobody is enrolled.
  bool require_passkeys = false;
  /// How often the approvers are read again to see another process's changes.
  std::chrono::milliseconds approvers_refresh{2000};
  /// One line per event, without a line feed; empty: none.
  std::function<void(std::string_view)> log;
  /// How long a terminal sleeps between wait calls, as the create call tells it.
  std::chrono::seconds interval{5};
};

/// How long past its interval a terminal's silence still counts as waiting: a wait call's
/// round trip and a loaded machine.
inline constexpr std::chrono::seconds kPresenceSlack{5};

/// What became of a call, for the web layer to answer.
enum class Outcome {
  kDone,               ///< shown, approved or denied
  kGone,               ///< no such link (unknown, forged, or long closed)
  kClosed,             ///< the link's request is closed: see `closed`
  kTerminalGone,       ///< an approval refused: the terminal stopped waiting; now abandoned
  kBadFormToken,       ///< the form token is missing or wrong
  kApprovedAlready,    ///< decided already: approved
  kDeniedAlready,      ///< decided already: denied
  kBeingDecided,       ///< another decision waits for its audit event
  kPasskeyRequired,    ///< a plain approval while passkeys are on
  kUnknownChoice,      ///< neither approve nor deny
  kCannotRecord,       ///< the audit (or the data directory) refused the decision
  kExpiredMeanwhile,   ///< the request expired while its decision was recorded
  kSealFailed,         ///< libsodium refused to seal the box
  kUnreadable,         ///< the approvers could not be read
  kStaleChallenge,     ///< the passkey answers no challenge of this request's views
  kUnknownCredential,  ///< the passkey is not enrolled
  kNotAllowed,         ///< the approver may not approve this bundle
  kSignCount,          ///< the store refused the passkey's sign count
};

/// What became of a request, kept for a while after it closed for the holder of its link.
struct ClosedLink {
  enum class State { kApproved, kDelivered, kDenied, kAbandoned, kExpired };
  State state = State::kExpired;
  std::chrono::system_clock::time_point at;  ///< when it came to this
};

/// Whether the terminal that opened a request is still there.
struct Presence {
  bool waiting = true;   ///< a wait call is held now, or the last ended within the interval
  int64_t gone_for = 0;  ///< when not waiting: seconds since the last call
};

/// The result of a decision or of a check before one.
struct Verdict {
  Outcome outcome = Outcome::kDone;
  /// A fresh passkey challenge (raw bytes) for the page, after a passkey refusal that leaves
  /// the request open; empty otherwise.
  std::string challenge;
  std::string approver;           ///< the passkey's approver, when known
  std::string bundle;             ///< the request's bundle name, when known
  std::string what;               ///< the reason behind kUnreadable, kSignCount, kCannotRecord
  ClosedLink closed;              ///< kClosed: what became of the request
  int64_t terminal_gone_for = 0;  ///< kTerminalGone: seconds since the terminal's last call
};

/// Who makes a call about one request, and what proves it may.
struct Caller {
  std::string from;        ///< the caller's address
  std::string user_agent;  ///< for the audit
  /// Whether the call carries `expected` as its form token (field and cookie alike).
  std::function<bool(std::string_view expected)> form_token_ok;
};

/// What a page view needs when approving takes a passkey.
struct PasskeyView {
  /// Raw ids of every enrolled passkey: one the bundle does not allow is then refused by the
  /// service with its reason, instead of the browser finding no passkey.
  std::vector<std::string> credentials;
  bool nobody_enrolled = false;  ///< no approver has a passkey at all
  bool nobody_allowed = false;   ///< some have, but none may approve this bundle
  std::string challenge;         ///< raw bytes, good for this view
};

/// A page view: the request as the approval page shows it.
struct RequestView {
  Outcome outcome = Outcome::kDone;  ///< kDone, or why nothing is shown
  std::string id, csrf;
  ClosedLink closed;  ///< kClosed: what became of the request
  Presence terminal;
  std::string bundle_name, bundle_id;
  std::string requested_by;  ///< the create call's User-Agent, inert and cut
  std::vector<std::string> names;
  std::string format;
  std::string fingerprint;
  std::string requested_from;
  std::chrono::system_clock::time_point expires_wall;
  int64_t expires_in = 0;  ///< seconds left
  bool cannot_record = false;
  std::optional<PasskeyView> passkey;  ///< set when approving needs a passkey
};

/// A create's request, checked already, and what the audit keeps about the call.
struct OpenCall {
  NewRequest request;
  std::string sent_format;  ///< the format as sent
  std::string user_agent;
};

/// A new request's handles, or why there is none.
struct OpenedRequest {
  OpenRefusal refusal = OpenRefusal::kNone;
  std::string id;
  std::string link;  ///< the approval link's token
};

/// What a wait call is answered.
struct WaitAnswer {
  enum class State { kGone, kPending, kReady, kDenied, kCannotRecord, kSealFailed, kUnavailable };
  State state = State::kPending;
  std::string box;  ///< kReady: base64; the receiver wipes it once sent
};
/// A held wait: called once with its answer.
using WaitReply = std::function<void(WaitAnswer&)>;

/// The approvers as last read from the store.
struct ApproverSnapshot {
  bool readable = true;  ///< false: the last read failed (`error` says why)
  std::string error;
  bool passkeys_on = false;
  std::vector<StoredCredential> credentials;
  std::unordered_map<std::string, Approver> approvers;  ///< by name

  /// Reads all three from `store`; a failure leaves passkeys on and nobody allowed.
  static ApproverSnapshot Load(ApproverStore& store);
  /// Whether `approver` may approve `bundle`.
  bool MayApprove(std::string_view approver, std::string_view bundle) const;
  /// The credential with this raw id, or null.
  const StoredCredential* Find(std::string_view id) const;
};

/// What Load found.
enum class Lookup {
  kFound,        ///< the request is held now
  kGone,         ///< unknown, closed, or past its lifetime
  kUnavailable,  ///< the store could not be read now
};

/// The open requests of this instance and the rules over them.
class Approvals {
 public:
  /// `bundles` is the set new requests are opened on. `audit` (no audit trail when null) and
  /// `approvers` (open mode for good when null) must outlive this. `table` null: the open
  /// requests are kept in memory. `requests` (must outlive this) set: requests are written
  /// through to it. Reads the approvers (and the challenge key) once, in line, before the loop
  /// runs.
  Approvals(std::shared_ptr<const std::vector<Bundle>> bundles, ApprovalsOptions options,
            Clock clock, Timers timers, AuditSink* audit, ApproverStore* approvers,
            std::unique_ptr<RequestTable> table = nullptr, RequestStore* requests = nullptr);
  ~Approvals();
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  /// The bundle set new requests are opened on.
  std::shared_ptr<const std::vector<Bundle>> bundles() const { return bundles_; }
  /// Replaces the bundle set for new requests; open ones keep the set they were opened on.
  void ReplaceBundles(std::shared_ptr<const std::vector<Bundle>> bundles);
  /// The bounds and the interval for requests opened from now on, and passkeys required when
  /// `require_passkeys` (a reload turns that on, never off).
  void Reconfigure(const TableLimits& limits, bool require_passkeys, std::chrono::seconds interval);

  /// Opens a request: recorded as "opened", or refused (and recorded) at a bound. The
  /// approver's side names the request by its link token from then on, the terminal's by id.
  /// In memory only: without a requests' store.
  OpenedRequest Open(OpenCall call);
  /// As above, and with a requests' store `done` runs once the request is stored (grouped with
  /// the other creates of the moment into one transaction), or refused as unavailable.
  void Open(OpenCall call, std::function<void(OpenedRequest)> done);
  /// Makes sure request `id` is held, reading it from the requests' store when it is not; `then`
  /// runs once, on the loop (in line when nothing needs reading).
  void Load(std::string_view id, std::function<void(Lookup)> then);
  /// The same for the request behind the approval link `link`.
  void LoadByLink(std::string_view link, std::function<void(Lookup)> then);
  /// What the store's watcher is given: hands each decided id to the loop, which reads the
  /// request again where it holds it; the held requests are then also read every couple of
  /// seconds. Any thread.
  RequestWatcher Watcher();
  /// A page view of the request behind `link`: the request as the page shows it, a fresh
  /// challenge when passkeys are on. Recorded as "viewed"; an unknown link as a refusal. A
  /// link whose request closed a while ago gives kClosed and what became of it.
  RequestView View(std::string_view link, const Caller& caller);
  /// Approves (`approve`) or denies a request with the link alone. `done` runs once, at once
  /// for a refusal or a denial, once the audit event is on disk for an approval. An approval
  /// whose terminal stopped waiting is refused (kTerminalGone) and the request abandoned.
  enum class Choice { kApprove, kDeny, kOther };
  void Decide(std::string_view link, Choice choice, const Caller& caller,
              std::function<void(Verdict)> done);

  /// The checks of a passkey approval before its answer is read: kDone when it may go on.
  Verdict CheckPasskeyCaller(std::string_view link, const Caller& caller);
  /// A refused passkey answer: logged and recorded with `reason` and `detail`; the request
  /// stays open and the verdict carries a fresh challenge.
  Verdict RefusePasskey(std::string_view link, std::string_view from, std::string_view reason,
                        nlohmann::ordered_json detail = nlohmann::ordered_json::object(),
                        Outcome outcome = Outcome::kStaleChallenge);
  /// The credential an answer to `challenge` (raw) by passkey `credential_id` is checked
  /// against. Spends the challenge, whatever follows. Refusals as in RefusePasskey.
  struct CredentialCheck {
    Verdict verdict;
    StoredCredential credential;
  };
  CredentialCheck PasskeyCredential(std::string_view link, std::string_view from,
                                    std::string_view challenge, std::string_view credential_id);
  /// Approves with a verified passkey answer whose sign count is `sign_count`: stores the
  /// count, commits the audit event, seals, wakes the held waits, then runs `done`.
  void ApproveWithPasskey(std::string_view link, const Caller& caller, StoredCredential credential,
                          uint32_t sign_count, std::function<void(Verdict)> done);

  /// Answers a wait call for `id` now, or holds it for up to `hold` (never past the request's
  /// lifetime) until the request changes, expires, or the service stops. Returns the call's key
  /// for WaitClosed while it is held or on its way to a hold (its request read from the store
  /// first), or 0 when it was answered at once.
  uint64_t Wait(std::string_view id, std::string from, std::chrono::seconds hold, WaitReply reply);
  /// The wait call `key` lost its connection (the terminal's Ctrl-C): it is let go unanswered,
  /// and the terminal counts as gone until it calls again.
  void WaitClosed(uint64_t key);
  /// Ends the requests past their lifetime: their held waits are answered gone.
  void Sweep();
  /// Answers every held wait "pending" and every later one at once; stops the timers.
  void Stop();

  /// True when approvals need a passkey. A store that cannot be read counts as passkeys on.
  bool PasskeysRequired() const;
  /// True when some approver has a passkey (as last read).
  bool AnyApprover() const;
  /// Whether there is a store of approvers at all.
  bool HasStore() const { return store_ != nullptr; }
  /// Reads the approvers again now (on the worker, or in line without `post`).
  void RefreshApprovers();
  /// Runs `then` once a read of the approvers that began after this call is in the snapshot:
  /// one read at a time, at most one every 250 ms however many callers wait (past a bound of
  /// waiting callers, and without a store, `then` runs at once on the snapshot as it is).
  void WithFreshApprovers(std::function<void()> then);
  /// Whether the snapshot may be behind the store for the open request of `link`: nobody in
  /// it may approve the request's bundle while passkeys are on. Another instance may have
  /// enrolled someone since.
  bool ApproversMayLag(std::string_view link);
  /// Whether a plain form's approval on `link` should look at the store first: passkeys are
  /// off in the snapshot, and another instance may have turned them on since.
  bool FormMayLag(std::string_view link);
  /// Reads the store's "passkeys on" mark on the worker; `then` runs on the loop with true when
  /// it differs from the snapshot's (or cannot be read): then the snapshot needs reading again.
  void CheckPasskeysMark(std::function<void(bool differs)> then);
  /// Whether an answer to `challenge` by passkey `credential_id` on `link` should wait for a
  /// fresh read: the challenge is unspent and the snapshot lacks the passkey.
  bool PasskeyMayLag(std::string_view link, std::string_view challenge,
                     std::string_view credential_id);

  /// The enrollment behind `token`, read on the worker; `done` runs on the loop.
  void FindEnrollment(std::string token, std::function<void(Result<Enrollment>)> done);
  /// Stores an enrolled passkey with its audit event (in the store's own transaction where the
  /// store keeps the audit). `done` gets the enrollment, or the error and whether the store
  /// could still be written.
  void CompleteEnrollment(std::string token, StoredCredential credential, AuditEvent enrolled,
                          std::function<void(Result<Enrollment>, bool writable)> done);
  /// The enrollment page's form token for `token`: derived from the key the store shares, so
  /// that every instance checks another's.
  std::string EnrollmentFormToken(std::string_view token) const;
  /// A registration challenge (raw bytes) for `token`, good on every instance until `lifetime`
  /// from now (wall time): a nonce, its expiry and their MAC under the shared key.
  std::string NewEnrollmentChallenge(std::string_view token, std::chrono::seconds lifetime);
  /// Whether `challenge` was made for `token`, has not expired and was not spent here; spends
  /// it. Another instance may take it once more; the token itself is spent once in the store.
  bool SpendEnrollmentChallenge(std::string_view token, std::string_view challenge);

  /// An audit event stamped with the clock's wall time, about request `id` when it is open.
  AuditEvent Event(EventKind kind, std::string_view id, std::string_view from,
                   nlohmann::ordered_json detail = nlohmann::ordered_json::object(),
                   std::string_view who = {}) const;
  /// Records a refusal of a call from `from` (about `id`, when it named one): counted per
  /// network, and past the count summed up in one row per window. False when it was only
  /// counted: a log line of its own would then be one per call of a flood.
  bool Refuse(std::string_view from, std::string_view id, std::string_view reason,
              std::string_view what = {});
  /// Records an event best-effort (refusals go through the count); false when a refusal was
  /// only counted.
  bool Record(AuditEvent event);
  /// An event about `r` (null: none open; then `request_id` names the request, if any).
  AuditEvent EventFor(EventKind kind, const OpenRequest* r, std::string_view from,
                      nlohmann::ordered_json detail, std::string_view request_id,
                      std::string_view who) const;
  /// Writes one log line, with control characters escaped.
  void Log(const std::string& line) const;
  /// The clock's reading.
  Now now() const { return table_.now(); }
  /// Whether the audit can be written now (no audit: yes).
  bool AuditWritable() const { return !audit_ || audit_->Writable(); }

  /// The open request `id`, read-only, for tests and fuzz targets; null when gone.
  const OpenRequest* Find(std::string_view id) { return ById(id); }
  /// The open request behind `link`, read-only; null when none.
  const OpenRequest* FindByLink(std::string_view link) { return ByLink(link); }
  /// Whether the terminal of `r` is still there, by the clock.
  Presence TerminalPresence(const OpenRequest& r) const;
  /// Closed links remembered now.
  size_t closed_links() const { return closed_.size(); }
  /// Wait calls held now.
  size_t held() const { return held_count_; }
  /// Requests held now: open ones and delivered ones in their grace period.
  size_t size() const { return table_.size(); }

 private:
  struct Held {
    uint64_t key = 0;
    std::string from;  ///< the caller's address, for the audit of a delivery
    WaitReply reply;
  };
  class Worker;
  struct Remembered {
    ClosedLink link;
    std::chrono::steady_clock::time_point forget;
  };

  /// The two ways to name a request: by id (the terminal, the audit) and by the approval
  /// link's token (the approver). Every lookup goes through one of these.
  OpenRequest* ById(std::string_view id);
  OpenRequest* ByLink(std::string_view link);
  /// What became of the request behind `link`, when it closed a while ago.
  std::optional<ClosedLink> ClosedByLink(std::string_view link);
  /// Keeps what became of `r` for its link's holder, for a while and up to a cap.
  void Remember(const OpenRequest& r, ClosedLink::State state);
  void Remember(const std::string& link_hash, ClosedLink closed);
  /// Keeps what the row says became of its request, unless this instance knows better.
  void Learn(const StoredRequest& row);
  /// Takes the row's sign of the terminal into `r` where it is later than what `r` knows.
  void ReadSign(OpenRequest& r, const StoredRequest& row);
  /// Notes a sign of `r`'s terminal for the store, with several instances; a hang-up is
  /// written at once, the others with the next poll.
  void Sign(const OpenRequest& r, TerminalMark mark);
  /// Writes the signs noted so far in one store call.
  void WriteSigns();
  /// Closes `r`: its terminal stopped waiting before anyone approved. Recorded as abandoned.
  void Abandon(OpenRequest& r, std::string_view from, int64_t gone_for);
  /// Whether a wait call from the address that opened `r` is held.
  bool HeldFromTerminal(const OpenRequest& r) const;

  /// The checks before a decision: kDone when `r` may be decided now. A wrong secret or form
  /// token is refused and logged as a refused `what` ("decision", "passkey approval").
  Verdict Admit(OpenRequest* r, std::string_view link, const Caller& caller, std::string_view what);
  /// A fresh challenge for a page view of `r`, kept with the request; raw bytes.
  std::string NewChallenge(OpenRequest& r);
  /// Commits a decision's event and then, on the loop thread, runs `then` with the outcome:
  /// a decision takes effect only once its event is on disk. Marks `id` as being decided
  /// meanwhile (already marked is fine).
  void CommitThen(const std::string& id, AuditEvent event, std::function<void(Error)> then);
  /// Seals `id`'s box once its approval is committed, wakes its waits: kDone, or why not.
  /// Points a request opened before a reload at the same bundle of the set served now.
  void Rebind(OpenRequest& r) const;
  Verdict Seal(const std::string& id, const std::string& from, const std::string& logged_as);
  void AnswerWait(std::string_view id, const std::string& from, WaitReply& reply);
  /// Wait with the call's key given: false when it was answered (or let go) at once.
  bool WaitAs(uint64_t key, std::string_view id, std::string from, std::chrono::seconds hold,
              WaitReply reply);
  /// Whether the wait call `key`, on its way to a hold, still has its connection; forgets it.
  bool Arrived(uint64_t key);
  /// The terminal of `r` hung up a wait call from `from`: it counts as gone, unless another of
  /// its waits is held.
  void TerminalHungUp(OpenRequest& r, const std::string& from);
  /// Takes the held wait `h` of `it`'s request out of the holds (`it` may be erased).
  Held TakeHeld(std::unordered_map<std::string, std::vector<Held>>::iterator it,
                std::vector<Held>::iterator h);
  /// Keeps the one timer of the holds armed for the earliest end; ends those past it.
  void ArmHolds();
  void EndHolds();
  void Wake(const std::string& id);
  void ScheduleSweep();
  /// Whether `challenge` is an unspent one of `r`'s views; spends it.
  bool SpendChallenge(OpenRequest& r, std::string_view challenge);
  /// Whether `challenge` is an unspent one of `r`'s views; spends nothing.
  bool UnspentChallenge(const OpenRequest& r, std::string_view challenge) const;
  /// Starts the next read of the approvers now, or when 250 ms have passed since the last began.
  void ReadApproversSoon();
  /// Announces an opened request: logged and recorded as "opened".
  void Announce(const OpenRequest& r, const OpenCall& call);
  /// Opens `call` in the table; `opened` is the new request, null when refused (and recorded).
  OpenedRequest Reserve(OpenCall& call, OpenRequest*& opened);
  /// Queues `insert` for the worker's next transaction of inserts.
  void QueueInsert(RequestInsert insert, std::function<void(Error)> done);
  /// Reads the request keyed `key` (an id, or a link's hash) from the store on the worker.
  void Fetch(std::string key, bool by_link, std::function<void(Lookup)> then);
  /// The request as read from the store, held now; null when it cannot be served.
  OpenRequest* Adopt(const StoredRequest& row);
  /// Brings the held request `id` in line with its row (decided or closed elsewhere).
  void Refresh(const std::string& id, const StoredRequest* row);
  /// Reads the rows of `ids` again on the worker, all in one store call.
  void Reread(std::vector<std::string> ids);
  void SchedulePoll();
  /// Sweeps the store's expired requests; each one this call closed is recorded here.
  void SweepStore();
  /// Decides `id` with one conditional update in the store, with `event` committed with it,
  /// then (on the loop) takes effect here and runs `done`.
  void Settle(const std::string& id, RequestState decision, AuditEvent event, std::string from,
              std::string logged_as, std::function<void(Verdict)> done);
  /// Logs the store's being away, and back, once each.
  void NoteStore(const Error& e);
  /// Whether the audit writer is the requests' store, so that an event commits with a change.
  bool StoreAudits() const;
  void ScheduleRefresh();
  void SetSnapshot(ApproverSnapshot snapshot);
  void EndRefusalWindow();
  /// Runs `job` on the worker and its result's continuation on the loop; in line without post.
  void OnWorker(std::function<std::function<void()>()> job);

  std::shared_ptr<const std::vector<Bundle>> bundles_;
  ApprovalsOptions options_;
  Timers timers_;
  AuditSink* audit_;
  ApproverStore* store_;
  std::unique_ptr<RequestTable> table_owned_;
  RequestTable& table_;
  ApproverSnapshot approvers_;
  std::unordered_map<std::string, std::vector<Held>> held_;
  size_t held_count_ = 0;
  uint64_t next_key_ = 0;
  /// Each held wait's request by the wait's key: held_'s own key, which outlives it there.
  std::unordered_map<uint64_t, const std::string*> held_ids_;
  /// When each held wait ends, earliest first (a heap), under one timer armed for the
  /// earliest: a hold costs two small entries, not a timer of its own. Entries of waits
  /// answered meanwhile are skipped when their time comes.
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> hold_ends_;
  TimerId hold_timer_ = 0;
  std::chrono::steady_clock::time_point hold_timer_due_;
  /// Wait calls on their way to a hold (their request read from the store, or decided, first);
  /// a hang-up meanwhile takes its key out, and the call is then let go.
  std::unordered_set<uint64_t> arriving_;
  TimerId sweep_timer_ = 0;
  TimerId refresh_timer_ = 0;
  bool refreshing_ = false;
  bool refresh_again_ = false;
  /// When the last read of the approvers began; callers waiting for the next one, and for the
  /// one in flight; the timer that starts the next.
  std::optional<std::chrono::steady_clock::time_point> approvers_read_at_;
  std::vector<std::function<void()>> fresh_next_;
  std::vector<std::function<void()>> fresh_reading_;
  TimerId fresh_timer_ = 0;
  /// Keys of the enrollment pages' form tokens and challenges, derived from the shared key.
  std::string enroll_form_key_;
  std::string enroll_challenge_key_;
  /// Enrollment challenges spent here, with their expiry (wall time, seconds).
  std::deque<std::pair<int64_t, std::string>> spent_enrollment_challenges_;
  bool stopping_ = false;
  RefusalCounter refusals_;
  TimerId refusal_timer_ = 0;
  /// Requests whose decision waits for the store or its audit event; no other decision is
  /// taken meanwhile.
  std::unordered_set<std::string> deciding_;
  /// Closed requests by link hash, and the order they are forgotten in (stale entries skipped).
  std::unordered_map<std::string, Remembered> closed_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> closed_order_;
  /// Where results from other threads (the audit's writer, the worker) go; closed when this
  /// goes, so none arrives after.
  struct Mailbox;
  std::shared_ptr<Mailbox> mailbox_;
  RequestStore* requests_ = nullptr;
  std::string challenge_key_;  ///< 32 bytes, shared through the store; empty: none
  /// Loads in flight, by id or link hash: every caller that waits for one.
  std::unordered_map<std::string, std::vector<std::function<void(Lookup)>>> loading_;
  /// Requests opened here and not yet stored: no re-read may take them for gone.
  std::unordered_set<std::string> unstored_;
  struct Inserts;
  std::shared_ptr<Inserts> inserts_;
  std::deque<std::function<void(Error)>> insert_done_;  ///< in the order queued
  size_t store_calls_ = 0;    ///< store calls that a client's call waits for
  size_t store_lookups_ = 0;  ///< of those, reads of a request by its id or link
  bool rereading_ = false;
  std::unordered_set<std::string> reread_next_;
  bool sweeping_store_ = false;
  int sweeps_ = 0;
  TimerId poll_timer_ = 0;
  bool store_away_ = false;
  bool watched_ = false;  ///< the store's watcher was handed out: other instances decide too
  /// Signs of terminals not yet written, by request id, and whether a write is under way.
  std::unordered_map<std::string, TerminalSign> signs_;
  bool signing_ = false;
  bool sign_again_ = false;
  std::unique_ptr<Worker> worker_;  ///< last: joined first, while everything else still exists
};

/// Terminals sleep an interval between wait calls: the box outlives two of them, and 30 s at
/// least, after its first delivery.
std::chrono::seconds DeliveryGrace(int64_t interval);

/// Client-supplied text for a log line: quoted, printable ASCII only, and at most 64 bytes.
std::string LogSafe(std::string_view s);

}  // namespace tamrix::service
