#include "service/approvals/approvals.hpp"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/crypto/base64url.hpp"
#include "internal/varset.hpp"
#include "service/net/address.hpp"

namespace tamrix::service {

namespace {

using json = nlohmann::ordered_json;

// Page views whose challenges stay good at once per request; an older one is stale.
constexpr size_t kChallengesPerRequest = 8;
// Derived challenges: a nonce and its MAC under the shared key, bound to the request's id.
constexpr size_t kNonceBytes = 16;
constexpr size_t kChallengeBytes = 32;
// Spent derived challenges remembered per request on this instance.
constexpr size_t kSpentChallenges = 64;
// Store calls that clients' calls may wait for at once; past it they are unavailable.
constexpr size_t kMaxStoreCalls = 4096;
// Of those, the reads by id or link that anyone may cause (a forged link is one): past this
// share they are unavailable, so that while the store is slow they cannot crowd out the
// creates and decisions.
constexpr size_t kMaxStoreLookups = kMaxStoreCalls / 4;
// The most rows of creates whose room a finished batch keeps for the next (about 0.5 KiB each).
constexpr size_t kKeptInserts = 1024;
// How often held waits are read again from the store, and expiry swept there.
constexpr std::chrono::milliseconds kPollEvery{2000};
// Closed requests stay in the store this long past their lifetime, for a late wait call.
constexpr int kDeleteEverySweeps = 30;
// The name of the challenge key in the store.
constexpr std::string_view kChallengeKeyName = "challenge_key";
// Reads of the approvers that callers wait for: at most one begun per this time.
constexpr std::chrono::milliseconds kFreshReadEvery{250};
// Callers waiting for such a read at once; past it they are answered from the snapshot.
constexpr size_t kMaxFreshWaiters = 1024;
// Enrollment challenges: a nonce, the expiry (wall seconds, big-endian) and the MAC of both and
// the token.
constexpr size_t kEnrollNonceBytes = 16;
constexpr size_t kEnrollExpiryBytes = 8;
constexpr size_t kEnrollChallengeBytes =
    kEnrollNonceBytes + kEnrollExpiryBytes + crypto_auth_hmacsha256_BYTES;
// Spent enrollment challenges remembered on this instance.
constexpr size_t kSpentEnrollmentChallenges = 256;

bool SameText(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Ids are 32 lower-case hex digits: anything else is not looked up in the store.
bool LooksLikeId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// HMAC-SHA-256 of the concatenated `parts` under `key`.
std::string Hmac(std::string_view key, std::initializer_list<std::string_view> parts) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  for (std::string_view p : parts)
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

std::string ChallengeMac(std::string_view key, std::string_view id, std::string_view nonce) {
  return Hmac(key, {id, nonce}).substr(0, kChallengeBytes - kNonceBytes);
}

std::string Base64(const std::array<unsigned char, 32>& key) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(key.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), kVariant);
  out.resize(out.size() - 1);
  return out;
}

bool DecodeKey(std::string_view text, std::array<unsigned char, 32>& key) {
  size_t len = 0;
  const char* end = nullptr;
  return sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == key.size() && end == text.data() + text.size();
}

// What the audit keeps of a sent format that was not one of the three: enough to see what it
// was, cut at a character boundary (the JSON parser checked the UTF-8).
constexpr size_t kSentFormatBytes = 64;
std::string CutText(std::string_view s) {
  if (s.size() <= kSentFormatBytes) return std::string(s);
  size_t n = kSentFormatBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

}  // namespace

std::string LogSafe(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 64) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::chrono::seconds DeliveryGrace(int64_t interval) {
  return std::max<std::chrono::seconds>(std::chrono::seconds(30),
                                        std::chrono::seconds(2 * interval));
}

ApproverSnapshot ApproverSnapshot::Load(ApproverStore& store) {
  ApproverSnapshot s;
  auto fail = [&s](const Error& e) {
    s = ApproverSnapshot();
    s.readable = false;
    s.error = e.message();
    s.passkeys_on = true;
    return s;
  };
  Result<bool> on = store.PasskeysOn();
  if (!on) return fail(on.error());
  Result<std::vector<Approver>> approvers = store.ListApprovers();
  if (!approvers) return fail(approvers.error());
  Result<std::vector<StoredCredential>> credentials = store.ListCredentials();
  if (!credentials) return fail(credentials.error());
  s.passkeys_on = *on;
  for (Approver& a : *approvers) {
    std::string name = a.name;
    s.approvers.emplace(std::move(name), std::move(a));
  }
  s.credentials = std::move(credentials.value());
  return s;
}

bool ApproverSnapshot::MayApprove(std::string_view approver, std::string_view bundle) const {
  const auto it = approvers.find(std::string(approver));
  if (it == approvers.end()) return false;
  const Approver& a = it->second;
  return a.all_bundles || std::find(a.bundles.begin(), a.bundles.end(), bundle) != a.bundles.end();
}

const StoredCredential* ApproverSnapshot::Find(std::string_view id) const {
  for (const StoredCredential& c : credentials)
    if (c.id == id) return &c;
  return nullptr;
}

struct Approvals::Mailbox {
  std::mutex mutex;
  bool open = true;  ///< written on the loop thread under `mutex`
  std::function<void(std::function<void()>)> post;

  /// Hands `fn` to the loop, unless the approvals are gone. Any thread.
  static void Deliver(const std::shared_ptr<Mailbox>& box, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(box->mutex);
    if (!box->open) return;
    box->post([box, fn = std::move(fn)] {
      if (box->open) fn();
    });
  }
};

// Creates waiting for the worker's next transaction; shared by the loop and the worker.
struct Approvals::Inserts {
  std::mutex mutex;
  std::vector<RequestInsert> queued;
  /// The last batch's vector, emptied, for the next queue: the queue then grows without
  /// moving its rows at each doubling. Kept only while small (kKeptInserts).
  std::vector<RequestInsert> spare;
  bool scheduled = false;  ///< a worker job will take what is queued
};

// One thread that runs the store calls in order, so the loop never waits on the store.
class Approvals::Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void Push(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    // Named, so that a profile or /proc tells it from the audit writer.
    pthread_setname_np(pthread_self(), "store worker");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

Approvals::Approvals(std::shared_ptr<const std::vector<Bundle>> bundles, ApprovalsOptions options,
                     Clock clock, Timers timers, AuditSink* audit, ApproverStore* approvers,
                     std::unique_ptr<RequestTable> table, RequestStore* requests)
    : bundles_(std::move(bundles)),
      options_(std::move(options)),
      timers_(std::move(timers)),
      audit_(audit),
      store_(approvers),
      table_owned_(table ? std::move(table)
                         : std::make_unique<Table>(std::move(clock), options_.limits)),
      table_(*table_owned_),
      mailbox_(std::make_shared<Mailbox>()),
      requests_(requests),
      inserts_(std::make_shared<Inserts>()) {
  mailbox_->post = timers_.post;
  if ((store_ || requests_) && timers_.post) worker_ = std::make_unique<Worker>();
  if (store_) {
    SetSnapshot(ApproverSnapshot::Load(*store_));
    ScheduleRefresh();
  }
  if (requests_) {
    Result<std::string> key = requests_->SharedKey(kChallengeKeyName);
    if (key) {
      challenge_key_ = std::move(*key);
    } else {
      // Passkey answers then go only to the instance that showed the page.
      Log("the challenge key could not be read (" + key.error().message() +
          "): a random one of this process is used");
      challenge_key_.assign(32, '\0');
      randombytes_buf(challenge_key_.data(), challenge_key_.size());
    }
    SchedulePoll();
  }
  // Without a shared key, enrollment pages work only on the instance that showed them.
  std::string base = challenge_key_;
  if (base.empty()) {
    base.assign(32, '\0');
    randombytes_buf(base.data(), base.size());
  }
  enroll_form_key_ = Hmac(base, {"tamrix enrollment form token"});
  enroll_challenge_key_ = Hmac(base, {"tamrix enrollment challenge"});
}

Approvals::~Approvals() {
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->open = false;
  }
  worker_.reset();
  if (sweep_timer_) timers_.cancel(sweep_timer_);
  if (refresh_timer_) timers_.cancel(refresh_timer_);
  if (refusal_timer_) timers_.cancel(refusal_timer_);
  if (poll_timer_) timers_.cancel(poll_timer_);
  if (fresh_timer_) timers_.cancel(fresh_timer_);
  if (hold_timer_) timers_.cancel(hold_timer_);
}

void Approvals::ReplaceBundles(std::shared_ptr<const std::vector<Bundle>> bundles) {
  bundles_ = std::move(bundles);
}

void Approvals::Reconfigure(const TableLimits& limits, bool require_passkeys,
                            std::chrono::seconds interval) {
  options_.limits = limits;
  options_.interval = interval;
  table_.SetLimits(limits);
  options_.require_passkeys = options_.require_passkeys || require_passkeys;
}

void Approvals::Log(const std::string& line) const {
  if (!options_.log) return;
  // One line per event, whatever a client wrote into the text (a passkey's origin, say).
  std::string safe;
  safe.reserve(line.size());
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      safe += hex;
    } else {
      safe += c;
    }
  }
  options_.log(safe);
}

