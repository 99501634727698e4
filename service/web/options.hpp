#pragma once
// How the service runs: what the command line sets, read by the routes, the table and main.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/address.hpp"

namespace tamrix::service {

/// The service's settings.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8888;  ///< 0 picks a free port
  int64_t interval = 5;
  int64_t expires = 300;
  /// Benchmarks and tests only: answers the first wait call of every request with "ready".
  bool auto_approve = false;
  /// Approvals need an approver's passkey even while nobody is enrolled.
  bool require_passkeys = false;
  size_t max_open = 10000;            ///< open requests at once; more are refused with 503
  size_t max_open_per_client = 20;    ///< open requests of one client address; more: 429
  size_t max_open_per_network = 100;  ///< of one /24 (IPv4) or /64 (IPv6); more: 429
  int64_t max_hold = 30;              ///< seconds a wait call is held at most (at most 30)
  size_t max_body = 64 * 1024;        ///< create and decision bodies; more: 400
  size_t max_connections = 0;         ///< open connections in all; 0: what the descriptors allow
  size_t max_connections_per_address = 1024;  ///< open connections of one address (IPv6: /64)
  size_t max_connections_per_network = 2048;  ///< of one IPv4 /24 or IPv6 /64
  /// Proxies in front whose X-Forwarded-For names the client; exempt from the per-address and
  /// per-network connection caps.
  std::vector<net::Cidr> trusted_proxies;
  int64_t audit_retention_days = 400;         ///< audit rows older than this are deleted
  /// Host names, besides IP addresses, localhost and the listening host, that calls may
  /// name in their Host header. Any other name is refused, so that a web page cannot reach
  /// the service through a name it controls (DNS rebinding).
  std::vector<std::string> allowed_hosts;
  /// The URL browsers and phones reach the service by ("https://approve.example.com"), without
  /// a trailing slash. Its scheme is the one browsers send in Origin and its host counts as
  /// allowed. Empty: the service's own, https://HOST:PORT with TLS and http://localhost:PORT
  /// without, filled in once the port is known.
  std::string public_url;
  /// Where GET /metrics is served, over plain HTTP and on its own listener; an empty host
  /// serves it nowhere. Port 0 picks a free one.
  std::string metrics_host;
  int metrics_port = 0;
  /// Receives one log line per event, without a line feed. Empty: none.
  std::function<void(std::string_view)> log;
};

}  // namespace tamrix::service
