#pragma once
// The whole service in one object: the routes over the HTTP server, wired to its loop's
// timers and stop. main runs one; the tests run one on a thread with port 0.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors.hpp"
#include "service/approvals/audit.hpp"
#include "service/approvals/clock.hpp"
#include "service/approvals/requests.hpp"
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

/// The settings a reload read from the configuration file, and the files they name.
struct ReloadedSettings {
  Options options;                             ///< what Service::Reconfigure takes up
  std::vector<std::filesystem::path> bundles;  ///< read in this reload and the next
  std::filesystem::path age_identity;
  std::filesystem::path tls_cert;  ///< empty: the certificate's files as they were
  std::filesystem::path tls_key;
  std::vector<std::string> changed;       ///< "key = value" put in place, for the log
  std::vector<std::string> need_restart;  ///< "key = value" kept as it was until a restart
};

/// The files the service was started from, which a reload reads again.
struct ReloadSources {
  std::vector<std::filesystem::path> bundles;  ///< files and directories, as at start
  std::filesystem::path age_identity;          ///< --age-identity; empty: the credential
  std::string credentials_directory;           ///< $CREDENTIALS_DIRECTORY; empty: none
  std::filesystem::path tls_cert;              ///< empty: plain HTTP, nothing to read
  std::filesystem::path tls_key;
  /// Reads the settings that may change while running, off the loop thread, before the
  /// files; an error keeps the old settings and the files named before. Empty: nothing to read.
  std::function<Result<ReloadedSettings>()> settings;
};

/// What one reload read: each part that could not be read is empty, and its problem (the
/// file named) says so.
struct ReloadRead {
  std::optional<std::vector<Bundle>> bundles;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::optional<ReloadedSettings> settings;
  std::vector<std::string> problems;
};

/// Reads every part of `sources` again. Blocks on the files; any thread.
ReloadRead ReadReloadSources(const ReloadSources& sources);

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
  /// What the store's watcher is given: decisions other instances made, read again here.
  RequestWatcher DecisionWatcher();

  /// Opens the listening socket and returns its port, and the metrics listener when
  /// Options::metrics_host is set. Fills in the default public URL, and logs who may approve:
  /// anyone with the link while nobody is enrolled, else an enrolled approver with a passkey.
  Result<int> Listen();
  /// As Listen, on the listening socket passed by the service manager.
  Result<int> Adopt(const std::vector<int>& fds);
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
  /// Runs `fn` on the loop thread once, after what is queued there now. Any thread.
  void Post(std::function<void()> fn);
  /// Runs `fn` on the loop thread every `period`, from now until Stop. Before Run or on the
  /// loop thread.
  void Every(std::chrono::milliseconds period, std::function<void()> fn);
  /// Runs `fn` on the loop thread for each of `signals` that comes; see http::Server.
  void OnSignals(const std::vector<int>& signals, std::function<void(int)> fn);

  /// What Reload reads. Before Run.
  void SetReloadSources(ReloadSources sources) { sources_ = std::move(sources); }
  /// Reads the sources again off the loop thread and puts in place each part that could be
  /// read: bundles for new creates, the certificate for new handshakes, the settings. Held
  /// waits and open connections carry on. Logs and records the outcome, then calls `done`
  /// on the loop thread with whether every part was read. A reload asked for while one runs
  /// follows it. Loop thread only.
  void Reload(std::function<void(bool ok)> done = nullptr);
  /// Takes up the settings a reload may change (see Routes::Reconfigure), and the connection
  /// limits and trusted proxies for connections accepted from now on. Loop thread only.
  void Reconfigure(const Options& options);
  /// The bundles for new creates. Loop thread only.
  void ReplaceBundles(std::shared_ptr<const std::vector<Bundle>> bundles);
  /// When the served certificate ends; nullopt on plain HTTP.
  std::optional<std::chrono::system_clock::time_point> certificate_not_after() const {
    return not_after_;
  }

 private:
  void ApplyReload(ReloadRead read, const std::function<void(bool)>& done);
  /// Warns when the certificate ends within two weeks.
  void CheckCertificate();
  void Log(const std::string& line) const;

  AuditSink* audit_ = nullptr;
  Clock clock_;
  std::function<void(std::string_view)> log_;
  std::optional<std::chrono::system_clock::time_point> not_after_;
  ReloadSources sources_;
  std::thread reload_thread_;
  bool reloading_ = false;
  /// Callers of reloads asked for while one ran: one more reload answers them all.
  std::vector<std::function<void(bool)>> queued_;
  bool reload_queued_ = false;
  uint64_t reloads_ok_ = 0;
  uint64_t reloads_failed_ = 0;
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