AuditEvent Approvals::EventFor(EventKind kind, const OpenRequest* r, std::string_view from,
                               json detail, std::string_view request_id,
                               std::string_view who) const {
  AuditEvent e;
  e.time = table_.now().wall;
  e.kind = kind;
  e.request = r ? r->id : std::string(request_id);
  e.bundle = r && r->bundle ? r->bundle->name : "";
  e.from = std::string(from);
  e.detail = std::move(detail);
  if (!who.empty())
    e.who = std::string(who);
  else if (kind == EventKind::kApproved || kind == EventKind::kDenied)
    e.who = "link";
  return e;
}

AuditEvent Approvals::Event(EventKind kind, std::string_view id, std::string_view from, json detail,
                            std::string_view who) const {
  const OpenRequest* r = id.empty() ? nullptr : table_.Find(id);
  return EventFor(kind, r, from, std::move(detail), r ? std::string_view() : id, who);
}

bool Approvals::Record(AuditEvent event) {
  if (!audit_) return true;
  if (event.kind == EventKind::kRefused) {
    const auto reason = event.detail.find("reason");
    const bool row = refusals_.Admit(event.from, reason != event.detail.end() && reason->is_string()
                                                     ? reason->get<std::string>()
                                                     : "");
    if (!refusal_timer_) {
      refusal_timer_ = timers_.after(refusals_.limits().window, [this] {
        refusal_timer_ = 0;
        EndRefusalWindow();
      });
    }
    if (!row) return false;
  }
  audit_->Record(std::move(event));
  return true;
}

bool Approvals::Refuse(std::string_view from, std::string_view id, std::string_view reason,
                       std::string_view what) {
  json d{{"reason", reason}};
  if (!what.empty()) d["what"] = what;
  return Record(Event(EventKind::kRefused, id, from, std::move(d)));
}

void Approvals::EndRefusalWindow() {
  const int64_t window = refusals_.limits().window.count();
  for (RefusalSummary& s : refusals_.EndWindow()) {
    Log("refused " + std::to_string(s.count) + " more call(s) from " + s.network + " in " +
        std::to_string(window) + " s: counted in one audit row, not recorded one by one");
    if (!audit_) continue;
    json reasons = json::object();
    for (const auto& [reason, count] : s.reasons) reasons[reason] = count;
    audit_->Record(EventFor(EventKind::kRefused, nullptr, s.network,
                            json{{"reason", "repeated"},
                                 {"count", s.count},
                                 {"reasons", std::move(reasons)},
                                 {"addresses", s.addresses},
                                 {"window_seconds", window}},
                            {}, {}));
  }
}

void Approvals::OnWorker(std::function<std::function<void()>()> job) {
  if (!worker_) return job()();
  worker_->Push([box = mailbox_, job = std::move(job)] { Mailbox::Deliver(box, job()); });
}

void Approvals::CommitThen(const std::string& id, AuditEvent event,
                           std::function<void(Error)> then) {
  if (!audit_) {
    deciding_.erase(id);
    return then(Error());
  }
  deciding_.insert(id);
  auto finish = [this, id, then = std::move(then)](Error err) {
    deciding_.erase(id);
    then(std::move(err));
  };
  if (!timers_.post) {
    return audit_->Commit(std::move(event),
                          [box = mailbox_, finish = std::move(finish)](Error err) mutable {
                            if (box->open) finish(std::move(err));
                          });
  }
  audit_->Commit(std::move(event), [box = mailbox_, finish = std::move(finish)](Error err) {
    Mailbox::Deliver(box, [finish, err = std::move(err)]() mutable { finish(std::move(err)); });
  });
}

// --- approvers ---

void Approvals::SetSnapshot(ApproverSnapshot snapshot) {
  if (!snapshot.readable && snapshot.error != approvers_.error)
    Log("the approvers could not be read: " + snapshot.error);
  approvers_ = std::move(snapshot);
}

bool Approvals::PasskeysRequired() const {
  if (options_.require_passkeys) return true;
  if (!store_) return false;
  return !approvers_.readable || approvers_.passkeys_on;
}

bool Approvals::AnyApprover() const {
  return !approvers_.readable || !approvers_.credentials.empty();
}

void Approvals::RefreshApprovers() {
  if (!store_) return;
  if (refreshing_) {
    refresh_again_ = true;
    return;
  }
  refreshing_ = true;
  approvers_read_at_ = now().steady;
  if (fresh_timer_) timers_.cancel(fresh_timer_);
  fresh_timer_ = 0;
  fresh_reading_ = std::move(fresh_next_);
  fresh_next_.clear();
  OnWorker([this] {
    return [this, snapshot = ApproverSnapshot::Load(*store_)]() mutable {
      refreshing_ = false;
      SetSnapshot(std::move(snapshot));
      std::vector<std::function<void()>> waited = std::move(fresh_reading_);
      fresh_reading_.clear();
      for (auto& then : waited) then();
      if (refresh_again_) {
        refresh_again_ = false;
        RefreshApprovers();
      } else if (!fresh_next_.empty()) {
        ReadApproversSoon();
      }
    };
  });
}

void Approvals::ReadApproversSoon() {
  if (refreshing_ || fresh_timer_) return;  // the read's end or the timer starts the next
  const auto now_steady = now().steady;
  if (!approvers_read_at_) return RefreshApprovers();
  const auto at = *approvers_read_at_ + kFreshReadEvery;
  if (now_steady >= at) return RefreshApprovers();
  fresh_timer_ =
      timers_.after(std::chrono::ceil<std::chrono::milliseconds>(at - now_steady), [this] {
        fresh_timer_ = 0;
        RefreshApprovers();
      });
}

void Approvals::WithFreshApprovers(std::function<void()> then) {
  if (!store_ || !worker_ || stopping_ ||
      fresh_next_.size() + fresh_reading_.size() >= kMaxFreshWaiters)
    return then();
  fresh_next_.push_back(std::move(then));
  ReadApproversSoon();
}

bool Approvals::ApproversMayLag(std::string_view link) {
  if (!store_ || !approvers_.readable) return false;
  const OpenRequest* r = ByLink(link);
  if (!r || r->state != RequestState::kPending) return false;
  if (!PasskeysRequired()) return false;
  for (const StoredCredential& c : approvers_.credentials)
    if (approvers_.MayApprove(c.approver, r->bundle->name)) return false;
  return true;
}

bool Approvals::FormMayLag(std::string_view link) {
  if (!store_ || !approvers_.readable || PasskeysRequired()) return false;
  const OpenRequest* r = ByLink(link);
  return r && r->state == RequestState::kPending;
}

void Approvals::CheckPasskeysMark(std::function<void(bool differs)> then) {
  if (!store_ || !worker_ || stopping_) return then(false);
  OnWorker([this, then = std::move(then)]() mutable {
    return [this, on = store_->PasskeysOn(), then = std::move(then)]() mutable {
      then(!on || *on != approvers_.passkeys_on);
    };
  });
}

bool Approvals::PasskeyMayLag(std::string_view link, std::string_view challenge,
                              std::string_view credential_id) {
  if (!store_ || !approvers_.readable || approvers_.Find(credential_id)) return false;
  const OpenRequest* r = ByLink(link);
  return r && r->state == RequestState::kPending && UnspentChallenge(*r, challenge);
}

void Approvals::ScheduleRefresh() {
  refresh_timer_ = timers_.after(options_.approvers_refresh, [this] {
    refresh_timer_ = 0;
    if (stopping_) return;
    RefreshApprovers();
    ScheduleRefresh();
  });
}

void Approvals::FindEnrollment(std::string token, std::function<void(Result<Enrollment>)> done) {
  const auto wall = now().wall;
  OnWorker([this, token = std::move(token), wall, done = std::move(done)]() mutable {
    return [found = store_->FindEnrollment(token, wall), done = std::move(done)]() mutable {
      done(std::move(found));
    };
  });
}

void Approvals::CompleteEnrollment(std::string token, StoredCredential credential,
                                   AuditEvent enrolled,
                                   std::function<void(Result<Enrollment>, bool)> done) {
  // Where the store keeps the audit too (as in the service), the event is written in the
  // enrollment's own transaction: a passkey is never stored unaudited.
  const bool store_audits = audit_ && dynamic_cast<AuditSink*>(store_) == audit_->Writer();
  const auto wall = now().wall;
  OnWorker([this, token = std::move(token), credential = std::move(credential),
            enrolled = std::move(enrolled), store_audits, wall, done = std::move(done)]() mutable {
    Result<Enrollment> stored =
        store_->CompleteEnrollment(token, credential, wall, store_audits ? &enrolled : nullptr);
    const bool writable = stored ? true : store_->Writable();
    // Read again before the answer goes out, so the next page view already needs a passkey.
    ApproverSnapshot snapshot = ApproverSnapshot::Load(*store_);
    return [this, stored = std::move(stored), writable, snapshot = std::move(snapshot),
            enrolled = std::move(enrolled), store_audits, done = std::move(done)]() mutable {
      SetSnapshot(std::move(snapshot));
      if (stored && audit_ && !store_audits) audit_->Record(std::move(enrolled));
      done(std::move(stored), writable);
    };
  });
}

std::string Approvals::EnrollmentFormToken(std::string_view token) const {
  const std::string mac = Hmac(enroll_form_key_, {token});
  char hex[2 * 16 + 1];
  sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(mac.data()), 16);
  return hex;
}

