/*
 * Assembles one running service: an HTTP server whose handler hands each request to Routes, a
 * Health checker and Routes that both schedule timers through that server's loop, a metrics
 * Registry whose callbacks read live server, route and store state, and an optional second
 * listener serving that registry. Listen or Adopt opens the sockets, fills in the public URL and
 * starts the certificate check. Reload reads the files on a separate thread, then posts the result
 * back to the loop thread, where ApplyReload puts each part in place. Tear-down runs in a fixed
 * order because routes and health cancel timers through the server.
 */
#include "service/web/service.hpp"

#include <array>
#include <ctime>

#include "service/metrics/metrics.hpp"
#include "service/net/site.hpp"
#include "service/store/store.hpp"
#include "service/tls/tls.hpp"
#include "service/web/health.hpp"
#include "service/web/observe.hpp"
#include "service/web/routes.hpp"

namespace tamrix::service {

namespace {

// The certificate's end is warned about this long before, at start, on reload and daily.
constexpr auto kCertificateWarning = std::chrono::hours(24 * 14);
// The period handed to Every after a successful Listen when TLS is on, so the expiry warning
// repeats once a day.
constexpr auto kCertificateCheck = std::chrono::hours(24);

// Formats a time as UTC with seconds and a trailing Z; gmtime_r writes into the local tm, and the
// 20 characters plus terminator fit in the 32-byte buffer.
std::string DayText(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Works on a copy of `start`, so paths the settings name steer this read without touching the
// caller's sources. Each part that fails leaves its optional or pointer empty and adds one problem
// line; the other parts are still read.
ReloadRead ReadReloadSources(const ReloadSources& start) {
  ReloadRead read;
  // The settings first: they may name other files.
  ReloadSources sources = start;
  if (sources.settings) {
    Result<ReloadedSettings> settings = sources.settings();
    if (settings) {
      // Bundle paths and the age identity always follow the settings, even when they are empty;
      // the certificate paths follow only when the settings name a certificate.
      sources.bundles = settings->bundles;
      sources.age_identity = settings->age_identity;
      if (!settings->tls_cert.empty()) {
        sources.tls_cert = settings->tls_cert;
        sources.tls_key = settings->tls_key;
      }
      read.settings = std::move(settings.value());
    } else {
      // On a settings error the files named before are read as usual; only the settings part is
      // reported as failed.
      read.problems.push_back("settings kept as they were: " + settings.error().message());
    }
  }
  // A failed identity load skips the bundle read entirely, so read.bundles stays empty and the
  // bundles served now stay in place.
  Result<std::optional<AgeKeys>> age =
      LoadAgeIdentities(sources.age_identity, sources.credentials_directory);
  if (!age) {
    read.problems.push_back("bundles kept as they were: " + age.error().message());
  } else {
    Result<std::vector<Bundle>> bundles =
        LoadBundles(sources.bundles, *age ? &(*age)->identities : nullptr);
    if (bundles)
      read.bundles = std::move(bundles.value());
    else
      read.problems.push_back("bundles kept as they were: " + bundles.error().message());
  }
  // An empty certificate path means plain HTTP: nothing is read and read.tls stays null, so
  // ApplyReload leaves the server's context alone.
  if (!sources.tls_cert.empty()) {
    auto tls = LoadTlsContext(sources.tls_cert, sources.tls_key);
    if (tls)
      read.tls = std::move(tls.value());
    else
      read.problems.push_back("TLS certificate kept as it was: " + tls.error().message());
  }
  return read;
}

std::string DefaultPublicUrl(std::string_view host, int port, bool tls) {
  return net::DefaultSite(host, port, tls).origin;
}

// Copies only the body and connection caps; every other http::Limits field keeps its default. The
// constructor and Reconfigure both go through here, so start and reload build limits the same way.
http::Limits LimitsFor(const Options& options) {
  http::Limits limits;
  limits.max_body_bytes = options.max_body;
  limits.max_connections = options.max_connections;
  limits.max_connections_per_address = options.max_connections_per_address;
  limits.max_connections_per_network = options.max_connections_per_network;
  return limits;
}

// Members are built in declaration order, so metrics_ exists before counting_ wraps the audit sink
// below.
Service::Service(std::vector<Bundle> bundles, Options options, AuditSink* audit, Clock clock,
                 std::shared_ptr<boost::asio::ssl::context> tls, Store* approvers)
    : host_(options.host),
      tls_(tls != nullptr),
      public_url_(options.public_url),
      metrics_(std::make_unique<metrics::Registry>()) {
  clock_ = clock;
  log_ = options.log;
  if (tls) not_after_ = CertificateNotAfter(*tls);
  // The caller's sink is wrapped in a counter tied to the registry; from here on the wrapper is
  // what audit_, the readiness check and Routes all see.
  if (audit) {
    counting_ = std::make_unique<CountingAuditSink>(*audit, *metrics_);
    audit = counting_.get();
  }
  audit_ = audit;
  // A copy kept because `tls` is moved into the server options, while AddMetrics still needs to
  // know whether TLS is on.
  const std::shared_ptr<boost::asio::ssl::context> tls_context = tls;
  http::ServerOptions server_options;
  server_options.tls = std::move(tls);
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.limits = LimitsFor(options);
  server_options.trusted_proxies = options.trusted_proxies;
  server_options.log = options.log;
  server_options.refusal_page = ServerRefusalPage;
  // These lambdas dereference routes_ and health_, which are only made further down; they run only
  // once the server serves or stops, after the constructor has finished.
  server_options.on_stop = [this] {
    routes_->Stop();
    health_->Stop();
  };
  server_ = std::make_unique<http::Server>(
      [this](http::Request request, http::Reply reply) {
        routes_->Handle(std::move(request), std::move(reply));
      },
      std::move(server_options));
  // The Timers hold a raw server pointer; that holds because the destructor releases routes_ and
  // health_ before server_.
  http::Server* server = server_.get();
  Timers timers{[server](std::chrono::milliseconds delay, std::function<void()> fn) {
                  return server->After(delay, std::move(fn));
                },
                [server](http::TimerId id) { server->Cancel(id); },
                [server](std::function<void()> fn) { server->Post(std::move(fn)); }};
  // Copied now because `options` is moved into Routes below.
  const std::string metrics_host = options.metrics_host;
  const int metrics_port = options.metrics_port;
  const auto log = options.log;
  ReadinessSources ready;
  // Any answer from the store, approver or not, counts as ready; only an error from AnyApprover is
  // passed on as the problem.
  if (approvers) {
    ready.store = [approvers] {
      Result<bool> answer = approvers->AnyApprover();
      return answer ? Error() : answer.error();
    };
  }
  if (audit) ready.audit_writable = [audit] { return audit->Writable(); };
  // Reads the bundle set current at each readiness check, so a reload's new set shows up there.
  ready.bundles = [this] { return routes_->approvals().bundles()->size(); };
  ready.log = log;
  health_ = std::make_unique<Health>(std::move(ready),
                                     HealthLoop{timers.after, timers.cancel, timers.post}, clock);
  // The bundles go in as a shared const vector so ReplaceBundles can swap the set while requests
  // already open keep theirs.
  routes_ = std::make_unique<Routes>(
      std::make_shared<const std::vector<Bundle>>(std::move(bundles)), std::move(options),
      std::move(clock), std::move(timers), audit, approvers, nullptr, approvers);
  routes_->SetHealth(health_.get());
  AddMetrics(approvers, tls_context);
  // The metrics listener exists only when a host is given, capped at 64 connections and built
  // against *server_, so its callbacks run on the public server's loop.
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
  // What it read is posted to a loop that no longer runs, and dropped with it.
  if (reload_thread_.joinable()) reload_thread_.join();
  // The routes and the health checks cancel their timers through the server, so they go
  // first.
  routes_.reset();
  health_.reset();
  // The metrics listener was built against *server_, so it is released before it.
  metrics_server_.reset();
  server_.reset();
}

// The path is checked before the method, so a wrong path gets 404 whatever the method. Headers
// start as plain text, and on success headers[0], the Content-Type, is replaced with the
// registry's type.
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
RequestWatcher Service::DecisionWatcher() { return routes_->approvals().Watcher(); }

// Registers families whose values are computed at scrape time; `one` wraps a single unlabelled
// sample, and labelled samples list their label values in the order of the family's label names.
void Service::AddMetrics(Store* store, std::shared_ptr<boost::asio::ssl::context> tls) {
  using metrics::Sample;
  using metrics::Type;
  metrics::Registry& r = *metrics_;
  auto one = [](double v) { return std::vector<Sample>{{{}, v}}; };
  r.Callback("tamrix_service_open_requests", "Requests open now, decided or not.", Type::kGauge, {},
             [this, one] { return one(static_cast<double>(routes_->approvals().size())); });
  r.Callback("tamrix_service_held_waits", "Wait calls held now.", Type::kGauge, {},
             [this, one] { return one(static_cast<double>(routes_->held())); });
  r.Callback("tamrix_service_bundles", "Bundles loaded.", Type::kGauge, {}, [this, one] {
    return one(static_cast<double>(routes_->approvals().bundles()->size()));
  });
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
               // Class c reads responses[c], so status 404 shows under "4xx" from responses[4];
               // index 0 is not reported.
               for (int c = 1; c <= 5; ++c)
                 out.push_back({{std::to_string(c) + "xx"}, static_cast<double>(s.responses[c])});
               return out;
             });
  // These families are registered only when the service started with a TLS context; a reload
  // cannot add them later.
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
               [this] {
                 // The certificate served now: a reload may have put another in place.
                 const auto end = not_after_;
                 // No sample at all when the certificate's end is unknown, rather than a zero
                 // timestamp.
                 if (!end) return std::vector<Sample>{};
                 return std::vector<Sample>{
                     {{},
                      static_cast<double>(
                          std::chrono::duration_cast<std::chrono::seconds>(end->time_since_epoch())
                              .count())}};
               });
  }
  // Audit and store families exist only when an approver store was given.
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
    r.Callback("tamrix_service_store_available",
               "0 once the store's last readiness question failed or went unanswered, else 1.",
               Type::kGauge, {}, [this, one] { return one(health_->store_available() ? 1 : 0); });
    r.Callback("tamrix_service_audit_writable",
               "1 while audit events can be written, 0 after a failed write.", Type::kGauge, {},
               [store, one] { return one(store->Writable() ? 1 : 0); });
  }
  r.Callback("tamrix_service_reloads_total", "Reloads (SIGHUP), by result.", Type::kCounter,
             {"result"}, [this] {
               return std::vector<Sample>{{{"ok"}, static_cast<double>(reloads_ok_)},
                                          {{"failed"}, static_cast<double>(reloads_failed_)}};
             });
  r.Callback("tamrix_service_build_info", "The running build; the value is always 1.", Type::kGauge,
             {"version"}, [] {
               return std::vector<Sample>{{{std::string(ServiceVersion())}, 1}};
             });
  r.Callback("process_start_time_seconds", "When the process started, in Unix time.", Type::kGauge,
             {}, [one] { return one(ProcessStartSeconds()); });
}

