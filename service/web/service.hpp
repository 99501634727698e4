#pragma once
// The whole service in one object: the routes over the HTTP server, wired to its loop's
// timers and stop. main runs one; the tests run one on a thread with port 0.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/audit.hpp"
#include "service/approvals/clock.hpp"
#include "service/bundles/bundle.hpp"
#include "service/http/server.hpp"
#include "service/web/options.hpp"

namespace tamrix::service {

class Routes;
class Store;
class Health;
class CountingAuditSink;
namespace metrics {
class Registry;
}

/// The service. Listen, then Run on one thread; Stop and Post from any thread.
class Service {
 public:
  /// `audit` may be null (no audit trail), and so may `approvers` (open mode for good); both
  /// must outlive the service. `tls` (loaded already) serves HTTPS; null serves plain HTTP.
  Service(std::vector<Bundle> bundles, Options options, AuditSink* audit = nullptr,
          Clock clock = SystemNow, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
          Store* approvers = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Opens the listening socket and returns its port, and the metrics listener when
  /// Options::metrics_host is set. Fills in the default public URL, and logs who may approve:
  /// anyone with the link while nobody is enrolled, else an enrolled approver with a passkey.
  Result<int> Listen();
  /// The metrics listener's port once Listen succeeded; 0 when there is none.
  int metrics_port() const { return metrics_port_; }
  /// What /metrics serves.
  metrics::Registry& metrics() { return *metrics_; }
  /// The URL browsers reach the service by: --public-url, or once Listen has succeeded the
  /// default for its address and port.
  const std::string& public_url() const { return public_url_; }
  /// Serves until Stop; held wait calls are answered "pending" on the way out.
  void Run();
  /// Ends Run. Any thread, also before Run.
  void Stop();

 private:
  std::vector<Bundle> bundles_;
  std::string host_;
  bool tls_ = false;
  std::string public_url_;
  std::unique_ptr<metrics::Registry> metrics_;
  std::unique_ptr<CountingAuditSink> counting_;
  std::unique_ptr<Routes> routes_;
  std::unique_ptr<Health> health_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Server> metrics_server_;  ///< null: no metrics listener
  int metrics_port_ = 0;

  void ServeMetrics(const http::Request& request, http::Reply& reply);
  void AddMetrics(Store* store, std::shared_ptr<boost::asio::ssl::context> tls);
};

/// The default public URL: https://HOST:PORT with TLS, http://localhost:PORT on plain HTTP
/// (where loopback is the only address allowed without a proxy), http://HOST:PORT otherwise.
std::string DefaultPublicUrl(std::string_view host, int port, bool tls);

/// The server's limits for these options.
http::Limits LimitsFor(const Options& options);

}  // namespace tamrix::service