std::string Approvals::NewEnrollmentChallenge(std::string_view token,
                                              std::chrono::seconds lifetime) {
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(now().wall.time_since_epoch() + lifetime)
          .count();
  std::string head(kEnrollNonceBytes + kEnrollExpiryBytes, '\0');
  randombytes_buf(head.data(), kEnrollNonceBytes);
  for (size_t i = 0; i < kEnrollExpiryBytes; ++i)
    head[kEnrollNonceBytes + i] = static_cast<char>(static_cast<uint64_t>(expires) >> (56 - 8 * i));
  return head + Hmac(enroll_challenge_key_, {head, token});
}

bool Approvals::SpendEnrollmentChallenge(std::string_view token, std::string_view challenge) {
  if (challenge.size() != kEnrollChallengeBytes) return false;
  const std::string_view head = challenge.substr(0, kEnrollNonceBytes + kEnrollExpiryBytes);
  if (!SameText(challenge.substr(head.size()), Hmac(enroll_challenge_key_, {head, token})))
    return false;
  uint64_t expires = 0;
  for (size_t i = 0; i < kEnrollExpiryBytes; ++i)
    expires = expires << 8 | static_cast<unsigned char>(head[kEnrollNonceBytes + i]);
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now().wall.time_since_epoch()).count();
  auto& spent = spent_enrollment_challenges_;
  std::erase_if(spent, [now_s](const auto& s) { return s.first <= now_s; });
  if (static_cast<int64_t>(expires) <= now_s) return false;
  for (const auto& s : spent)
    if (s.second == challenge) return false;
  if (spent.size() >= kSpentEnrollmentChallenges) spent.pop_front();
  spent.emplace_back(static_cast<int64_t>(expires), std::string(challenge));
  return true;
}

// --- requests ---

OpenedRequest Approvals::Reserve(OpenCall& call, OpenRequest*& opened) {
  opened = nullptr;
  const std::string from = call.request.remote;
  RequestTable::Opened o = table_.Open(std::move(call.request));
  switch (o.refusal) {
    case OpenRefusal::kNone:
    case OpenRefusal::kUnavailable:
      break;
    case OpenRefusal::kFull:
      Log("create refused from " + from + ": too many open requests");
      Refuse(from, {}, "too many open");
      return {o.refusal, {}, {}};
    case OpenRefusal::kClientFull:
      Log("create refused from " + from + ": too many open requests from this address");
      Refuse(from, {}, "too many open from client");
      return {o.refusal, {}, {}};
    case OpenRefusal::kNetworkFull:
      Log("create refused from " + from + ": too many open requests from its network " +
          net::NetworkKey(from));
      Refuse(from, {}, "too many open from network");
      return {o.refusal, {}, {}};
  }
  opened = o.request;
  opened->interval = options_.interval;  // what the create's answer tells the terminal
  return {OpenRefusal::kNone, opened->id, std::move(o.link)};
}

void Approvals::Announce(const OpenRequest& r, const OpenCall& call) {
  const bool format_as_sent = call.sent_format == r.format;
  Log("request " + r.id + " opened from " + r.remote + ": bundle " + LogSafe(r.bundle->name) +
      ", " + std::to_string(r.names.size()) + " variable(s), format " + r.format +
      (format_as_sent ? "" : " (sent " + LogSafe(call.sent_format) + ")"));
  json detail{{"names", r.names}, {"format", r.format}};
  if (!format_as_sent) detail["format_sent"] = CutText(call.sent_format);
  detail["user_agent"] = call.user_agent;
  detail["fingerprint"] = KeyFingerprint(r.public_key.data(), r.public_key.size());
  Record(EventFor(EventKind::kOpened, &r, r.remote, std::move(detail), {}, {}));
  if (!sweep_timer_) ScheduleSweep();
}

OpenedRequest Approvals::Open(OpenCall call) {
  OpenRequest* r = nullptr;
  OpenedRequest out = Reserve(call, r);
  if (r) Announce(*r, call);
  return out;
}

void Approvals::Open(OpenCall call, std::function<void(OpenedRequest)> done) {
  if (!requests_) return done(Open(std::move(call)));
  if (store_calls_ >= kMaxStoreCalls) {
    Log("create refused from " + call.request.remote + ": too many calls wait for the store");
    return done({OpenRefusal::kUnavailable, {}, {}});
  }
  OpenRequest* r = nullptr;
  OpenedRequest out = Reserve(call, r);
  if (!r) return done(out);
  RequestInsert insert;
  StoredRequest& row = insert.request;
  row.id = r->id;
  row.form_token = r->csrf;
  row.public_key = Base64(r->public_key);
  row.bundle = r->bundle->name;
  row.names.assign(r->names.begin(), r->names.end());
  row.format = r->format;
  row.client_address = r->remote;
  row.user_agent = r->user_agent;
  row.created = now().wall;
  row.expires = r->expires_wall;
  insert.link_secret = out.link;
  unstored_.insert(r->id);
  ++store_calls_;
  QueueInsert(std::move(insert), [this, id = r->id, from = r->remote, call = std::move(call), out,
                                  done = std::move(done)](Error err) mutable {
    --store_calls_;
    unstored_.erase(id);
    OpenRequest* opened = table_.Find(id);
    if (err || !opened) {
      if (err) NoteStore(err);
      Log("create from " + from + " refused: the request could not be stored" +
          (err ? " (" + err.message() + ")" : ""));
      if (opened) table_.End(*opened);
      return done({OpenRefusal::kUnavailable, {}, {}});
    }
    NoteStore(Error());
    Announce(*opened, call);
    done(std::move(out));
  });
}

void Approvals::QueueInsert(RequestInsert insert, std::function<void(Error)> done) {
  insert_done_.push_back(std::move(done));
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(inserts_->mutex);
    inserts_->queued.push_back(std::move(insert));
    schedule = !inserts_->scheduled;
    inserts_->scheduled = true;
  }
  if (!schedule) return;
  // The worker takes whatever was queued by the time it gets to this job: one transaction,
  // one commit for all of them.
  OnWorker([this, inserts = inserts_] {
    std::vector<RequestInsert> batch;
    {
      std::lock_guard<std::mutex> lock(inserts->mutex);
      batch.swap(inserts->queued);
      inserts->queued.swap(inserts->spare);
      inserts->scheduled = false;
    }
    Error err = requests_->InsertRequests(batch);
    const size_t count = batch.size();
    batch.clear();
    if (batch.capacity() <= kKeptInserts) {
      std::lock_guard<std::mutex> lock(inserts->mutex);
      if (batch.capacity() > inserts->spare.capacity()) inserts->spare.swap(batch);
    }
    return [this, count, err = std::move(err)] {
      for (size_t i = 0; i < count && !insert_done_.empty(); ++i) {
        std::function<void(Error)> stored = std::move(insert_done_.front());
        insert_done_.pop_front();
        stored(err);
      }
    };
  });
}