Result<int> Service::Listen() { return Adopt({}); }

Result<int> Service::Adopt(const std::vector<int>& fds) {
  // With no descriptors the server opens its own socket. The metrics listener is opened only after
  // the public one succeeds, and its failure is returned, wrapped as "metrics", in place of the
  // port.
  Result<int> port = fds.empty() ? server_->Listen() : server_->Adopt(fds);
  if (port && metrics_server_) {
    Result<int> m = metrics_server_->Listen();
    if (!m) return Error::Wrap("metrics", m.error());
    metrics_port_ = *m;
  }
  // Uses the port actually bound, so when the tests pass port 0 the URL carries the port the
  // system chose.
  if (port && public_url_.empty()) {
    public_url_ = DefaultPublicUrl(host_, *port, tls_);
    routes_->SetPublicUrl(public_url_);
  }
  if (port) {
    routes_->LogApprovers();
    // Checked once right away; on plain HTTP not_after_ is empty, so this returns at once and no
    // daily timer is set.
    CheckCertificate();
    if (tls_) Every(kCertificateCheck, [this] { CheckCertificate(); });
  }
  return port;
}

// A self-rescheduling timer. The pending timer's lambda holds the tick strongly, and the tick
// holds itself only weakly, so there is no cycle; when the loop drops its pending timers the last
// strong reference goes and the chain ends. The next period starts after fn returns, and no timer
// id is kept, so it cannot be cancelled.
void Service::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  auto tick = std::make_shared<std::function<void()>>();
  http::Server* server = server_.get();
  // The timer's task holds the next tick only weakly: the loop's end drops the last strong one.
  *tick = [server, period, fn = std::move(fn), weak = std::weak_ptr(tick)] {
    fn();
    if (auto next = weak.lock()) server->After(period, [next] { (*next)(); });
  };
  server->After(period, [tick] { (*tick)(); });
}

