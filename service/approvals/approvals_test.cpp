// The approvals layer without HTTP: requests opened, viewed, decided, held and delivered on a
// fake clock and fake timers, with an audit sink that commits when the test says so; the
// approvers read from a real store in a temporary data directory.

#include "service/approvals/approvals.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/store/store.hpp"
#include "service/testing/fake_loop.hpp"
#include "service/testing/memory_sink.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

using namespace std::chrono_literals;
using State = WaitAnswer::State;
using test::FakeLoop;
using test::MemorySink;

// Builds a one-bundle set whose single name "TOKEN" carries `value`, with the id derived from the
// bundle's name. The set is handed out as a shared pointer to const, so the approvals and any open
// request can hold the same set. The reload tests watch it through weak pointers to see when the
// last holder lets it go.
std::shared_ptr<const std::vector<Bundle>> BundleSet(const std::string& name,
                                                     const std::string& value) {
  Bundle b;
  b.name = name;
  b.id = BundleId(name);
  b.names = {"TOKEN"};
  b.values = {{"TOKEN", value}};
  auto set = std::make_shared<std::vector<Bundle>>();
  set->push_back(std::move(b));
  return set;
}

// A wait's answer, once it has come.
struct Waiter {
  // The answers live behind a shared pointer. Copies of a Waiter and the reply callback therefore
  // all see one list. A Waiter returned by value, or pushed into a vector, still sees answers that
  // arrive later.
  std::shared_ptr<std::vector<WaitAnswer>> answers = std::make_shared<std::vector<WaitAnswer>>();
  WaitReply reply() {
    // The callback captures the shared list, not `this`, so it stays valid after the Waiter is
    // copied, moved or destroyed.
    return [answers = answers](WaitAnswer& a) { answers->push_back(a); };
  }
  bool answered() const { return !answers->empty(); }
  // kPending comes back both before any answer and when the last answer itself was pending. Tests
  // that must tell these apart also check answered().
  State state() const { return answers->empty() ? State::kPending : answers->back().state; }
  // Reads the last answer, so call it only once answered() is true.
  const std::string& box() const { return answers->back().box; }
};

// Each test gets its own fake loop, memory audit sink, client key and first bundle set.
// `approvals_` is built by Start or StartWithWorker.
class ApprovalsTest : public ::testing::Test {
 protected:
  void Start(ApproverStore* store = nullptr, ApprovalsOptions options = {}) {
    // The limits are overwritten whatever the caller passed. The timing tests rely on the first
    // field being the 60 s request lifetime (40 s, then 20 s left). They rely on the last being
    // the 30 s the box stays after its first delivery.
    options.limits = TableLimits{60s, 100, 20, 100, 30s};
    // The approvals get the fake clock and timers, so nothing happens until loop_.Advance runs due
    // timers.
    approvals_ =
        std::make_unique<Approvals>(set_, options, loop_.clock(), loop_.timers(), &audit_, store);
  }

  // As the service runs them: store calls on the approvals' worker, their results handed to
  // `post` (the loop).
  void StartWithWorker(std::function<void(std::function<void()>)> post, ApproverStore* store,
                       RequestStore* requests = nullptr) {
    // A copy of the fake timers with only `post` replaced. Results of store calls made on the
    // worker are queued to the given poster rather than run at once.
    Timers timers = loop_.timers();
    timers.post = std::move(post);
    ApprovalsOptions options;
    options.limits = TableLimits{60s, 100, 20, 100, 30s};
    approvals_ = std::make_unique<Approvals>(set_, options, loop_.clock(), timers, &audit_, store,
                                             nullptr, requests);
  }

  // A terminal's create for every name of the first bundle.
  OpenCall CreateFrom(const std::string& from) {
    OpenCall call;
    call.request.public_key = key_.pk;
    call.request.bundles = approvals_->bundles();
    // Points into the set this call itself holds. The pointer stays valid while the set is kept
    // alive. Because the set is taken from approvals_->bundles() now, a request opened after
    // ReplaceBundles uses the new set.
    call.request.bundle = &call.request.bundles->front();
    // Asks for every name the bundle has, so a sealed box should carry each of its values.
    call.request.names.assign(call.request.bundle->names.begin(), call.request.bundle->names.end());
    call.request.format = "sh";
    call.request.remote = from;
    call.sent_format = "sh";
    return call;
  }

  OpenedRequest Open(const std::string& from = "127.0.0.1") {
    // Uses the synchronous Open. A refusal fails the test but the result is still returned, so
    // later steps run and report their own failures.
    OpenedRequest o = approvals_->Open(CreateFrom(from));
    EXPECT_EQ(o.refusal, OpenRefusal::kNone);
    return o;
  }