std::string Approvals::NewChallenge(OpenRequest& r) {
  if (!challenge_key_.empty()) {
    // Derived, not kept: the instance that checks the answer need not be the one that showed
    // the page.
    std::string nonce(kNonceBytes, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    return nonce + ChallengeMac(challenge_key_, r.id, nonce);
  }
  if (r.challenges.size() >= kChallengesPerRequest) r.challenges.erase(r.challenges.begin());
  std::string challenge(32, '\0');
  randombytes_buf(challenge.data(), challenge.size());
  r.challenges.push_back(challenge);
  return challenge;
}

bool Approvals::UnspentChallenge(const OpenRequest& r, std::string_view challenge) const {
  const bool listed =
      std::find(r.challenges.begin(), r.challenges.end(), challenge) != r.challenges.end();
  if (challenge_key_.empty()) return !challenge.empty() && listed;
  return challenge.size() == kChallengeBytes && !listed &&
         SameText(challenge.substr(kNonceBytes),
                  ChallengeMac(challenge_key_, r.id, challenge.substr(0, kNonceBytes)));
}

bool Approvals::SpendChallenge(OpenRequest& r, std::string_view challenge) {
  if (challenge_key_.empty()) {
    const auto issued = std::find(r.challenges.begin(), r.challenges.end(), challenge);
    if (challenge.empty() || issued == r.challenges.end()) return false;
    r.challenges.erase(issued);
    return true;
  }
  if (challenge.size() != kChallengeBytes) return false;
  const std::string_view nonce = challenge.substr(0, kNonceBytes);
  if (!SameText(challenge.substr(kNonceBytes), ChallengeMac(challenge_key_, r.id, nonce)))
    return false;
  if (std::find(r.challenges.begin(), r.challenges.end(), challenge) != r.challenges.end())
    return false;
  if (r.challenges.size() >= kSpentChallenges) r.challenges.erase(r.challenges.begin());
  r.challenges.emplace_back(challenge);
  return true;
}

RequestView Approvals::View(std::string_view link, const Caller& caller) {
  RequestView view;
  OpenRequest* r = ByLink(link);
  if (!r || r->state != RequestState::kPending) {
    if (std::optional<ClosedLink> closed = ClosedByLink(link)) {
      view.outcome = Outcome::kClosed;
      view.closed = *closed;
      return view;
    }
    if (!r) {
      // Anyone can send these: past the count the window's summary line speaks for them.
      if (Refuse(caller.from, {}, "link"))
        Log("approval page asked for with an unknown link from " + caller.from);
      view.outcome = Outcome::kGone;
      return view;
    }
    view.outcome =
        r->state == RequestState::kApproved ? Outcome::kApprovedAlready : Outcome::kDeniedAlready;
    return view;
  }
  view.id = r->id;
  view.csrf = r->csrf;
  view.terminal = TerminalPresence(*r);
  view.bundle_name = r->bundle->name;
  view.bundle_id = r->bundle->id;
  view.names.assign(r->names.begin(), r->names.end());
  view.format = r->format;
  view.fingerprint = KeyFingerprint(r->public_key.data(), r->public_key.size());
  view.requested_by = r->user_agent;
  view.requested_from = r->remote;
  view.expires_wall = r->expires_wall;
  view.expires_in =
      std::chrono::duration_cast<std::chrono::seconds>(r->expires - table_.now().steady).count();
  view.cannot_record = !AuditWritable();
  if (PasskeysRequired()) {
    if (!approvers_.readable) {
      Log("request " + r->id + ": the approvers could not be read: " + approvers_.error);
      view.outcome = Outcome::kUnreadable;
      return view;
    }
    PasskeyView& passkey = view.passkey.emplace();
    bool anyone_allowed = false;
    for (const StoredCredential& c : approvers_.credentials) {
      passkey.credentials.push_back(c.id);
      if (approvers_.MayApprove(c.approver, r->bundle->name)) anyone_allowed = true;
    }
    passkey.nobody_enrolled = approvers_.credentials.empty();
    passkey.nobody_allowed = !anyone_allowed && !passkey.nobody_enrolled;
    passkey.challenge = NewChallenge(*r);
  }
  Log("request " + r->id + ": approval page shown to " + caller.from);
  Record(EventFor(EventKind::kViewed, r, caller.from, json{{"user_agent", caller.user_agent}}, {},
                  {}));
  return view;
}

Verdict Approvals::Admit(OpenRequest* r, std::string_view link, const Caller& caller,
                         std::string_view what) {
  Verdict v;
  if (!r) {
    if (std::optional<ClosedLink> closed = ClosedByLink(link)) {
      v.outcome = Outcome::kClosed;
      v.closed = *closed;
      return v;
    }
    if (Refuse(caller.from, {}, "link"))
      Log(std::string(what) + " refused (unknown link) from " + caller.from);
    v.outcome = Outcome::kGone;
    return v;
  }
  const std::string_view id = r->id;
  v.bundle = r->bundle->name;
  if (!caller.form_token_ok || !caller.form_token_ok(r->csrf)) {
    v.outcome = Outcome::kBadFormToken;
    Refuse(caller.from, id, "csrf");
    Log("request " + r->id + ": " + std::string(what) +
        " refused (form token missing or wrong) from " + caller.from);
  } else if (r->state != RequestState::kPending) {
    v.outcome =
        r->state == RequestState::kApproved ? Outcome::kApprovedAlready : Outcome::kDeniedAlready;
  } else if (deciding_.count(r->id)) {
    v.outcome = Outcome::kBeingDecided;
  }
  return v;
}

void Approvals::Rebind(OpenRequest& r) const {
  // A reload since the request opened: seal what the bundle holds now, so that a rotated
  // secret is not handed out in its old form. A bundle or a name the reload took away keeps
  // the request on the set it was opened on: it was shown and approved as it stands.
  if (r.bundles == bundles_ || !bundles_) return;
  const Bundle* now = nullptr;
  for (const Bundle& b : *bundles_)
    if (b.name == r.bundle->name) now = &b;
  if (!now) return;
  std::vector<std::string_view> names;
  names.reserve(r.names.size());
  for (std::string_view name : r.names) {
    auto it = std::find(now->names.begin(), now->names.end(), name);
    if (it == now->names.end() || !now->values.count(name)) return;
    names.push_back(*it);
  }
  r.bundle = now;
  r.names = std::move(names);
  r.bundles = bundles_;
}

Verdict Approvals::Seal(const std::string& id, const std::string& from,
                        const std::string& logged_as) {
  Verdict v;
  OpenRequest* r = ById(id);
  if (!r) {
    Log("request " + id + " expired while its approval was recorded");
    v.outcome = Outcome::kExpiredMeanwhile;
    return v;
  }
  v.bundle = r->bundle->name;
  Rebind(*r);
  if (!table_.Approve(*r)) {
    Log("request " + id + ": sealing failed");
    Record(EventFor(EventKind::kRefused, r, from, json{{"reason", "sealing failed"}}, {}, {}));
    v.outcome = Outcome::kSealFailed;
    return v;
  }
  Log(logged_as);
  Remember(*r, ClosedLink::State::kApproved);
  Wake(id);  // may end the request: `r` is not used after this
  return v;
}

void Approvals::Decide(std::string_view link, Choice choice, const Caller& caller,
                       std::function<void(Verdict)> done) {
  OpenRequest* r = ByLink(link);
  Verdict v = Admit(r, link, caller, "decision");
  if (v.outcome != Outcome::kDone) return done(std::move(v));
  const std::string rid = r->id;
  const json who{{"user_agent", caller.user_agent}};
  if (choice == Choice::kApprove) {
    if (PasskeysRequired()) {
      Log("request " + rid + ": form approval refused from " + caller.from +
          " (passkeys are on: approving needs an approver's passkey)");
      Refuse(caller.from, rid, "passkey required");
      v.outcome = Outcome::kPasskeyRequired;
      return done(std::move(v));
    }
    if (const Presence p = TerminalPresence(*r); !p.waiting) {
      Abandon(*r, caller.from, p.gone_for);
      v.outcome = Outcome::kTerminalGone;
      v.terminal_gone_for = p.gone_for;
      return done(std::move(v));
    }
    if (requests_)
      return Settle(rid, RequestState::kApproved,
                    EventFor(EventKind::kApproved, r, caller.from, who, {}, {}), caller.from,
                    "request " + rid + " approved from " + caller.from, std::move(done));
    return CommitThen(rid, EventFor(EventKind::kApproved, r, caller.from, who, {}, {}),
                      [this, rid, from = caller.from, done = std::move(done)](Error err) {
                        if (err) {
                          Log("request " + rid + ": approval from " + from +
                              " not made: the audit cannot record it (" + err.message() + ")");
                          Verdict failed;
                          failed.outcome = Outcome::kCannotRecord;
                          failed.what = err.message();
                          return done(std::move(failed));
                        }
                        done(Seal(rid, from, "request " + rid + " approved from " + from));
                      });
  }
  if (choice == Choice::kDeny) {
    if (requests_)
      return Settle(rid, RequestState::kDenied,
                    EventFor(EventKind::kDenied, r, caller.from, who, {}, {}), caller.from,
                    "request " + rid + " denied from " + caller.from, std::move(done));
    table_.Deny(*r);
    Remember(*r, ClosedLink::State::kDenied);
    Log("request " + rid + " denied from " + caller.from);
    Record(EventFor(EventKind::kDenied, r, caller.from, who, {}, {}));
    Wake(rid);
    return done(std::move(v));
  }
  v.outcome = Outcome::kUnknownChoice;
  done(std::move(v));
}

Verdict Approvals::CheckPasskeyCaller(std::string_view link, const Caller& caller) {
  OpenRequest* r = ByLink(link);
  Verdict v = Admit(r, link, caller, "passkey approval");
  if (v.outcome != Outcome::kDone) return v;
  if (const Presence p = TerminalPresence(*r); !p.waiting) {
    Abandon(*r, caller.from, p.gone_for);
    v.outcome = Outcome::kTerminalGone;
    v.terminal_gone_for = p.gone_for;
  }
  return v;
}

Verdict Approvals::RefusePasskey(std::string_view link, std::string_view from,
                                 std::string_view reason, json detail, Outcome outcome) {
  OpenRequest* r = ByLink(link);
  const std::string id = r ? r->id : std::string("(unknown link)");
  Log("request " + std::string(id) + ": passkey approval refused from " + std::string(from) + ": " +
      std::string(reason) +
      (detail.contains("what") ? " (" + detail["what"].get<std::string>() + ")" : ""));
  Verdict v;
  v.outcome = outcome;
  if (detail.contains("what")) v.what = detail["what"].get<std::string>();
  if (detail.contains("approver")) v.approver = detail["approver"].get<std::string>();
  json d{{"reason", reason}};
  d.update(detail);
  Record(EventFor(EventKind::kRefused, r, from, std::move(d), {}, {}));
  if (r) {
    v.bundle = r->bundle->name;
    v.challenge = NewChallenge(*r);
  }
  return v;
}

Approvals::CredentialCheck Approvals::PasskeyCredential(std::string_view link,
                                                        std::string_view from,
                                                        std::string_view challenge,
                                                        std::string_view credential_id) {
  CredentialCheck out;
  OpenRequest* r = ByLink(link);
  if (!r) {
    out.verdict.outcome = Outcome::kGone;
    return out;
  }
  // The challenge goes first, and is spent at once: an answer counts once, whatever follows.
  if (!SpendChallenge(*r, challenge)) {
    out.verdict =
        RefusePasskey(link, from, "stale challenge", json::object(), Outcome::kStaleChallenge);
    return out;
  }
  const std::string bundle = r->bundle->name;
  const json passkey{{"passkey", crypto::Base64UrlEncode(credential_id)}};
  if (!store_) {
    out.verdict =
        RefusePasskey(link, from, "unknown credential", passkey, Outcome::kUnknownCredential);
    return out;
  }
  if (!approvers_.readable) {
    out.verdict = RefusePasskey(link, from, "approvers unreadable",
                                json{{"what", approvers_.error}}, Outcome::kUnreadable);
    return out;
  }
  const StoredCredential* found = approvers_.Find(credential_id);
  if (!found) {
    out.verdict =
        RefusePasskey(link, from, "unknown credential", passkey, Outcome::kUnknownCredential);
    return out;
  }
  if (!approvers_.MayApprove(found->approver, bundle)) {
    out.verdict = RefusePasskey(link, from, "approver not allowed",
                                json{{"approver", found->approver}}, Outcome::kNotAllowed);
    out.verdict.bundle = bundle;
    return out;
  }
  out.credential = *found;
  out.verdict.approver = found->approver;
  out.verdict.bundle = bundle;
  return out;
}

void Approvals::ApproveWithPasskey(std::string_view link, const Caller& caller,
                                   StoredCredential credential, uint32_t sign_count,
                                   std::function<void(Verdict)> done) {
  const OpenRequest* linked = ByLink(link);
  if (!linked) {
    Verdict gone;
    gone.outcome = Outcome::kExpiredMeanwhile;
    return done(std::move(gone));
  }
  const std::string rid = linked->id;
  deciding_.insert(rid);
  const auto wall = now().wall;
  OnWorker([this, rid, link = std::string(link), from = caller.from, user_agent = caller.user_agent,
            credential = std::move(credential), sign_count, wall,
            done = std::move(done)]() mutable {
    Error err = store_->UpdateSignCount(credential.id, sign_count, wall);
    const bool writable = err ? store_->Writable() : true;
    return [this, rid, link = std::move(link), from = std::move(from),
            user_agent = std::move(user_agent), credential = std::move(credential), sign_count,
            err = std::move(err), writable, done = std::move(done)]() mutable {
      deciding_.erase(rid);
      if (err && !writable) {
        Log("request " + rid + ": passkey approval from " + from +
            " not made: the data directory cannot be written (" + err.message() + ")");
        Verdict v;
        v.outcome = Outcome::kCannotRecord;
        v.what = err.message();
        if (OpenRequest* r = ById(rid)) v.challenge = NewChallenge(*r);
        return done(std::move(v));
      }
      if (err)
        return done(RefusePasskey(link, from, "sign count",
                                  json{{"approver", credential.approver}, {"what", err.message()}},
                                  Outcome::kSignCount));
      for (StoredCredential& c : approvers_.credentials)
        if (c.id == credential.id) c.sign_count = sign_count;
      const std::string approver = credential.approver;
      AuditEvent approved = EventFor(
          EventKind::kApproved, ById(rid), from,
          json{{"user_agent", user_agent}, {"passkey", crypto::Base64UrlEncode(credential.id)}},
          rid, approver);
      if (requests_) {
        return Settle(
            rid, RequestState::kApproved, std::move(approved), from,
            "request " + rid + " approved by " + LogSafe(approver) + " with a passkey from " + from,
            [approver, done = std::move(done)](Verdict v) {
              v.approver = approver;
              done(std::move(v));
            });
      }
      CommitThen(rid, std::move(approved),
                 [this, rid, from, approver, done = std::move(done)](Error commit) {
                   if (commit) {
                     Log("request " + rid + ": passkey approval from " + from +
                         " not made: the audit cannot record it (" + commit.message() + ")");
                     Verdict v;
                     v.outcome = Outcome::kCannotRecord;
                     v.what = commit.message();
                     if (OpenRequest* r = ById(rid)) v.challenge = NewChallenge(*r);
                     return done(std::move(v));
                   }
                   Verdict v = Seal(rid, from,
                                    "request " + rid + " approved by " + LogSafe(approver) +
                                        " with a passkey from " + from);
                   v.approver = approver;
                   done(std::move(v));
                 });
    };
  });
}

// --- lookups and closed links ---

OpenRequest* Approvals::ById(std::string_view id) { return table_.Find(id); }

OpenRequest* Approvals::ByLink(std::string_view link) { return table_.FindByLink(LinkHash(link)); }

std::optional<ClosedLink> Approvals::ClosedByLink(std::string_view link) {
  const auto now = table_.now().steady;
  while (!closed_order_.empty() && closed_order_.front().first <= now) {
    auto it = closed_.find(closed_order_.front().second);
    if (it != closed_.end() && it->second.forget <= now) closed_.erase(it);
    closed_order_.pop_front();
  }
  auto it = closed_.find(LinkHash(link));
  if (it == closed_.end()) return std::nullopt;
  return it->second.link;
}

void Approvals::Remember(const OpenRequest& r, ClosedLink::State state) {
  Remember(r.link_hash, ClosedLink{state, table_.now().wall});
}

void Approvals::Remember(const std::string& link_hash, ClosedLink closed) {
  // As long as a request lives, and at most as many as may be open: a guesser gains nothing
  // from them, and the holder of a link learns what became of it.
  const auto forget = table_.now().steady + options_.limits.lifetime;
  closed_[link_hash] = Remembered{closed, forget};
  closed_order_.emplace_back(forget, link_hash);
  while (closed_.size() > std::max<size_t>(options_.limits.max_open, 1) && !closed_order_.empty()) {
    auto it = closed_.find(closed_order_.front().second);
    if (it != closed_.end() && it->second.forget == closed_order_.front().first) closed_.erase(it);
    closed_order_.pop_front();
  }
  // Entries refreshed by a later state leave stale ones behind: never more than a few per link.
  while (closed_order_.size() > 4 * closed_.size() + 16) {
    auto it = closed_.find(closed_order_.front().second);
    if (it != closed_.end() && it->second.forget == closed_order_.front().first) closed_.erase(it);
    closed_order_.pop_front();
  }
}

void Approvals::Learn(const StoredRequest& row) {
  ClosedLink c{ClosedLink::State::kExpired, row.closed};
  switch (row.state) {
    case StoredState::kPending:
      // Past its lifetime it has expired, whether or not a sweep said so yet.
      if (row.expires > now().wall) return;
      c.at = row.expires;
      break;
    case StoredState::kApproved:
      c.state = ClosedLink::State::kApproved;
      break;
    case StoredState::kDelivered:
      c = {ClosedLink::State::kDelivered, row.delivered_at};
      break;
    case StoredState::kDenied:
      c.state = ClosedLink::State::kDenied;
      break;
    case StoredState::kAbandoned:
      c.state = ClosedLink::State::kAbandoned;
      break;
    case StoredState::kExpired:
      break;
  }
  // Approved is the one state that moves on (delivered; abandoned when never collected): any
  // other this instance saw is final, and its row may not say so yet.
  auto it = closed_.find(row.link_hash);
  if (it != closed_.end() &&
      (it->second.link.state != ClosedLink::State::kApproved || c.state == it->second.link.state))
    return;
  Remember(row.link_hash, c);
}

void Approvals::ReadSign(OpenRequest& r, const StoredRequest& row) {
  if (!watched_) return;
  const Now at = now();
  r.sign_read = at.steady;
  // Before any sign, the create was the terminal's last call.
  const auto seen = row.terminal == TerminalMark::kNone ? row.created : row.terminal_seen;
  const auto seen_here =
      at.steady - std::chrono::duration_cast<std::chrono::steady_clock::duration>(at.wall - seen);
  if (seen_here <= r.last_call) return;
  r.last_call = seen_here;
  r.terminal_left = row.terminal == TerminalMark::kHungUp;
}

void Approvals::Sign(const OpenRequest& r, TerminalMark mark) {
  if (!watched_) return;
  signs_[r.id] = TerminalSign{r.id, mark, now().wall};
  // A hang-up is what another instance must not miss before an approval; the rest can wait.
  if (mark == TerminalMark::kHungUp) WriteSigns();
}

void Approvals::WriteSigns() {
  if (signs_.empty() || stopping_) return;
  if (signing_) {
    sign_again_ = true;
    return;
  }
  signing_ = true;
  std::vector<TerminalSign> batch;
  batch.reserve(signs_.size());
  for (auto& [id, sign] : signs_) batch.push_back(std::move(sign));
  signs_.clear();
  OnWorker([this, batch = std::move(batch)]() mutable {
    Error err = requests_->MarkTerminals(batch);
    return [this, batch = std::move(batch), err = std::move(err)]() mutable {
      signing_ = false;
      NoteStore(err);
      // Written with the next poll, unless a later sign came meanwhile.
      if (err)
        for (TerminalSign& sign : batch) signs_.try_emplace(sign.id, std::move(sign));
      if (sign_again_) {
        sign_again_ = false;
        WriteSigns();
      }
    };
  });
}

void Approvals::Abandon(OpenRequest& r, std::string_view from, int64_t gone_for) {
  const std::string rid = r.id;
  Log("request " + rid + ": approval from " + std::string(from) +
      " refused: the terminal stopped waiting " + std::to_string(gone_for) +
      " s ago; the request is abandoned");
  AuditEvent abandoned =
      EventFor(EventKind::kAbandoned, &r, from, json{{"terminal_gone_seconds", gone_for}}, {}, {});
  Remember(r, ClosedLink::State::kAbandoned);
  if (requests_) {
    // Closed in the store too, so that no instance serves it again, with its audit row: of two
    // instances that find the terminal gone, the one that closes it records it. The answer
    // does not wait.
    const bool with_event = StoreAudits();
    OnWorker([this, rid, wall = now().wall, with_event,
              abandoned = std::move(abandoned)]() mutable {
      Result<bool> won = requests_->DecideRequest(rid, StoredState::kAbandoned, "", wall,
                                                  with_event ? &abandoned : nullptr);
      return [this, won = std::move(won), with_event, abandoned = std::move(abandoned)]() mutable {
        if (!won) return NoteStore(won.error());
        NoteStore(Error());
        if (!*won) return;
        if (with_event)
          audit_->Written(abandoned);
        else
          Record(std::move(abandoned));
      };
    });
  } else {
    Record(std::move(abandoned));
  }
  Wake(rid);
  if (OpenRequest* still = ById(rid)) table_.End(*still);
}

// --- waits ---

uint64_t Approvals::Wait(std::string_view id, std::string from, std::chrono::seconds hold,
                         WaitReply reply) {
  const uint64_t key = ++next_key_;
  return WaitAs(key, id, std::move(from), hold, std::move(reply)) ? key : 0;
}

bool Approvals::Arrived(uint64_t key) { return arriving_.erase(key) > 0; }

bool Approvals::WaitAs(uint64_t key, std::string_view id, std::string from,
                       std::chrono::seconds hold, WaitReply reply) {
  // Held, or on its way to a hold: the caller's close notice then reaches it.
  auto pending = [this, key] { return arriving_.count(key) > 0 || held_ids_.count(key) > 0; };
  OpenRequest* r = ById(id);
  if (!r && requests_) {
    arriving_.insert(key);
    Load(id, [this, key, rid = std::string(id), from = std::move(from), hold,
              reply = std::move(reply)](Lookup found) mutable {
      const bool hung_up = !Arrived(key);
      if (found == Lookup::kFound) {
        // Held as any other; if its connection closed meanwhile, let go at once as a held one
        // would be, so that the terminal counts as gone.
        if (WaitAs(key, rid, std::move(from), hold, std::move(reply)) && hung_up) WaitClosed(key);
        return;
      }
      if (hung_up) return;
      WaitAnswer a{
          found == Lookup::kGone ? WaitAnswer::State::kGone : WaitAnswer::State::kUnavailable, {}};
      reply(a);
    });
    return pending();
  }
  if (!r) {
    WaitAnswer gone{WaitAnswer::State::kGone, {}};
    reply(gone);
    return false;
  }
  // Presence is the terminal's: calls from another address (someone with the id) do not count.
  if (from == r->remote) {
    r->last_call = table_.now().steady;
    r->terminal_left = false;
  }
  if (options_.auto_approve && r->state == RequestState::kPending && !deciding_.count(r->id)) {
    const std::string rid = r->id;
    arriving_.insert(key);
    if (requests_) {
      Settle(rid, RequestState::kApproved,
             EventFor(EventKind::kApproved, r, from, json{{"auto_approve", true}}, {}, {}), from,
             "request " + rid + " approved automatically (--auto-approve)",
             [this, key, rid, from, hold, reply = std::move(reply)](Verdict v) mutable {
               const bool hung_up = !Arrived(key);
               if (v.outcome == Outcome::kCannotRecord || v.outcome == Outcome::kSealFailed) {
                 if (hung_up) return;
                 WaitAnswer a{v.outcome == Outcome::kCannotRecord ? WaitAnswer::State::kCannotRecord
                                                                  : WaitAnswer::State::kSealFailed,
                              {}};
                 return reply(a);
               }
               if (WaitAs(key, rid, std::move(from), hold, std::move(reply)) && hung_up)
                 WaitClosed(key);
             });
      return pending();
    }
    CommitThen(rid, EventFor(EventKind::kApproved, r, from, json{{"auto_approve", true}}, {}, {}),
               [this, key, rid, from, hold, reply = std::move(reply)](Error err) mutable {
                 const bool hung_up = !Arrived(key);
                 if (err) {
                   Log("request " + rid + ": not approved automatically: " + err.message());
                   if (hung_up) return;
                   WaitAnswer a{WaitAnswer::State::kCannotRecord, {}};
                   return reply(a);
                 }
                 OpenRequest* current = ById(rid);
                 if (current && current->state == RequestState::kPending) {
                   if (!table_.Approve(*current)) {
                     Log("request " + rid + ": sealing failed");
                     if (hung_up) return;
                     WaitAnswer a{WaitAnswer::State::kSealFailed, {}};
                     return reply(a);
                   }
                   Log("request " + rid + " approved automatically (--auto-approve)");
                   Wake(rid);
                 }
                 if (WaitAs(key, rid, std::move(from), hold, std::move(reply)) && hung_up)
                   WaitClosed(key);
               });
    return pending();
  }
  // Held until the request changes, it expires, or the hold is over; whatever comes first.
  const auto at = table_.now().steady;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->expires - at);
  const auto held_for = std::min<std::chrono::milliseconds>(hold, left);
  if (stopping_ || r->state != RequestState::kPending || held_for.count() <= 0) {
    AnswerWait(id, from, reply);
    return false;
  }

  const auto list = held_.try_emplace(std::string(id)).first;
  list->second.push_back(Held{key, std::move(from), std::move(reply)});
  held_ids_.emplace(key, &list->first);
  hold_ends_.emplace_back(at + held_for, key);
  std::push_heap(hold_ends_.begin(), hold_ends_.end(), std::greater<>());
  ++held_count_;
  ArmHolds();
  return true;
}