void Service::OnSignals(const std::vector<int>& signals, std::function<void(int)> fn) {
  server_->OnSignals(signals, std::move(fn));
}

// Lines are dropped when no log function was given.
void Service::Log(const std::string& line) const {
  if (log_) log_(line);
}

// Three outcomes. With 20 days left the check returns silently. With 13 days and 23 hours left,
// 335 hours divided by 24 gives "in 13 day(s)". Once the end has passed, the expired message is
// logged. Under 24 hours left reads as 0 days.
void Service::CheckCertificate() {
  if (!not_after_) return;
  const auto now = clock_().wall;
  if (*not_after_ - now > kCertificateWarning) return;
  if (*not_after_ <= now) {
    Log("warning: the TLS certificate expired on " + DayText(*not_after_) +
        "; put a renewed one in place and reload (SIGHUP)");
    return;
  }
  const auto days = std::chrono::duration_cast<std::chrono::hours>(*not_after_ - now).count() / 24;
  Log("warning: the TLS certificate expires on " + DayText(*not_after_) + ", in " +
      std::to_string(days) + " day(s); put a renewed one in place and reload (SIGHUP)");
}

void Service::Reconfigure(const Options& options) {
  server_->SetLimits(LimitsFor(options), options.trusted_proxies);
  routes_->Reconfigure(options);
}