  // A caller with the page's form token.
  Caller With(const OpenedRequest& o, const std::string& from = "127.0.0.1") {
    Caller c;
    c.from = from;
    // The form token is taken from the live request. If Find returns null the token is empty, and
    // the check then accepts only an empty expected value.
    const std::string csrf = approvals_->Find(o.id) ? approvals_->Find(o.id)->csrf : "";
    // The check compares what the page expects against the captured token. Tests spoil it by
    // swapping in a check that always fails or by clearing it.
    c.form_token_ok = [csrf](std::string_view expected) { return expected == csrf; };
    return c;
  }

  // Starts a decision; its verdict lands in the returned slot once it is taken.
  std::shared_ptr<std::optional<Verdict>> Decide(const OpenedRequest& o, Approvals::Choice choice,
                                                 Caller caller) {
    // Shared so the callback can fill it after Decide returns. It stays empty while the audit
    // record is held uncommitted, and it stays empty for good if the approvals are destroyed
    // first.
    auto slot = std::make_shared<std::optional<Verdict>>();
    approvals_->Decide(o.link, choice, caller, [slot](Verdict v) { *slot = std::move(v); });
    return slot;
  }

  Waiter Wait(const OpenedRequest& o, std::chrono::seconds hold = 30s,
              const std::string& from = "127.0.0.1") {
    Waiter w;
    // The key Wait returns is dropped here. Only the holds test needs it, to let a hold go.
    approvals_->Wait(o.id, from, hold, w.reply());
    return w;
  }

  // The kinds of the audit events, in the order the sink took them.
  std::vector<std::string> Kinds() const { return audit_.Kinds(); }

  FakeLoop loop_;
  MemorySink audit_;
  ::tamrix::test::ClientKey key_;
  std::shared_ptr<const std::vector<Bundle>> set_ = BundleSet("app", "tok-first-0001");
  // Declared last, so it is destroyed first. The approvals never outlive the loop, sink or key
  // they were given pointers to.
  std::unique_ptr<Approvals> approvals_;
};

TEST_F(ApprovalsTest, AnApprovalIsRecordedThenSealedThenWakesTheWaitThenDelivers) {
  Start();
  OpenedRequest o = Open();
  Waiter held = Wait(o);
  EXPECT_FALSE(held.answered());
  EXPECT_EQ(approvals_->held(), 1u);

  // While `hold` is set, the sink keeps records uncommitted until Release.
  audit_.hold = true;
  auto verdict = Decide(o, Approvals::Choice::kApprove, With(o));
  // Not yet on disk: nothing is decided, the wait stays held, a second decision waits.
  EXPECT_FALSE(verdict->has_value());
  EXPECT_FALSE(held.answered());
  // A second decision arrives while the first is still being recorded. It is answered at once with
  // kBeingDecided, and its denial is not applied.
  auto second = Decide(o, Approvals::Choice::kDeny, With(o));
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->outcome, Outcome::kBeingDecided);

  // Committing the approval does several things in order: the verdict is returned, the held wait
  // wakes with the sealed box, and only then is the delivery recorded.
  audit_.Release();
  ASSERT_TRUE(verdict->has_value());
  EXPECT_EQ((*verdict)->outcome, Outcome::kDone);
  ASSERT_TRUE(held.answered());
  EXPECT_EQ(held.state(), State::kReady);
  // Decrypting the box with the client key must reveal the bundle's value.
  EXPECT_NE(key_.Open(held.box()).find("tok-first-0001"), std::string::npos);
  EXPECT_EQ(approvals_->held(), 0u);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"opened", "approved", "delivered"}));
  // An approval made through the link alone, without a passkey, is recorded as by "link".
  EXPECT_EQ(audit_.events[1].who, "link");
}