void Approvals::WaitClosed(uint64_t key) {
  if (Arrived(key)) return;  // let go once its request is read
  const auto held_id = held_ids_.find(key);
  if (held_id == held_ids_.end()) return;
  auto it = held_.find(*held_id->second);
  auto& list = it->second;
  auto h = std::find_if(list.begin(), list.end(), [key](const Held& x) { return x.key == key; });
  const std::string id = it->first;
  const std::string from = TakeHeld(it, h).from;
  OpenRequest* r = ById(id);
  if (!r || from != r->remote) return;
  r->last_call = table_.now().steady;
  // Another wait of the terminal's still held keeps it present.
  if (!HeldFromTerminal(*r)) {
    r->terminal_left = true;
    Log("request " + r->id + ": the terminal at " + from + " stopped waiting (it hung up)");
    Sign(*r, TerminalMark::kHungUp);
  }
}

Approvals::Held Approvals::TakeHeld(std::unordered_map<std::string, std::vector<Held>>::iterator it,
                                    std::vector<Held>::iterator h) {
  Held out = std::move(*h);
  held_ids_.erase(out.key);
  it->second.erase(h);
  if (it->second.empty()) held_.erase(it);
  --held_count_;
  if (held_count_ == 0) {
    hold_ends_.clear();  // nothing left to end
    ArmHolds();
  }
  return out;
}