// A null set is ignored without a log line.
void Service::ReplaceBundles(std::shared_ptr<const std::vector<Bundle>> bundles) {
  // New creates get the new set; open requests keep the set they were opened on, which is
  // wiped when the last of them ends.
  if (!bundles) return;
  Log("reload: " + std::to_string(bundles->size()) + " bundle(s) served to new requests");
  routes_->approvals().ReplaceBundles(std::move(bundles));
}

// While a reload runs, further calls only set the queued flag and stash their callbacks, so any
// number of them collapse into one follow-up reload.
void Service::Reload(std::function<void(bool)> done) {
  if (reloading_) {
    reload_queued_ = true;
    if (done) queued_.push_back(std::move(done));
    return;
  }
  reloading_ = true;
  Log(std::string("reload: reading ") + (sources_.settings ? "the settings, " : "") +
      "the bundles" + (tls_ ? " and the TLS certificate" : "") + " again");
  // A previous thread has already posted its result, since reloading_ was cleared only after that
  // result was applied, so this join does not wait on file reads.
  if (reload_thread_.joinable()) reload_thread_.join();
  http::Server* server = server_.get();
  // The thread takes a copy of sources_, so ApplyReload can update sources_ on the loop thread
  // while a read is in flight.
  reload_thread_ = std::thread([this, server, sources = sources_, done = std::move(done)] {
    // A shared_ptr keeps the posted lambda copyable, as std::function requires, without copying
    // what was read.
    auto read = std::make_shared<ReloadRead>(ReadReloadSources(sources));
    server->Post([this, read, done] { ApplyReload(std::move(*read), done); });
  });
}