TEST_F(ApprovalsTest, RefusedDecisionsLeaveTheRequestOpen) {
  struct Case {
    const char* name;
    std::function<void(Caller&, OpenedRequest&)> spoil;
    Approvals::Choice choice;
    Outcome outcome;
    const char* reason;  ///< of the refusal recorded; null: none
    bool names_request;  ///< the refusal's row names the request
  };
  // Each case spoils either the caller or a copy of the opened request before deciding. Refusals
  // about the link are recorded under reason "link" without a request id, since no request
  // matched. A bad form token is found after the link resolved, so its row names the request. An
  // unknown choice records nothing.
  const std::vector<Case> cases = {
      {"wrong link", [](Caller&, OpenedRequest& o) { o.link.back() ^= 1; },
       Approvals::Choice::kApprove, Outcome::kGone, "link", false},
      {"the request id for a link", [](Caller&, OpenedRequest& o) { o.link = o.id; },
       Approvals::Choice::kDeny, Outcome::kGone, "link", false},
      {"empty link", [](Caller&, OpenedRequest& o) { o.link.clear(); }, Approvals::Choice::kDeny,
       Outcome::kGone, "link", false},
      {"wrong form token",
       [](Caller& c, OpenedRequest&) { c.form_token_ok = [](std::string_view) { return false; }; },
       Approvals::Choice::kApprove, Outcome::kBadFormToken, "csrf", true},
      {"no form token check", [](Caller& c, OpenedRequest&) { c.form_token_ok = nullptr; },
       Approvals::Choice::kDeny, Outcome::kBadFormToken, "csrf", true},
      {"unknown choice", [](Caller&, OpenedRequest&) {}, Approvals::Choice::kOther,
       Outcome::kUnknownChoice, nullptr, false},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedRequest o = Open();
    const OpenedRequest real = o;
    Caller caller = With(o);
    // Flipping the last bit of the link's last character must already miss. Passing the request id
    // as the link must miss too, so the id and the link are not interchangeable.
    c.spoil(caller, o);
    // Counting events before the decision lets the case check that exactly one row, or none, was
    // added.
    const size_t before = audit_.events.size();
    auto verdict = Decide(o, c.choice, caller);
    // Restores the real id, so the wait below asks about the actual request.
    o = real;
    ASSERT_TRUE(verdict->has_value());
    EXPECT_EQ((*verdict)->outcome, c.outcome);
    if (c.reason) {
      ASSERT_EQ(audit_.events.size(), before + 1);
      EXPECT_EQ(audit_.events.back().detail["reason"], c.reason);
      EXPECT_EQ(audit_.events.back().request, c.names_request ? o.id : "");
    } else {
      EXPECT_EQ(audit_.events.size(), before);
    }
    // A 0 s hold answers at once. kPending shows the request is still open after each refused
    // decision.
    EXPECT_EQ(Wait(o, 0s).state(), State::kPending);
  }
}

TEST_F(ApprovalsTest, ADenialEndsTheHeldWaitAndTheRequest) {
  Start();
  OpenedRequest o = Open();
  Waiter held = Wait(o);
  auto verdict = Decide(o, Approvals::Choice::kDeny, With(o));
  ASSERT_TRUE(verdict->has_value());
  EXPECT_EQ((*verdict)->outcome, Outcome::kDone);
  // The denial wakes the held wait with kDenied straight away; no audit hold is set.
  EXPECT_EQ(held.state(), State::kDenied);
  // Reported once: the request is gone after that.
  EXPECT_EQ(Wait(o).state(), State::kGone);
  // The link's holder still hears what became of it.
  auto again = Decide(o, Approvals::Choice::kApprove, With(o));
  // A later decision through the same link is answered kClosed and says how the request ended.
  EXPECT_EQ((*again)->outcome, Outcome::kClosed);
  EXPECT_EQ((*again)->closed.state, ClosedLink::State::kDenied);
  // No "delivered" follows a denial, since nothing was sealed.
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"opened", "denied"}));
}

TEST_F(ApprovalsTest, AHoldEndsAtItsTimeAndTheRequestAtItsLifetime) {
  Start();
  OpenedRequest o = Open();
  Waiter short_hold = Wait(o, 5s);
  // A 5 s hold is not answered at 4 s and is answered kPending at exactly 5 s. The request itself
  // stays open.
  loop_.Advance(4s);
  EXPECT_FALSE(short_hold.answered());
  loop_.Advance(1s);
  EXPECT_EQ(short_hold.state(), State::kPending);

  loop_.Advance(35s);
  // By now 40 s of the 60 s lifetime have passed. A 30 s hold is therefore cut short by the
  // request's expiry, 20 s later.
  Waiter until_expiry = Wait(o, 30s);  // 20 s of the lifetime left
  loop_.Advance(19s);
  EXPECT_FALSE(until_expiry.answered());
  loop_.Advance(1s);
  // At 60 s the wait hears kGone, and the expiry is audited.
  EXPECT_EQ(until_expiry.state(), State::kGone);
  EXPECT_EQ(Kinds().back(), "expired");
  EXPECT_EQ(loop_.pending_timers(), 0u);  // no store: no refresh; the sweep stops when empty
}

// The holds share one timer: each still ends at its own time, whichever order they came in,
// and one let go (its connection closed) leaves the others their times.
TEST_F(ApprovalsTest, HoldsOfDifferentLengthsEachEndAtTheirOwnTime) {
  Start();
  OpenedRequest o = Open(), p = Open();
  struct Hold {
    std::chrono::seconds length;
    const OpenedRequest* request;
    bool closed;  // its connection closes at once: never answered
  };
  // Lengths come in mixed order, and two holds share each request. The single timer cannot simply
  // follow arrival order. The second hold is let go at once.
  const Hold holds[] = {
      {20s, &o, false}, {5s, &o, true}, {10s, &p, false}, {5s, &p, false}, {15s, &o, false}};
  std::vector<Waiter> waiters;
  for (const Hold& h : holds) {
    Waiter w;
    // A non-zero key identifies the hold, so WaitClosed can let it go.
    const uint64_t key = approvals_->Wait(h.request->id, "127.0.0.9", h.length, w.reply());
    ASSERT_NE(key, 0u);
    if (h.closed) approvals_->WaitClosed(key);
    waiters.push_back(w);
  }
  // Five holds were placed and one was let go, leaving four held.
  EXPECT_EQ(approvals_->held(), 4u);
  for (int second = 1; second <= 20; ++second) {
    loop_.Advance(1s);
    for (size_t i = 0; i < waiters.size(); ++i) {
      SCOPED_TRACE("hold " + std::to_string(i) + " at " + std::to_string(second) + " s");
      // A hold is due once the elapsed seconds reach its length. The check expects exactly one
      // answer from then on, so none is answered twice. The hold that was let go is never
      // answered.
      const bool due = !holds[i].closed && second >= holds[i].length.count();
      EXPECT_EQ(waiters[i].answers->size(), due ? 1u : 0u);
    }
  }
  // After 20 s even the longest hold has ended, and nothing is held.
  EXPECT_EQ(approvals_->held(), 0u);
}