void Approvals::ArmHolds() {
  if (hold_ends_.empty() || stopping_) {
    if (hold_timer_) timers_.cancel(hold_timer_);
    hold_timer_ = 0;
    return;
  }
  const auto first = hold_ends_.front().first;
  if (hold_timer_ && hold_timer_due_ <= first) return;  // it fires first, and arms again
  if (hold_timer_) timers_.cancel(hold_timer_);
  hold_timer_due_ = first;
  const auto delay = std::max(std::chrono::milliseconds(0),
                              std::chrono::ceil<std::chrono::milliseconds>(first - now().steady));
  hold_timer_ = timers_.after(delay, [this] {
    hold_timer_ = 0;
    EndHolds();
  });
}

void Approvals::EndHolds() {
  // Only those due now; answering one may hold others, which wait for their own time.
  const auto at = now().steady;
  std::vector<uint64_t> due;
  while (!hold_ends_.empty() && hold_ends_.front().first <= at) {
    std::pop_heap(hold_ends_.begin(), hold_ends_.end(), std::greater<>());
    due.push_back(hold_ends_.back().second);
    hold_ends_.pop_back();
  }
  // A request past its lifetime is answered gone: its waits are woken by the sweep.
  if (!due.empty()) Sweep();
  for (const uint64_t key : due) {
    const auto held_id = held_ids_.find(key);
    if (held_id == held_ids_.end()) continue;  // answered, or let go, meanwhile
    auto it = held_.find(*held_id->second);
    auto& list = it->second;
    auto h = std::find_if(list.begin(), list.end(), [key](const Held& x) { return x.key == key; });
    const std::string id = it->first;
    Held ended = TakeHeld(it, h);
    AnswerWait(id, ended.from, ended.reply);
  }
  ArmHolds();
}

bool Approvals::HeldFromTerminal(const OpenRequest& r) const {
  auto it = held_.find(r.id);
  return it != held_.end() && std::any_of(it->second.begin(), it->second.end(),
                                          [&r](const Held& h) { return h.from == r.remote; });
}

Presence Approvals::TerminalPresence(const OpenRequest& r) const {
  Presence p;
  if (HeldFromTerminal(r)) return p;
  const auto at = table_.now().steady;
  // With several instances the row holds the others' signs: while it cannot be read, the
  // terminal may be waiting on another and is not taken for gone.
  if (watched_ && at - r.sign_read > 2 * kPollEvery) return p;
  const auto silent = at - r.last_call;
  p.gone_for =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(silent).count());
  const auto interval = r.interval.count() > 0 ? r.interval : options_.interval;
  p.waiting = !r.terminal_left && silent <= interval + kPresenceSlack;
  return p;
}

