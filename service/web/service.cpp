#include "service/web/service.hpp"

#include <array>

#include "service/metrics/metrics.hpp"
#include "service/net/site.hpp"
#include "service/store/store.hpp"
#include "service/tls/tls.hpp"
#include "service/web/health.hpp"
#include "service/web/observe.hpp"
#include "service/web/routes.hpp"

namespace tamrix::service {

std::string DefaultPublicUrl(std::string_view host, int port, bool tls) {
  return net::DefaultSite(host, port, tls).origin;
}

http::Limits LimitsFor(const Options& options) {
  http::Limits limits;
  limits.max_body_bytes = options.max_body;
  limits.max_connections = options.max_connections;
  limits.max_connections_per_address = options.max_connections_per_address;
  limits.max_connections_per_network = options.max_connections_per_network;
  return limits;
}

Service::Service(std::vector<Bundle> bundles, Options options, AuditSink* audit, Clock clock,
                 std::shared_ptr<boost::asio::ssl::context> tls, Store* approvers)
    : bundles_(std::move(bundles)),
      host_(options.host),
      tls_(tls != nullptr),
      public_url_(options.public_url),
      metrics_(std::make_unique<metrics::Registry>()) {
  if (audit) {
    counting_ = std::make_unique<CountingAuditSink>(*audit, *metrics_);
    audit = counting_.get();
  }
  const std::shared_ptr<boost::asio::ssl::context> tls_context = tls;
  http::ServerOptions server_options;
  server_options.tls = std::move(tls);
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.limits = LimitsFor(options);
  server_options.trusted_proxies = options.trusted_proxies;
  server_options.log = options.log;
  server_options.on_stop = [this] {
    routes_->Stop();
    health_->Stop();
  };
  server_ = std::make_unique<http::Server>(
      [this](http::Request request, http::Reply reply) {
        routes_->Handle(std::move(request), std::move(reply));
      },
      std::move(server_options));
  http::Server* server = server_.get();
  Timers timers{[server](std::chrono::milliseconds delay, std::function<void()> fn) {
                  return server->After(delay, std::move(fn));
                },
                [server](http::TimerId id) { server->Cancel(id); },
                [server](std::function<void()> fn) { server->Post(std::move(fn)); }};
  const std::string metrics_host = options.metrics_host;
  const int metrics_port = options.metrics_port;
  const auto log = options.log;
  ReadinessSources ready;
  if (approvers) {
    ready.store = [approvers] {
      Result<bool> answer = approvers->AnyApprover();
      return answer ? Error() : answer.error();
    };
  }
  if (audit) ready.audit_writable = [audit] { return audit->Writable(); };
  ready.bundles = [this] { return bundles_.size(); };
  health_ = std::make_unique<Health>(std::move(ready),
                                     HealthLoop{timers.after, timers.cancel, timers.post}, clock);
  routes_ = std::make_unique<Routes>(bundles_, std::move(options), std::move(clock),
                                     std::move(timers), audit, approvers);
  routes_->SetHealth(health_.get());
  AddMetrics(approvers, tls_context);
  if (!metrics_host.empty()) {
    http::ServerOptions m;
    m.host = metrics_host;
    m.port = metrics_port;
    m.limits.max_connections = 64;
    m.log = log;
    metrics_server_ = std::make_unique<http::Server>(
        [this](http::Request request, http::Reply reply) { ServeMetrics(request, reply); },
        std::move(m), *server_);
  }
}

Service::~Service() {
  // The routes and the health checks cancel their timers through the server, so they go
  // first.
  routes_.reset();
  health_.reset();
  metrics_server_.reset();
  server_.reset();
}

void Service::ServeMetrics(const http::Request& request, http::Reply& reply) {
  http::Response r;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  if (request.path != "/metrics") {
    r.status = 404;
    r.body = "not found: metrics are at /metrics\n";
  } else if (request.method != "GET" && request.method != "HEAD") {
    r.status = 405;
    r.headers.emplace_back("Allow", "GET, HEAD");
    r.body = "method not allowed\n";
  } else {
    r.status = 200;
    r.headers[0].second = std::string(metrics::kContentType);
    r.body = metrics_->Render();
  }
  reply.Send(std::move(r));
}

// The families read at scrape time. The metrics listener shares the loop, so each callback
// reads the server and the routes on the loop thread.
void Service::AddMetrics(Store* store, std::shared_ptr<boost::asio::ssl::context> tls) {
  using metrics::Sample;
  using metrics::Type;
  metrics::Registry& r = *metrics_;
  auto one = [](double v) { return std::vector<Sample>{{{}, v}}; };
  r.Callback("tamrix_service_open_requests", "Requests open now, decided or not.", Type::kGauge, {},
             [this, one] { return one(static_cast<double>(routes_->table().size())); });
  r.Callback("tamrix_service_held_waits", "Wait calls held now.", Type::kGauge, {},
             [this, one] { return one(static_cast<double>(routes_->held())); });
  r.Callback("tamrix_service_bundles", "Bundles loaded.", Type::kGauge, {},
             [this, one] { return one(static_cast<double>(bundles_.size())); });
  r.Callback("tamrix_service_connections", "Connections open now on the public listener.",
             Type::kGauge, {},
             [this, one] { return one(static_cast<double>(server_->Stats().open)); });
  r.Callback("tamrix_service_connections_accepted_total",
             "Connections accepted on the public listener.", Type::kCounter, {},
             [this, one] { return one(static_cast<double>(server_->Stats().accepted)); });
  r.Callback("tamrix_service_connections_refused_total",
             "Connections refused at accept, by cause: their address or network at its cap, or "
             "the table full with none to close.",
             Type::kCounter, {"cause"}, [this] {
               const http::ServerStats s = server_->Stats();
               return std::vector<Sample>{{{"address"}, static_cast<double>(s.refused_address)},
                                          {{"network"}, static_cast<double>(s.refused_network)},
                                          {{"full"}, static_cast<double>(s.refused_full)}};
             });
  r.Callback("tamrix_service_connections_shed_total",
             "Connections closed to make room for a newcomer.", Type::kCounter, {},
             [this, one] { return one(static_cast<double>(server_->Stats().shed)); });
  r.Callback("tamrix_service_http_responses_total",
             "Answers written on the public listener, by status class.", Type::kCounter, {"class"},
             [this] {
               const http::ServerStats s = server_->Stats();
               std::vector<Sample> out;
               for (int c = 1; c <= 5; ++c)
                 out.push_back({{std::to_string(c) + "xx"}, static_cast<double>(s.responses[c])});
               return out;
             });
  if (tls) {
    r.Callback("tamrix_service_tls_handshakes_total", "TLS handshakes, by result.", Type::kCounter,
               {"result"}, [this] {
                 const http::ServerStats s = server_->Stats();
                 return std::vector<Sample>{
                     {{"ok"}, static_cast<double>(s.tls_handshakes)},
                     {{"failed"}, static_cast<double>(s.tls_handshake_failures)}};
               });
    r.Callback("tamrix_service_tls_certificate_expiry_timestamp_seconds",
               "When the served certificate stops being valid, in Unix time.", Type::kGauge, {},
               [tls] {
                 const auto end = CertificateNotAfter(*tls);
                 if (!end) return std::vector<Sample>{};
                 return std::vector<Sample>{
                     {{},
                      static_cast<double>(
                          std::chrono::duration_cast<std::chrono::seconds>(end->time_since_epoch())
                              .count())}};
               });
  }
  if (store) {
    r.Callback("tamrix_service_audit_queue_bytes", "Audit events waiting to be written, in bytes.",
               Type::kGauge, {},
               [store, one] { return one(static_cast<double>(store->AuditStats().queued_bytes)); });
    r.Callback(
        "tamrix_service_audit_queue_events", "Audit events waiting to be written.", Type::kGauge,
        {}, [store, one] { return one(static_cast<double>(store->AuditStats().queued_events)); });
    r.Callback("tamrix_service_audit_events_lost_total",
               "Best-effort audit events dropped for want of room in the queue.", Type::kCounter,
               {}, [store, one] { return one(static_cast<double>(store->AuditStats().lost)); });
    r.Callback("tamrix_service_audit_decisions_refused_total",
               "Decisions refused because their audit event could not be written.", Type::kCounter,
               {}, [store, one] { return one(static_cast<double>(store->AuditStats().refused)); });
    r.Callback("tamrix_service_audit_write_failures_total",
               "Audit writes (transactions) that failed.", Type::kCounter, {}, [store, one] {
                 return one(static_cast<double>(store->AuditStats().write_failures));
               });
    r.Callback("tamrix_service_audit_writable",
               "1 while audit events can be written, 0 after a failed write.", Type::kGauge, {},
               [store, one] { return one(store->Writable() ? 1 : 0); });
  }
  r.Callback("tamrix_service_build_info", "The running build; the value is always 1.", Type::kGauge,
             {"version"}, [] {
               return std::vector<Sample>{{{std::string(ServiceVersion())}, 1}};
             });
  r.Callback("process_start_time_seconds", "When the process started, in Unix time.", Type::kGauge,
             {}, [one] { return one(ProcessStartSeconds()); });
}

Result<int> Service::Listen() {
  Result<int> port = server_->Listen();
  if (port && metrics_server_) {
    Result<int> m = metrics_server_->Listen();
    if (!m) return Error::Wrap("metrics", m.error());
    metrics_port_ = *m;
  }
  if (port && public_url_.empty()) {
    public_url_ = DefaultPublicUrl(host_, *port, tls_);
    routes_->SetPublicUrl(public_url_);
  }
  if (port) routes_->LogApprovers();
  return port;
}

void Service::Run() { server_->Run(); }

void Service::Stop() { server_->Stop(); }

}  // namespace tamrix::service