// `ok` means every part was read; even when it is false, the parts that were read are still put in
// place.
void Service::ApplyReload(ReloadRead read, const std::function<void(bool)>& done) {
  const bool ok = read.problems.empty();
  nlohmann::ordered_json detail = {{"result", ok ? "ok" : "failed"}};
  if (read.bundles) {
    detail["bundles"] = read.bundles->size();
    ReplaceBundles(std::make_shared<const std::vector<Bundle>>(std::move(*read.bundles)));
  }
  if (read.tls) {
    // The new certificate's end replaces the old one even when it cannot be read from the context,
    // so metrics and checks follow the certificate now served.
    not_after_ = CertificateNotAfter(*read.tls);
    server_->SetTls(std::move(read.tls));
    if (not_after_) detail["certificate_not_after"] = DayText(*not_after_);
    Log("reload: TLS certificate read again" +
        (not_after_ ? ", valid until " + DayText(*not_after_) : std::string()) +
        "; new connections get it");
  }
  if (read.settings) {
    ReloadedSettings& s = *read.settings;
    Reconfigure(s.options);
    // Stored for the next reload; this one already read the files these settings name.
    sources_.bundles = s.bundles;
    sources_.age_identity = s.age_identity;
    if (!s.tls_cert.empty()) {
      sources_.tls_cert = s.tls_cert;
      sources_.tls_key = s.tls_key;
    }
    for (const std::string& c : s.changed) Log("reload: " + c + " from now on");
    for (const std::string& c : s.need_restart)
      Log("warning: reload: " + c + " takes effect only when the service is restarted");
    if (!s.changed.empty()) detail["changed"] = s.changed;
    if (!s.need_restart.empty()) detail["need_restart"] = s.need_restart;
  }
  for (const std::string& p : read.problems) Log("reload failed in part: " + p);
  if (!read.problems.empty()) detail["problems"] = read.problems;
  // Runs after a possible certificate swap, so the warning reflects the certificate now served.
  CheckCertificate();
  if (audit_) {
    AuditEvent event;
    event.time = clock_().wall;
    event.kind = EventKind::kReloaded;
    event.detail = std::move(detail);
    audit_->Record(std::move(event));
  }
  ++(ok ? reloads_ok_ : reloads_failed_);
  Log(ok ? std::string("reloaded")
         : "reloaded, with " + std::to_string(read.problems.size()) + " part(s) kept as they were");
  // reloading_ is still true here, so a Reload called from `done` is queued and follows at once
  // instead of overlapping.
  if (done) done(ok);
  reloading_ = false;
  if (reload_queued_) {
    reload_queued_ = false;
    // A moved-from vector is valid but unspecified, so it is cleared before new callers are
    // stashed in it.
    std::vector<std::function<void(bool)>> waiting = std::move(queued_);
    queued_.clear();
    // The follow-up reload reads sources_ as this one left them, and its single result is passed
    // to every caller that waited.
    Reload([waiting](bool again_ok) {
      for (const auto& d : waiting) d(again_ok);
    });
  }
}

// Blocks on the server's loop; timers from Every, posted reload results and metrics scrapes all
// run on this thread.
void Service::Run() { server_->Run(); }

void Service::Stop() { server_->Stop(); }

void Service::Post(std::function<void()> fn) { server_->Post(std::move(fn)); }

}  // namespace tamrix::service