void Approvals::Wake(const std::string& id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  std::vector<Held> list = std::move(it->second);
  held_.erase(it);
  for (const Held& h : list) held_ids_.erase(h.key);
  held_count_ -= list.size();
  if (held_count_ == 0) {
    hold_ends_.clear();
    ArmHolds();
  }
  for (Held& h : list) AnswerWait(id, h.from, h.reply);
}

void Approvals::AnswerWait(std::string_view id, const std::string& from, WaitReply& reply) {
  OpenRequest* r = ById(id);
  if (!r) {
    WaitAnswer gone{WaitAnswer::State::kGone, {}};
    return reply(gone);
  }
  if (from == r->remote) r->last_call = table_.now().steady;
  switch (r->state) {
    case RequestState::kPending: {
      if (from == r->remote) Sign(*r, TerminalMark::kEnded);
      WaitAnswer pending{WaitAnswer::State::kPending, {}};
      return reply(pending);
    }
    case RequestState::kApproved: {
      Delivery d = table_.Deliver(*r, from);
      if (d.copy == 1) Remember(*r, ClosedLink::State::kDelivered);
      json detail = json::object();
      if (d.copy > 1) detail["copy"] = d.copy;
      if (d.first_to != from) {
        // Someone else has the id. The box opens only with the terminal's key, so nothing leaks,
        // but whoever runs the service should hear of it.
        detail["another_address"] = true;
        detail["first_to"] = d.first_to;
        Log("warning: request " + r->id + " delivered again, to " + from +
            "; its first copy went to " + d.first_to + ": another address knows its id");
      } else {
        Log("request " + r->id + " delivered to " + from +
            (d.copy > 1 ? " (copy " + std::to_string(d.copy) + ")" : ""));
      }
      Record(EventFor(EventKind::kDelivered, r, from, std::move(detail), {}, {}));
      if (requests_ && store_calls_ < kMaxStoreCalls) {
        // Counted in the store for another instance's later copy; the answer does not wait.
        ++store_calls_;
        OnWorker([this, rid = r->id, from, wall = now().wall] {
          Result<uint32_t> copies = requests_->MarkDelivered(rid, from, wall);
          return [this, err = copies ? Error() : copies.take_error()] {
            --store_calls_;
            NoteStore(err);
          };
        });
      }
      WaitAnswer ready{WaitAnswer::State::kReady, std::move(d.box)};
      reply(ready);
      WipeString(ready.box);
      return;
    }
    case RequestState::kDenied: {
      // The terminal stops at this answer; the request ends with it.
      Log("request " + r->id + ": denial reported to the client");
      table_.End(*r);
      WaitAnswer denied{WaitAnswer::State::kDenied, {}};
      return reply(denied);
    }
  }
}

void Approvals::Sweep() {
  for (const OpenRequest& r : table_.Expire()) {
    Remember(r, ClosedLink::State::kExpired);
    // With a requests' store, the sweep there records each expiry once, whoever held it.
    if (requests_) {
      Wake(r.id);
      continue;
    }
    Log("request " + r.id + " expired");
    Record(EventFor(EventKind::kExpired, &r, r.remote, json::object(), {}, {}));
    Wake(r.id);
  }
}

void Approvals::ScheduleSweep() {
  sweep_timer_ = timers_.after(std::chrono::seconds(1), [this] {
    sweep_timer_ = 0;
    Sweep();
    if (!stopping_ && table_.size() > 0) ScheduleSweep();
  });
}

void Approvals::Stop() {
  stopping_ = true;
  for (TimerId* t : {&sweep_timer_, &refresh_timer_, &refusal_timer_, &poll_timer_}) {
    if (*t) timers_.cancel(*t);
    *t = 0;
  }
  EndRefusalWindow();
  auto held = std::move(held_);
  held_.clear();
  held_ids_.clear();
  held_count_ = 0;
  hold_ends_.clear();
  ArmHolds();
  for (auto& [id, list] : held) {
    for (Held& h : list) {
      WaitAnswer pending{WaitAnswer::State::kPending, {}};
      h.reply(pending);
    }
  }
}

// --- the requests' store ---

bool Approvals::StoreAudits() const {
  return audit_ && requests_ && dynamic_cast<AuditSink*>(requests_) == audit_->Writer();
}

void Approvals::NoteStore(const Error& e) {
  if (e && !store_away_) {
    store_away_ = true;
    Log("the database cannot be reached: " + e.message() +
        "; calls that need it are refused until it answers again");
  } else if (!e && store_away_) {
    store_away_ = false;
    Log("the database answers again");
  }
}

void Approvals::Load(std::string_view id, std::function<void(Lookup)> then) {
  if (ById(id)) return then(Lookup::kFound);
  if (!requests_ || !LooksLikeId(id) || stopping_) return then(Lookup::kGone);
  Fetch(std::string(id), false, std::move(then));
}

void Approvals::LoadByLink(std::string_view link, std::function<void(Lookup)> then) {
  const bool held = ByLink(link) != nullptr;
  if (!requests_ || link.empty() || link.size() > 64 || stopping_)
    return then(held ? Lookup::kFound : Lookup::kGone);
  // One instance alone knows what it holds. With several, the row says what another decided
  // and where the terminal was last seen; a closed request's row says what became of it.
  if (held && !watched_) return then(Lookup::kFound);
  Fetch(LinkHash(link), true, std::move(then));
}

void Approvals::Fetch(std::string key, bool by_link, std::function<void(Lookup)> then) {
  const std::string slot = (by_link ? "link " : "id ") + key;
  auto [it, first] = loading_.try_emplace(slot);
  it->second.push_back(std::move(then));
  if (!first) return;  // one read serves every caller of the moment
  if (store_calls_ >= kMaxStoreCalls || store_lookups_ >= kMaxStoreLookups) {
    std::vector<std::function<void(Lookup)>> waiting = std::move(it->second);
    loading_.erase(it);
    OpenRequest* held = by_link ? table_.FindByLink(key) : ById(key);
    if (held) held->sign_read = {};
    for (auto& fn : waiting) fn(held ? Lookup::kFound : Lookup::kUnavailable);
    return;
  }
  ++store_calls_;
  ++store_lookups_;
  OnWorker([this, key = std::move(key), by_link, slot] {
    Result<std::optional<StoredRequest>> row =
        by_link ? requests_->FindRequestByLink(key) : requests_->FindRequest(key);
    return [this, key, by_link, slot, row = std::move(row)]() mutable {
      --store_calls_;
      --store_lookups_;
      Lookup found = Lookup::kGone;
      OpenRequest* held = by_link ? table_.FindByLink(key) : ById(key);
      if (!row) {
        NoteStore(row.error());
        // What is held is served as it stands, its terminal's presence unknown.
        if (held) held->sign_read = {};
        found = held ? Lookup::kFound : Lookup::kUnavailable;
      } else {
        NoteStore(Error());
        const StoredRequest* got = row->has_value() ? &**row : nullptr;
        if (got) Learn(*got);
        if (held && got) {
          const std::string id = held->id;
          Refresh(id, got);
          held = ById(id);
        }
        // A request this instance saw close stays closed while its row does not say so yet.
        const bool closed_here =
            got && got->state == StoredState::kPending && closed_.count(got->link_hash);
        if (held || (got && !closed_here && Adopt(*got))) found = Lookup::kFound;
      }
      auto loading = loading_.find(slot);
      if (loading == loading_.end()) return;
      std::vector<std::function<void(Lookup)>> waiting = std::move(loading->second);
      loading_.erase(loading);
      for (auto& fn : waiting) fn(found);
    };
  });
}

OpenRequest* Approvals::Adopt(const StoredRequest& row) {
  const Now at = now();
  if (row.state == StoredState::kExpired || row.state == StoredState::kAbandoned ||
      row.expires <= at.wall || !bundles_)
    return nullptr;
  OpenRequest r;
  r.id = row.id;
  r.link_hash = row.link_hash;
  r.csrf = row.form_token;
  r.last_call = at.steady;  // as if it called now: it did, or the caller is its approver
  if (watched_) {
    // Other instances may have served its calls: the row's sign says when it last called.
    r.last_call = {};
    ReadSign(r, row);
  }
  if (!DecodeKey(row.public_key, r.public_key)) {
    Log("request " + row.id + " in the store has an unreadable public key: not served");
    return nullptr;
  }
  // Served with the bundle of that name in the set this instance serves now.
  for (const Bundle& b : *bundles_)
    if (b.name == row.bundle) r.bundle = &b;
  if (!r.bundle) {
    Log("request " + row.id + " asks for bundle " + LogSafe(row.bundle) +
        ", which this instance does not serve");
    return nullptr;
  }
  for (const std::string& name : row.names) {
    auto it = std::find(r.bundle->names.begin(), r.bundle->names.end(), name);
    if (it == r.bundle->names.end() || !r.bundle->values.count(name)) {
      Log("request " + row.id + " asks for " + LogSafe(name) + ", which bundle " +
          LogSafe(row.bundle) + " here does not hold");
      return nullptr;
    }
    r.names.push_back(*it);
  }
  r.bundles = bundles_;
  r.format = row.format;
  r.remote = row.client_address;
  r.user_agent = row.user_agent;
  r.expires_wall = row.expires;
  r.expires = at.steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              row.expires - at.wall);
  switch (row.state) {
    case StoredState::kPending:
      break;
    case StoredState::kApproved:
    case StoredState::kDelivered:
      r.state = RequestState::kApproved;
      r.sealed = std::make_unique<Sealed>(row.sealed_box);
      r.sealed->deliveries = row.copies;
      r.sealed->first_delivered_to = row.delivered_to;
      // A copy for a late call of the terminal: the grace period counts from here.
      if (r.deliveries() > 0)
        r.expires = std::min(r.expires, at.steady + options_.limits.delivery_grace);
      break;
    case StoredState::kDenied:
      r.state = RequestState::kDenied;
      break;
    default:
      return nullptr;
  }
  OpenRequest* held = table_.Adopt(std::move(r));
  if (held && !sweep_timer_) ScheduleSweep();
  return held;
}

