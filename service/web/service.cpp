#include "service/web/service.hpp"

#include "service/tls/tls.hpp"
#include "service/web/routes.hpp"

namespace tamrix::service {

std::string DefaultPublicUrl(std::string_view host, int port, bool tls) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + string.
  std::string url = tls ? "https://" : "http://";
  if (!tls && IsLoopbackHost(host)) {
    url += "localhost";
  } else if (host.find(':') != std::string_view::npos) {
    url.append("[").append(host).append("]");
  } else {
    url += host;
  }
  url.append(":").append(std::to_string(port));
  return url;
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
      public_url_(options.public_url) {
  http::ServerOptions server_options;
  server_options.tls = std::move(tls);
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.limits = LimitsFor(options);
  server_options.trusted_proxies = options.trusted_proxies;
  server_options.log = options.log;
  server_options.on_stop = [this] { routes_->Stop(); };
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
  routes_ = std::make_unique<Routes>(bundles_, std::move(options), std::move(clock),
                                     std::move(timers), audit, approvers);
}

Service::~Service() {
  // The routes cancel their timers through the server, so they go first.
  routes_.reset();
  server_.reset();
}

Result<int> Service::Listen() {
  Result<int> port = server_->Listen();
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