TEST_F(ApprovalsTest, AnApprovalWhoseRequestExpiresWhileItIsRecordedIsGone) {
  Start();
  OpenedRequest o = Open();
  // 40 s gone leaves 20 s of the request's 60 s lifetime.
  loop_.Advance(40s);
  Waiter held = Wait(o);  // held until the request expires, 20 s on
  audit_.hold = true;
  auto verdict = Decide(o, Approvals::Choice::kApprove, With(o));
  // 61 s passes while the approval's record is still uncommitted. The sweep expires the request in
  // the meantime.
  loop_.Advance(21s);
  EXPECT_EQ(held.state(), State::kGone);  // expired, answered by the sweep
  audit_.Release();
  ASSERT_TRUE(verdict->has_value());
  // The late commit is reported as kExpiredMeanwhile. The wait already answered kGone is not
  // answered again, and no delivery is recorded.
  EXPECT_EQ((*verdict)->outcome, Outcome::kExpiredMeanwhile);
  EXPECT_EQ(held.answers->size(), 1u);
  for (const std::string& kind : Kinds()) EXPECT_NE(kind, "delivered");
}

TEST_F(ApprovalsTest, AnApprovalTheAuditRefusesIsNotMade) {
  Start();
  OpenedRequest o = Open();
  Waiter held = Wait(o);
  // With the sink refusing writes, the approval is not made. The request stays open and the held
  // wait stays held.
  audit_.writable = false;
  auto verdict = Decide(o, Approvals::Choice::kApprove, With(o));
  ASSERT_TRUE(verdict->has_value());
  EXPECT_EQ((*verdict)->outcome, Outcome::kCannotRecord);
  EXPECT_FALSE(held.answered());
  audit_.writable = true;
  // Once the sink accepts writes again, the same link can approve, and the held wait gets its box.
  auto retry = Decide(o, Approvals::Choice::kApprove, With(o));
  EXPECT_EQ((*retry)->outcome, Outcome::kDone);
  EXPECT_EQ(held.state(), State::kReady);
}

TEST_F(ApprovalsTest, TheBoxStaysForTheGracePeriodAfterItsFirstDelivery) {
  Start();
  OpenedRequest o = Open();
  ASSERT_EQ((*Decide(o, Approvals::Choice::kApprove, With(o)))->outcome, Outcome::kDone);
  // The decision is already made, so a 0 s wait is answered at once with the box. This first
  // delivery starts the 30 s grace period.
  EXPECT_EQ(Wait(o, 0s, "127.0.0.1").state(), State::kReady);
  loop_.Advance(29s);
  // A second address 29 s later still gets a copy. The audit row counts it as copy 2 and names the
  // first address.
  Waiter other = Wait(o, 0s, "127.0.0.9");
  EXPECT_EQ(other.state(), State::kReady);
  EXPECT_NE(key_.Open(other.box()).find("tok-first-0001"), std::string::npos);
  EXPECT_EQ(audit_.events.back().detail["copy"], 2);
  EXPECT_EQ(audit_.events.back().detail["first_to"], "127.0.0.1");
  loop_.Advance(1s);
  // At 30 s after the first delivery the box is gone.
  EXPECT_EQ(Wait(o, 0s).state(), State::kGone);
}

TEST_F(ApprovalsTest, StopAnswersHeldWaitsPendingAndLaterOnesAtOnce) {
  Start();
  OpenedRequest a = Open(), b = Open();
  Waiter wa = Wait(a), wb1 = Wait(b), wb2 = Wait(b);
  // Stop answers every held wait at once with kPending, whichever request it was on. Nothing stays
  // held.
  approvals_->Stop();
  for (const Waiter* w : {&wa, &wb1, &wb2}) EXPECT_EQ(w->state(), State::kPending);
  EXPECT_TRUE(wa.answered());
  EXPECT_EQ(approvals_->held(), 0u);
  Waiter later = Wait(a);
  // A wait started after Stop is answered immediately rather than held.
  EXPECT_TRUE(later.answered());
  // No timer is left pending after Stop.
  EXPECT_EQ(loop_.pending_timers(), 0u);
}

