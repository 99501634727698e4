#pragma once
// The service's calls as HTTP: create, wait, the approval page and its decision, approving with
// a passkey, enrolling one, the pages' script, "/", and a JSON 404 for anything else. The routes
// guard and parse each call, ask the approvals layer (which owns every request and the order of
// deciding, recording, waking and delivering) and render its answer; they never touch a
// request's fields or the approvers' store. Every call runs on the server's loop thread; a wait
// call is held by the approvals layer and answered through its Reply.
//
// Approvers: while passkeys are off (or there is no store at all) anyone with the approval link
// may approve; once they are on, approving needs the passkey of an approver allowed for the
// request's bundle, and the plain Approve form is refused. Relying-party id and origin come
// from the public URL.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "service/approvals/approvals.hpp"
#include "service/approvals/audit.hpp"
#include "service/approvals/clock.hpp"
#include "service/bundles/bundle.hpp"
#include "service/http/server.hpp"
#include "service/web/guards.hpp"
#include "service/web/options.hpp"

namespace tamrix::service {

class Health;

/// A page for a browser (`accept` names text/html) in place of the HTTP server's own JSON
/// refusal, with the same status; nullopt for everyone else.
std::optional<http::Response> ServerRefusalPage(int status, std::string_view reason,
                                                std::string_view accept);

/// The routes over one table of open requests.
class Routes {
 public:
  /// `bundles` must outlive the routes, and so must `audit` and `approvers`. `audit` may be
  /// null (no audit trail); `approvers` may be null (open mode for good). `table` null: the
  /// open requests are kept in memory.
  Routes(const std::vector<Bundle>& bundles, Options options, Clock clock, Timers timers,
         AuditSink* audit, ApproverStore* approvers = nullptr,
         std::unique_ptr<RequestTable> table = nullptr);
  /// The same over a set the routes share, which a reload may replace.
  /// `requests` set (it must outlive the routes): the requests are written through to it.
  Routes(std::shared_ptr<const std::vector<Bundle>> bundles, Options options, Clock clock,
         Timers timers, AuditSink* audit, ApproverStore* approvers = nullptr,
         std::unique_ptr<RequestTable> table = nullptr, RequestStore* requests = nullptr);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  /// Answers one call, now or later.
  void Handle(http::Request request, http::Reply reply);
  /// Answers every held wait call "pending" and every later one at once; stops the sweep.
  void Stop() { approvals_.Stop(); }
  /// Ends the requests past their lifetime: their held wait calls get 404.
  void Sweep() { approvals_.Sweep(); }

  /// Sets the public URL once the port is known (before the first call): the origin the
  /// passkey pages check and, by its host, their relying-party id.
  void SetPublicUrl(std::string url);
  /// The public URL, without a trailing slash; http://localhost:PORT until one is set.
  const std::string& public_url() const { return public_url_; }
  /// Takes up the settings a reload may change: the interval, lifetime and hold told to new
  /// calls, the limits of requests opened from now on, the allowed host names, and passkeys
  /// turned on (never off).
  void Reconfigure(const Options& options);
  /// Logs who may approve: anyone with the link while passkeys are off, else an enrolled
  /// approver with a passkey. Called once the service listens.
  void LogApprovers();
  /// True when approvals need a passkey (see Approvals::PasskeysRequired).
  bool PasskeysRequired() const { return approvals_.PasskeysRequired(); }

  /// Answers /healthz and /readyz from `health` (null: those are not found), after the
  /// same guards as every route. `health` must outlive the routes.
  void SetHealth(Health* health) { health_ = health; }

  /// The approvals layer: requests, decisions, the approvers as last read.
  Approvals& approvals() { return approvals_; }
  /// Wait calls held now.
  size_t held() const { return approvals_.held(); }

 private:
  void Create(const http::Request& request, http::Reply& reply);
  /// Answers a create with its new request, or the refusal.
  void Created(const OpenedRequest& opened, http::Reply& reply);
  void Wait(const http::Request& request, std::string_view id, http::Reply& reply);
  using LinkRoute = void (Routes::*)(const http::Request&, std::string_view, http::Reply&);
  /// Runs `route` once the request behind `link` is held (read from the store when it is not);
  /// a store that cannot be read is answered 503, as a page or as JSON.
  void Loaded(const http::Request& request, std::string_view link, http::Reply& reply,
              LinkRoute route, bool json);
  /// Whether `route` should wait for the approvers to be read again before it answers
  /// `request`: the snapshot may lack who it needs (see Approvals::ApproversMayLag).
  bool ApproversMayLag(const http::Request& request, std::string_view link, LinkRoute route);
  void Page(const http::Request& request, std::string_view id, http::Reply& reply);
  void Decide(const http::Request& request, std::string_view id, http::Reply& reply);
  void ApproveWithPasskey(const http::Request& request, std::string_view id, http::Reply& reply);
  void EnrollPage(const http::Request& request, std::string_view token, http::Reply& reply);
  void EnrollOptions(const http::Request& request, std::string_view token, http::Reply& reply);
  void Enroll(const http::Request& request, std::string_view token, http::Reply& reply);
  /// The enrollment POSTs' shared checks (size, JSON, form token, a valid token): `then` runs
  /// with the enrollment, or the refusal is answered and recorded.
  void EnrollmentFor(const http::Request& request, std::string_view token,
                     const nlohmann::ordered_json& body, http::Reply& reply,
                     std::function<void(Enrollment)> then);

  /// The enrollment page's form token for `token`: derived, so nothing needs keeping.
  std::string EnrollCsrf(std::string_view token) const;
  /// Who makes `request` about the request behind `link`, with the form token as sent.
  Caller CallerOf(const http::Request& request, std::string_view link, std::string csrf) const;

  void Refuse(const http::Request& request, std::string_view id, std::string_view reason,
              std::string_view detail = {});
  void Log(const std::string& line) const { approvals_.Log(line); }
  /// Whether cookies get Secure: the call came over TLS or browsers reach us by https.
  bool SecureCookies(const http::Request& request) const;

  Health* health_ = nullptr;
  Options options_;
  HostPolicy hosts_;
  std::string public_url_;
  std::string origin_;  ///< of the public URL: what browsers put in the client data
  std::string rp_id_;   ///< the public URL's host
  Approvals approvals_;
};

}  // namespace tamrix::service