void Approvals::Refresh(const std::string& id, const StoredRequest* row) {
  if (unstored_.count(id) || deciding_.count(id)) return;
  OpenRequest* r = table_.Find(id);
  if (!r || r->state != RequestState::kPending) return;
  if (!row) {
    Remember(*r, ClosedLink::State::kExpired);
    table_.End(*r);
    return Wake(id);
  }
  ReadSign(*r, *row);
  Learn(*row);  // what became of it, as of when the row says
  switch (row->state) {
    case StoredState::kExpired:
    case StoredState::kAbandoned:
      table_.End(*r);
      return Wake(id);
    case StoredState::kApproved:
    case StoredState::kDelivered:
      table_.Approved(*r, row->sealed_box);
      Log("request " + id + " was approved on another instance");
      return Wake(id);
    case StoredState::kDenied:
      table_.Deny(*r);
      Log("request " + id + " was denied on another instance");
      return Wake(id);
    case StoredState::kPending:
      return;
  }
}

void Approvals::Reread(std::vector<std::string> ids) {
  if (!requests_) return;
  for (std::string& id : ids) reread_next_.insert(std::move(id));
  if (rereading_ || reread_next_.empty()) return;
  rereading_ = true;
  std::vector<std::string> batch(reread_next_.begin(), reread_next_.end());
  reread_next_.clear();
  OnWorker([this, batch = std::move(batch)]() mutable {
    Result<std::vector<StoredRequest>> rows = requests_->FindRequests(batch);
    return [this, batch = std::move(batch), rows = std::move(rows)] {
      rereading_ = false;
      if (!rows) {
        NoteStore(rows.error());  // read again with the next poll
      } else {
        NoteStore(Error());
        std::unordered_map<std::string_view, const StoredRequest*> by_id;
        for (const StoredRequest& row : *rows) by_id.emplace(row.id, &row);
        for (const std::string& id : batch) {
          const auto it = by_id.find(id);
          Refresh(id, it == by_id.end() ? nullptr : it->second);
        }
      }
      if (!reread_next_.empty() && !stopping_) Reread({});
    };
  });
}

RequestWatcher Approvals::Watcher() {
  if (!timers_.post) return [](std::string_view) {};
  // Another instance may decide what this one holds: from now on held requests are read again.
  watched_ = true;
  return [this, box = mailbox_](std::string_view id) {
    Mailbox::Deliver(box, [this, id = std::string(id)] {
      std::vector<std::string> ids;
      if (!id.empty()) {
        if (table_.Find(id)) ids.push_back(id);
      } else {
        // Wake-ups may have been lost: every held request is read again.
        for (const auto& [held_id, list] : held_) ids.push_back(held_id);
      }
      Reread(std::move(ids));
    });
  };
}

void Approvals::SchedulePoll() {
  poll_timer_ = timers_.after(kPollEvery, [this] {
    poll_timer_ = 0;
    if (stopping_) return;
    // The fallback for a lost notification: the held requests, read again.
    if (watched_) {
      std::vector<std::string> ids;
      for (const auto& [id, list] : held_) {
        ids.push_back(id);
        // Where the terminal is held here, the others read that it still waits.
        const OpenRequest* r = table_.Find(id);
        if (r && r->state == RequestState::kPending && HeldFromTerminal(*r))
          Sign(*r, TerminalMark::kHeld);
      }
      WriteSigns();
      Reread(std::move(ids));
    }
    SweepStore();
    SchedulePoll();
  });
}

void Approvals::SweepStore() {
  if (sweeping_store_) return;
  sweeping_store_ = true;
  const bool prune = ++sweeps_ % kDeleteEverySweeps == 0;
  const auto wall = now().wall;
  const auto keep = options_.limits.lifetime + options_.limits.delivery_grace;
  OnWorker([this, wall, prune, keep] {
    Result<std::vector<StoredRequest>> swept = requests_->SweepExpired(wall);
    if (swept && prune) (void)requests_->DeleteClosedRequests(wall - keep);
    return [this, swept = std::move(swept)]() mutable {
      sweeping_store_ = false;
      if (!swept) return NoteStore(swept.error());
      NoteStore(Error());
      for (const StoredRequest& row : *swept) {
        Log("request " + row.id + " expired");
        AuditEvent e =
            EventFor(EventKind::kExpired, nullptr, row.client_address, json::object(), row.id, {});
        e.bundle = row.bundle;
        Record(std::move(e));
        if (OpenRequest* r = table_.Find(row.id)) {
          Remember(*r, ClosedLink::State::kExpired);
          table_.End(*r);
          Wake(row.id);
        }
      }
    };
  });
}

void Approvals::Settle(const std::string& id, RequestState decision, AuditEvent event,
                       std::string from, std::string logged_as, std::function<void(Verdict)> done) {
  Verdict v;
  OpenRequest* r = table_.Find(id);
  if (!r) {
    v.outcome = Outcome::kExpiredMeanwhile;
    return done(std::move(v));
  }
  v.bundle = r->bundle->name;
  if (store_calls_ >= kMaxStoreCalls) {
    Log("request " + id + ": decision from " + from +
        " not made: too many calls wait for the store");
    v.outcome = Outcome::kCannotRecord;
    v.what = "too many calls wait for the database";
    return done(std::move(v));
  }
  std::string box;
  if (decision == RequestState::kApproved) {
    Rebind(*r);
    Result<std::string> sealed = SealRequest(*r);
    if (!sealed) {
      Log("request " + id + ": sealing failed");
      Record(EventFor(EventKind::kRefused, r, from, json{{"reason", "sealing failed"}}, {}, {}));
      v.outcome = Outcome::kSealFailed;
      return done(std::move(v));
    }
    box = std::move(*sealed);
  }
  // Where the store is not the audit's writer, the event is committed first, as without one.
  const bool with_event = StoreAudits();
  auto decide = [this, id, decision, event, box, from, logged_as, with_event, v,
                 done = std::move(done)](Error committed) mutable {
    if (committed) {
      Log("request " + id + ": decision from " + from + " not made: the audit cannot record it (" +
          committed.message() + ")");
      v.outcome = Outcome::kCannotRecord;
      v.what = committed.message();
      return done(std::move(v));
    }
    deciding_.insert(id);
    ++store_calls_;
    const auto wall = now().wall;
    OnWorker([this, id, decision, event = std::move(event), box, with_event, wall,
              from = std::move(from), logged_as = std::move(logged_as), v,
              done = std::move(done)]() mutable {
      const StoredState state =
          decision == RequestState::kApproved ? StoredState::kApproved : StoredState::kDenied;
      Result<bool> won =
          requests_->DecideRequest(id, state, box, wall, with_event ? &event : nullptr);
      Result<std::optional<StoredRequest>> row = std::optional<StoredRequest>();
      if (won && !*won) row = requests_->FindRequest(id);
      return [this, id, decision, event = std::move(event), box = std::move(box), with_event,
              won = std::move(won), row = std::move(row), from = std::move(from),
              logged_as = std::move(logged_as), v, done = std::move(done)]() mutable {
        deciding_.erase(id);
        --store_calls_;
        if (!won) {
          NoteStore(won.error());
          Log("request " + id + ": decision from " + from + " not made: " + won.error().message());
          v.outcome = Outcome::kCannotRecord;
          v.what = won.error().message();
          WipeString(box);
          return done(std::move(v));
        }
        NoteStore(Error());
        if (!*won) {
          WipeString(box);
          if (row) Refresh(id, row->has_value() ? &**row : nullptr);
          const std::optional<StoredRequest>* found = row ? &*row : nullptr;
          const StoredState now_state =
              found && found->has_value() ? (*found)->state : StoredState::kExpired;
          v.outcome = now_state == StoredState::kApproved || now_state == StoredState::kDelivered
                          ? Outcome::kApprovedAlready
                      : now_state == StoredState::kDenied ? Outcome::kDeniedAlready
                                                          : Outcome::kExpiredMeanwhile;
          Log("request " + id + ": decision from " + from +
              " not made: decided already, or expired");
          return done(std::move(v));
        }
        if (OpenRequest* held = table_.Find(id)) {
          if (decision == RequestState::kApproved)
            table_.Approved(*held, std::move(box));
          else
            table_.Deny(*held);
          Remember(*held, decision == RequestState::kApproved ? ClosedLink::State::kApproved
                                                              : ClosedLink::State::kDenied);
        }
        WipeString(box);
        Log(logged_as);
        if (with_event)
          audit_->Written(event);
        else if (decision == RequestState::kDenied)
          Record(std::move(event));
        Wake(id);
        done(std::move(v));
      };
    });
  };
  if (with_event || !audit_) return decide(Error());
  if (decision == RequestState::kDenied) return decide(Error());  // recorded once it is made
  CommitThen(id, event, std::move(decide));
}

}  // namespace tamrix::service
