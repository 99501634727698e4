#pragma once
// The service's calls: create, wait, the approval page and its decision, approving with a
// passkey, enrolling one, the pages' script, "/", and a JSON 404 for anything else. Every call
// runs on the server's loop thread; a wait call that finds its request pending is parked and
// answered when the request changes, when it expires, when its hold ends, or when the service
// stops.
//
// Approvers: while nobody is enrolled (or there is no store at all) anyone with the approval
// link may approve; once anyone is, approving needs the passkey of an approver allowed for the
// request's bundle, and the plain Approve form is refused. Relying-party id and origin come
// from the public URL.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/approvals/audit.hpp"
#include "service/approvals/clock.hpp"
#include "service/approvals/refusals.hpp"
#include "service/approvals/table.hpp"
#include "service/bundles/bundle.hpp"
#include "service/http/server.hpp"
#include "service/web/guards.hpp"
#include "service/web/options.hpp"

namespace tamrix::service {

/// The timers the routes use: the server's After and Cancel, or a test's; and Post, by which
/// the audit's writer hands back the outcome of a decision. Without `post` the audit sink must
/// answer on the loop thread.
struct Timers {
  std::function<http::TimerId(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void(http::TimerId)> cancel;
  std::function<void(std::function<void()>)> post;
};

class Store;
class Health;
struct Enrollment;

/// The routes over one table of open requests.
class Routes {
 public:
  /// `bundles` must outlive the routes, and so must `audit` and `approvers`. `audit` may be
  /// null (no audit trail); `approvers` may be null (open mode for good). `table` null: the
  /// open requests are kept in memory.
  Routes(const std::vector<Bundle>& bundles, Options options, Clock clock, Timers timers,
         AuditSink* audit, Store* approvers = nullptr,
         std::unique_ptr<RequestTable> table = nullptr);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  /// Answers one call, now or later.
  void Handle(http::Request request, http::Reply reply);
  /// Answers every held wait call "pending" and every later one at once; stops the sweep.
  void Stop();
  /// Ends the requests past their lifetime: their held wait calls get 404.
  void Sweep();

  /// Sets the public URL once the port is known (before the first call): the origin the
  /// passkey pages check and, by its host, their relying-party id.
  void SetPublicUrl(std::string url);
  /// The public URL, without a trailing slash; http://localhost:PORT until one is set.
  const std::string& public_url() const { return public_url_; }
  /// Logs who may approve: anyone with the link while nobody is enrolled, else an enrolled
  /// approver with a passkey. Called once the service listens.
  void LogApprovers();
  /// True when approvals need a passkey: some approver is enrolled. A store that cannot be
  /// read counts as enrolled, so a failing disk never opens approvals to the link alone.
  bool PasskeysRequired();

  /// Answers /healthz and /readyz from `health` (null: those are not found), after the
  /// same guards as every route. `health` must outlive the routes.
  void SetHealth(Health* health) { health_ = health; }

  /// The table, for tests that decide without a browser.
  RequestTable& table() { return table_; }
  /// Wait calls held now.
  size_t held() const { return held_count_; }

 private:
  struct Held {
    uint64_t key = 0;
    std::string from;  ///< the caller's address, for the audit of a delivery
    http::Reply reply;
    http::TimerId timer = 0;
  };

  void Create(const http::Request& request, http::Reply& reply);
  void Wait(const http::Request& request, std::string_view id, http::Reply& reply);
  void Page(const http::Request& request, std::string_view id, http::Reply& reply);
  void Decide(const http::Request& request, std::string_view id, http::Reply& reply);
  void ApproveWithPasskey(const http::Request& request, std::string_view id, http::Reply& reply);
  void EnrollPage(const http::Request& request, std::string_view token, http::Reply& reply);
  void EnrollOptions(const http::Request& request, std::string_view token, http::Reply& reply);
  void Enroll(const http::Request& request, std::string_view token, http::Reply& reply);
  /// The enrollment POSTs' shared checks (size, JSON, form token, a valid token): true with
  /// `out` filled, or false with the refusal answered and recorded.
  bool EnrollmentFor(const http::Request& request, std::string_view token,
                     const nlohmann::ordered_json& body, Enrollment& out, http::Reply& reply);

  /// A fresh challenge for a page view of `r`, kept with the request; base64url.
  std::string NewChallenge(OpenRequest& r);
  /// The enrollment page's form token for `token`: derived, so nothing needs keeping.
  std::string EnrollCsrf(std::string_view token) const;

  /// Answers a wait call from `from` for `id` as the request stands now.
  void AnswerWait(std::string_view id, const std::string& from, http::Reply& reply);
  /// Answers the held wait calls of `id` as the request stands now.
  void Wake(const std::string& id);
  void Unhold(const std::string& id, uint64_t key);
  void ScheduleSweep();

  void Refuse(const http::Request& request, std::string_view id, std::string_view reason,
              std::string_view detail = {});
  AuditEvent Event(EventKind kind, const OpenRequest* r, std::string_view from,
                   nlohmann::ordered_json detail = nlohmann::ordered_json::object(),
                   std::string_view request_id = {}, std::string_view who = {}) const;
  void Record(EventKind kind, const OpenRequest* r, std::string_view from,
              nlohmann::ordered_json detail = nlohmann::ordered_json::object(),
              std::string_view request_id = {}, std::string_view who = {});
  /// Commits a decision's event and then, on the loop thread, runs `then` with the outcome:
  /// a decision takes effect only once its event is on disk. Marks `id` as being decided
  /// meanwhile.
  void CommitThen(const std::string& id, AuditEvent event, std::function<void(Error)> then);
  /// Records the refusals counted in the window that ends now, one row per network.
  void EndRefusalWindow();
  void Log(const std::string& line) const;
  /// Whether cookies get Secure: the call came over TLS or browsers reach us by https.
  bool SecureCookies(const http::Request& request) const;

  const std::vector<Bundle>& bundles_;
  Health* health_ = nullptr;
  Options options_;
  HostPolicy hosts_;
  Timers timers_;
  AuditSink* audit_;
  Store* approvers_;
  std::string public_url_;
  std::string origin_;  ///< of the public URL: what browsers put in the client data
  std::string rp_id_;   ///< the public URL's host
  std::array<unsigned char, 32> enroll_key_{};  ///< keys EnrollCsrf, made at start
  struct EnrollChallenge {
    std::string challenge;
    std::chrono::steady_clock::time_point expires;
  };
  /// Registration challenges by enrollment token; only for tokens the store knows.
  std::unordered_map<std::string, EnrollChallenge> enroll_challenges_;
  std::unique_ptr<RequestTable> table_owned_;
  RequestTable& table_;
  std::unordered_map<std::string, std::vector<Held>> held_;
  size_t held_count_ = 0;
  uint64_t next_key_ = 0;
  http::TimerId sweep_timer_ = 0;
  bool stopping_ = false;
  RefusalCounter refusals_;
  http::TimerId refusal_timer_ = 0;
  /// Requests whose decision waits for its audit event; no other decision is taken meanwhile.
  std::unordered_set<std::string> deciding_;
  /// Where the writer's answers go; closed when the routes go, so none arrives after.
  struct Mailbox;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace tamrix::service