TEST_F(ApprovalsTest, ADecisionCommittedAfterTheApprovalsAreGoneIsDropped) {
  Start();
  OpenedRequest o = Open();
  audit_.hold = true;
  auto verdict = Decide(o, Approvals::Choice::kApprove, With(o));
  // The approvals are destroyed while their record is uncommitted. When the sink commits
  // afterwards, no verdict is returned.
  approvals_.reset();
  audit_.Release();
  EXPECT_FALSE(verdict->has_value());
}

TEST_F(ApprovalsTest, ARequestWhoseBundleAReloadDroppedSealsTheSetItWasOpenedOn) {
  // The set is kept alive by the request until it ends.
  Start();
  // The request below is opened on this second set, not the fixture's first one.
  approvals_->ReplaceBundles(BundleSet("app", "tok-second-0002"));
  OpenedRequest stranded = Open();
  // A weak pointer observes the second set's lifetime without keeping it alive.
  std::weak_ptr<const std::vector<Bundle>> second = approvals_->bundles();
  set_.reset();
  // The new set has no bundle named "app". The approvals themselves no longer hold the second set.
  approvals_->ReplaceBundles(BundleSet("other", "tok-third-0003"));
  EXPECT_FALSE(second.expired());  // `stranded` holds it

  ASSERT_EQ((*Decide(stranded, Approvals::Choice::kApprove, With(stranded)))->outcome,
            Outcome::kDone);
  Waiter w = Wait(stranded, 0s);
  ASSERT_EQ(w.state(), State::kReady);
  // The stranded request seals the value from the set it was opened on.
  EXPECT_NE(key_.Open(w.box()).find("tok-second-0002"), std::string::npos);

  // Past the 60 s lifetime. Sweep is run directly so the end of the request is not left to a
  // timer.
  loop_.Advance(61s);  // both gone
  approvals_->Sweep();
  EXPECT_TRUE(second.expired());
}

TEST_F(ApprovalsTest, ARequestOpenedBeforeAReloadSealsTheRotatedValue) {
  Start();
  OpenedRequest old = Open();
  // Observes the first set after the fixture lets go of its own handle.
  std::weak_ptr<const std::vector<Bundle>> first = set_;
  set_.reset();
  // Same bundle name, rotated value.
  approvals_->ReplaceBundles(BundleSet("app", "tok-second-0002"));
  EXPECT_FALSE(first.expired());  // the open request holds it until it is approved
  OpenedRequest fresh = Open();
  for (const OpenedRequest& o : {old, fresh}) {
    ASSERT_EQ((*Decide(o, Approvals::Choice::kApprove, With(o)))->outcome, Outcome::kDone);
    Waiter w = Wait(o, 0s);
    ASSERT_EQ(w.state(), State::kReady);
    // Both the old and the fresh request seal the rotated value, and neither carries the first
    // one.
    EXPECT_NE(key_.Open(w.box()).find("tok-second-0002"), std::string::npos);
    EXPECT_EQ(key_.Open(w.box()).find("tok-first-0001"), std::string::npos);
  }
  // Approving the old request released its hold on the first set.
  EXPECT_TRUE(first.expired());  // nothing holds the first set's values any more
}

TEST_F(ApprovalsTest, AutoApproveAnswersTheFirstWaitWithTheBox) {
  ApprovalsOptions options;
  options.auto_approve = true;
  Start(nullptr, options);
  OpenedRequest o = Open();
  Waiter w = Wait(o);
  // With auto_approve, the first wait gets the box without any Decide. The audit still shows the
  // approval and the delivery.
  EXPECT_EQ(w.state(), State::kReady);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"opened", "approved", "delivered"}));
}

// --- the approvers ---

// A store whose every read fails, as a broken disk does.
class UnreadableStore : public ApproverStore {
 public:
  // Every method fails with the same error, and Writable reports false.
  Result<bool> PasskeysOn() override { return Error("disk I/O error"); }
  Result<std::vector<Approver>> ListApprovers() override { return Error("disk I/O error"); }
  Result<std::vector<StoredCredential>> ListCredentials() override {
    return Error("disk I/O error");
  }
  Error UpdateSignCount(std::string_view, uint32_t,
                        std::chrono::system_clock::time_point) override {
    return Error("disk I/O error");
  }
  Result<Enrollment> FindEnrollment(std::string_view,
                                    std::chrono::system_clock::time_point) override {
    return Error("disk I/O error");
  }
  Result<Enrollment> CompleteEnrollment(std::string_view, const StoredCredential&,
                                        std::chrono::system_clock::time_point,
                                        const AuditEvent*) override {
    return Error("disk I/O error");
  }
  bool Writable() override { return false; }
};

