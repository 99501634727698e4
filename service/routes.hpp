#pragma once
// The service's calls: create, wait, the approval page and its decision, "/", and a JSON 404
// for anything else. Every call runs on the server's loop thread; a wait call that finds its
// request pending is parked and answered when the request changes, when it expires, when its
// hold ends, or when the service stops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/audit.hpp"
#include "service/bundle.hpp"
#include "service/clock.hpp"
#include "service/guards.hpp"
#include "service/http_server.hpp"
#include "service/options.hpp"
#include "service/table.hpp"

namespace tamrix::service {

/// The timers the routes use: the server's After and Cancel, or a test's.
struct Timers {
  std::function<http::TimerId(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void(http::TimerId)> cancel;
};

/// The routes over one table of open requests.
class Routes {
 public:
  /// `bundles` must outlive the routes. `audit` may be null (no audit trail). `table` null:
  /// the open requests are kept in memory.
  Routes(const std::vector<Bundle>& bundles, Options options, Clock clock, Timers timers,
         AuditSink* audit, std::unique_ptr<RequestTable> table = nullptr);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  /// Answers one call, now or later.
  void Handle(http::Request request, http::Reply reply);
  /// Answers every held wait call "pending" and every later one at once; stops the sweep.
  void Stop();
  /// Ends the requests past their lifetime: their held wait calls get 404.
  void Sweep();

  /// Sets the public URL once the port is known (before the first call).
  void SetPublicUrl(std::string url);

  /// The table, for tests that decide without a browser.
  RequestTable& table() { return table_; }
  /// Wait calls held now.
  size_t held() const { return held_count_; }

 private:
  struct Held {
    uint64_t key = 0;
    http::Reply reply;
    http::TimerId timer = 0;
  };

  void Create(const http::Request& request, http::Reply& reply);
  void Wait(const http::Request& request, std::string_view id, http::Reply& reply);
  void Page(const http::Request& request, std::string_view id, http::Reply& reply);
  void Decide(const http::Request& request, std::string_view id, http::Reply& reply);

  /// Answers a wait call for `id` as the request stands now.
  void AnswerWait(std::string_view id, http::Reply& reply);
  /// Answers the held wait calls of `id` as the request stands now.
  void Wake(const std::string& id);
  void Unhold(const std::string& id, uint64_t key);
  void ScheduleSweep();

  void Refuse(const http::Request& request, std::string_view id, std::string_view reason,
              std::string_view detail = {});
  void Record(EventKind kind, const OpenRequest* r, std::string_view from,
              nlohmann::ordered_json detail = nlohmann::ordered_json::object(),
              std::string_view request_id = {});
  void Log(const std::string& line) const;
  /// Whether cookies get Secure: the call came over TLS or browsers reach us by https.
  bool SecureCookies(const http::Request& request) const;

  const std::vector<Bundle>& bundles_;
  Options options_;
  HostPolicy hosts_;
  Timers timers_;
  AuditSink* audit_;
  std::unique_ptr<RequestTable> table_owned_;
  RequestTable& table_;
  std::unordered_map<std::string, std::vector<Held>> held_;
  size_t held_count_ = 0;
  uint64_t next_key_ = 0;
  http::TimerId sweep_timer_ = 0;
  bool stopping_ = false;
};

}  // namespace tamrix::service