// Each test opens a real Store in its own temporary directory. The assertion stops the test if
// opening fails.
class ApprovalsStoreTest : public ApprovalsTest {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Store>> store = Store::Open(dir_.path() / "data");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(store.value());
  }
  // Enrolls `name` for `bundles` straight in the store, as another process would.
  void EnrollBehindTheBack(const std::string& name, const std::vector<std::string>& bundles) {
    // Uses the fake clock's wall time, so enrollment times agree with the approvals' clock.
    const auto wall = loop_.clock()().wall;
    // An empty bundle list is passed with the flag set. The tests show such an approver ("root")
    // may approve the "app" bundle.
    Result<Invitation> inv = store_->CreateEnrollment(name, bundles.empty(), bundles, wall);
    ASSERT_TRUE(inv) << inv.error().message();
    StoredCredential c;
    // The tests look credentials up by this "cred-" name.
    c.id = "cred-" + name;
    c.public_key = "spki";
    c.algorithm = -7;
    c.approver = name;
    // Completing the enrollment binds the credential to the approver, as the store itself would.
    ASSERT_TRUE(store_->CompleteEnrollment(inv->token, c, wall));
  }

  ::tamrix::test::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ApprovalsStoreTest, AnotherProcesssChangeIsSeenAtTheNextRefresh) {
  Start(store_.get());
  // No approver is enrolled yet, so passkeys are not required.
  EXPECT_FALSE(approvals_->PasskeysRequired());
  EnrollBehindTheBack("alice", {"app"});
  EXPECT_FALSE(approvals_->PasskeysRequired());  // not read yet: no SQL per call
  // Advancing 2 s lets the refresh timer re-read the store, and only then is the enrollment seen.
  loop_.Advance(2s);
  EXPECT_TRUE(approvals_->PasskeysRequired());

  OpenedRequest o = Open();
  // Once passkeys are required, the view carries the offered credentials and a 32-byte challenge
  // for the page.
  RequestView view = approvals_->View(o.link, With(o));
  ASSERT_EQ(view.outcome, Outcome::kDone);
  ASSERT_TRUE(view.passkey);
  EXPECT_EQ(view.passkey->credentials, (std::vector<std::string>{"cred-alice"}));
  EXPECT_FALSE(view.passkey->nobody_allowed);
  EXPECT_FALSE(view.passkey->nobody_enrolled);
  EXPECT_EQ(view.passkey->challenge.size(), 32u);
  auto plain = Decide(o, Approvals::Choice::kApprove, With(o));
  // A plain approval through the link is refused once passkeys are required.
  EXPECT_EQ((*plain)->outcome, Outcome::kPasskeyRequired);
}

TEST_F(ApprovalsStoreTest, WhoMayApproveWhatComesFromTheSnapshot) {
  // Enrolled before Start, so the first read of the approvers already sees all three.
  EnrollBehindTheBack("alice", {"app"});
  EnrollBehindTheBack("bob", {"other"});
  EnrollBehindTheBack("root", {});
  Start(store_.get());
  struct Case {
    const char* credential;
    Outcome outcome;
  };
  for (const Case& c : std::vector<Case>{{"cred-alice", Outcome::kDone},
                                         {"cred-root", Outcome::kDone},
                                         {"cred-bob", Outcome::kNotAllowed},
                                         {"cred-nobody", Outcome::kUnknownCredential}}) {
    SCOPED_TRACE(c.credential);
    OpenedRequest o = Open();
    RequestView view = approvals_->View(o.link, With(o));
    ASSERT_TRUE(view.passkey);
    // Every passkey is offered, bob's too: he is then told why he may not.
    EXPECT_EQ(view.passkey->credentials.size(), 3u);
    EXPECT_FALSE(view.passkey->nobody_allowed);
    // The credential is checked against the approvers read at the last refresh. Bob's passkey is
    // known but not allowed for "app". An id never enrolled is unknown.
    Approvals::CredentialCheck check =
        approvals_->PasskeyCredential(o.link, "127.0.0.1", view.passkey->challenge, c.credential);
    EXPECT_EQ(check.verdict.outcome, c.outcome);
    if (c.outcome == Outcome::kDone) {
      EXPECT_EQ(check.credential.id, c.credential);
    }
    // Spent either way: the same answer again is stale.
    Approvals::CredentialCheck again =
        approvals_->PasskeyCredential(o.link, "127.0.0.1", view.passkey->challenge, c.credential);
    EXPECT_EQ(again.verdict.outcome, Outcome::kStaleChallenge);
    EXPECT_EQ(again.verdict.challenge.size(), 32u);  // a fresh one for the page
  }
}

TEST_F(ApprovalsStoreTest, AStoreThatCannotBeReadKeepsPasskeysRequired) {
  UnreadableStore broken;
  std::string log;
  ApprovalsOptions options;
  // Collects each logged line, so the test can look for the read error.
  options.log = [&log](std::string_view line) { log += std::string(line) + "\n"; };
  Start(&broken, options);
  // A store that cannot be read leaves passkeys required rather than letting link approvals
  // through.
  EXPECT_TRUE(approvals_->PasskeysRequired());
  EXPECT_NE(log.find("the approvers could not be read: disk I/O error"), std::string::npos);
  OpenedRequest o = Open();
  // The page cannot be shown as usual: the view reports kUnreadable.
  EXPECT_EQ(approvals_->View(o.link, With(o)).outcome, Outcome::kUnreadable);
  EXPECT_EQ((*Decide(o, Approvals::Choice::kApprove, With(o)))->outcome, Outcome::kPasskeyRequired);
  // A denial needs no approver.
  EXPECT_EQ((*Decide(o, Approvals::Choice::kDeny, With(o)))->outcome, Outcome::kDone);
}

// Results posted back to the test's thread, which stands for the loop.
class PostQueue {
 public:
  std::function<void(std::function<void()>)> post() {
    // The returned poster captures `this`. The queue must outlive anything that may still post
    // through it.
    return [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(fn));
      // Wakes RunOne on the test's thread once something is queued.
      ready_.notify_all();
    };
  }
  // Runs what was posted, waiting up to `bound` for the first; false when nothing came.
  bool RunOne(std::chrono::seconds bound = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups. The function returns false only if the queue
    // is still empty after `bound`.
    if (!ready_.wait_for(lock, bound, [this] { return !queue_.empty(); })) return false;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocking before running lets the posted function post again without deadlocking on the
    // queue's mutex.
    lock.unlock();
    fn();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

// The store, with the threads that called it noted.
class WatchedStore : public ApproverStore {
 public:
  explicit WatchedStore(Store& store) : store_(store) {}
  // The comma operator notes the calling thread first and then returns the real store's result.
  Result<bool> PasskeysOn() override { return Note(), store_.PasskeysOn(); }
  Result<std::vector<Approver>> ListApprovers() override { return Note(), store_.ListApprovers(); }
  Result<std::vector<StoredCredential>> ListCredentials() override {
    return Note(), store_.ListCredentials();
  }
  Error UpdateSignCount(std::string_view id, uint32_t count,
                        std::chrono::system_clock::time_point now) override {
    return Note(), store_.UpdateSignCount(id, count, now);
  }
  Result<Enrollment> FindEnrollment(std::string_view token,
                                    std::chrono::system_clock::time_point now) override {
    return Note(), store_.FindEnrollment(token, now);
  }
  Result<Enrollment> CompleteEnrollment(std::string_view token, const StoredCredential& c,
                                        std::chrono::system_clock::time_point now,
                                        const AuditEvent* record) override {
    return Note(), store_.CompleteEnrollment(token, c, now, record);
  }
  bool Writable() override { return Note(), store_.Writable(); }

  // A copy taken under the lock, since worker threads may still be appending.
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // Records the id of whichever thread made the store call.
  void Note() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  Store& store_;
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

TEST_F(ApprovalsStoreTest, WithALoopTheStoreIsCalledOnlyOffIt) {
  EnrollBehindTheBack("alice", {"app"});
  WatchedStore watched(*store_);
  PostQueue loop;
  // Constructed before the loop runs: the first read is in line, on this thread.
  StartWithWorker(loop.post(), &watched);
  // Calls made during construction are counted here. Later checks then look only at calls made
  // after the loop starts.
  const size_t at_start = watched.threads().size();
  const std::thread::id loop_thread = std::this_thread::get_id();

  OpenedRequest o = Open();
  RequestView view = approvals_->View(o.link, With(o));
  ASSERT_TRUE(view.passkey);
  Approvals::CredentialCheck check =
      approvals_->PasskeyCredential(o.link, "127.0.0.1", view.passkey->challenge, "cred-alice");
  ASSERT_EQ(check.verdict.outcome, Outcome::kDone);
  EXPECT_EQ(watched.threads().size(), at_start);  // the view and the check ran no store call

  auto verdict = std::make_shared<std::optional<Verdict>>();
  // Approving with the passkey and sign count 1 does not answer at once. It waits for two results
  // posted back to the loop: the sign count update, then the audit record.
  approvals_->ApproveWithPasskey(o.link, With(o), check.credential, 1,
                                 [verdict](Verdict v) { *verdict = std::move(v); });
  EXPECT_FALSE(verdict->has_value());
  // Meanwhile the request is being decided.
  EXPECT_EQ(approvals_->CheckPasskeyCaller(o.link, With(o)).outcome, Outcome::kBeingDecided);
  ASSERT_TRUE(loop.RunOne());  // the sign count's answer
  EXPECT_FALSE(verdict->has_value());
  ASSERT_TRUE(loop.RunOne());  // the audit's
  ASSERT_TRUE(verdict->has_value());
  EXPECT_EQ((*verdict)->outcome, Outcome::kDone);
  // This approval is recorded under the approver's name rather than "link".
  EXPECT_EQ(audit_.events.back().who, "alice");
  // The sign count was written through to the real store.
  EXPECT_EQ(store_->ListCredentials()->front().sign_count, 1u);

  // A refresh reads the store on the worker. RunOne waits for its posted result, so the worker's
  // calls are noted by then.
  approvals_->RefreshApprovers();
  ASSERT_TRUE(loop.RunOne());
  const std::vector<std::thread::id> threads = watched.threads();
  ASSERT_GT(threads.size(), at_start);
  // Every store call after construction came from a thread other than the one standing for the
  // loop.
  for (size_t i = at_start; i < threads.size(); ++i) EXPECT_NE(threads[i], loop_thread);
}

// The requests' store with reads by link that wait until the test lets them go: a database
// that has become slow.
class SlowLinkReads : public RequestStore {
 public:
  // Only reads by link are slowed. Every other call passes straight through to the real store.
  explicit SlowLinkReads(Store& store) : store_(store) {}
  // Releasing on destruction lets any worker still blocked in a read finish.
  ~SlowLinkReads() override { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  Result<std::optional<StoredRequest>> FindRequestByLink(std::string_view link_hash) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is bounded, so a read never blocks for more than 120 s even if the test never
    // releases it.
    changed_.wait_for(lock, 120s, [this] { return released_; });
    lock.unlock();
    return store_.FindRequestByLink(link_hash);
  }
  Error InsertRequests(const std::vector<RequestInsert>& batch) override {
    return store_.InsertRequests(batch);
  }
  Result<std::optional<StoredRequest>> FindRequest(std::string_view id) override {
    return store_.FindRequest(id);
  }
  Result<std::vector<StoredRequest>> FindRequests(const std::vector<std::string>& ids) override {
    return store_.FindRequests(ids);
  }
  Error MarkTerminals(const std::vector<TerminalSign>& signs) override {
    return store_.MarkTerminals(signs);
  }
  Result<bool> DecideRequest(std::string_view id, StoredState decision, std::string_view sealed_box,
                             TimePoint now, const AuditEvent* record) override {
    return store_.DecideRequest(id, decision, sealed_box, now, record);
  }
  Result<uint32_t> MarkDelivered(std::string_view id, std::string_view address,
                                 TimePoint now) override {
    return store_.MarkDelivered(id, address, now);
  }
  Result<std::vector<StoredRequest>> SweepExpired(TimePoint now) override {
    return store_.SweepExpired(now);
  }
  Result<size_t> DeleteClosedRequests(TimePoint cutoff) override {
    return store_.DeleteClosedRequests(cutoff);
  }
  Result<std::string> SharedKey(std::string_view name) override { return store_.SharedKey(name); }
  Error WatchRequests(RequestWatcher watcher) override {
    return store_.WatchRequests(std::move(watcher));
  }

 private:
  Store& store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Forged links cost a read each; while the store is slow they fill a share of the calls that
// may wait for it, not all of them, and a terminal's create still gets its turn.
TEST_F(ApprovalsStoreTest, ForgedLinksWhileTheStoreIsSlowLeaveRoomForACreate) {
  SlowLinkReads slow(*store_);
  PostQueue loop;
  StartWithWorker(loop.post(), nullptr, &slow);

  constexpr int kForged = 5000;  // more than all the store calls that may wait at once
  auto answers = std::make_shared<std::map<Lookup, int>>();
  // Each forged link asks for a read that will block. Some are answered kUnavailable at once
  // instead of being queued.
  for (int i = 0; i < kForged; ++i)
    approvals_->LoadByLink("forged" + std::to_string(i),
                           [answers](Lookup found) { ++(*answers)[found]; });
  const int refused_at_once = (*answers)[Lookup::kUnavailable];
  EXPECT_GT(refused_at_once, 0);
  // Fewer than 4096 may be left waiting, so the forged lookups alone do not take every store call
  // allowed to wait.
  EXPECT_LT(kForged - refused_at_once, 4096) << "the lookups took every store call";

  auto opened = std::make_shared<std::optional<OpenedRequest>>();
  // Uses the asynchronous Open, which may or may not have answered yet. Only a refusal for want of
  // room fails here.
  approvals_->Open(CreateFrom("127.0.0.1"), [opened](OpenedRequest o) { *opened = std::move(o); });
  EXPECT_FALSE(opened->has_value() && (*opened)->refusal == OpenRefusal::kUnavailable)
      << "the create was refused for want of room";

  slow.Release();
  // Runs posted results until the open is answered. The loop is bounded by one run per forged
  // lookup plus ten, and each run must find a result within 30 s.
  for (int i = 0; i < kForged + 10 && !opened->has_value(); ++i) ASSERT_TRUE(loop.RunOne());
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->refusal, OpenRefusal::kNone);
  // Destroyed before the local slow store and queue go out of scope, since the approvals were
  // given both.
  approvals_.reset();
}

}  // namespace
}  // namespace tamrix::service
