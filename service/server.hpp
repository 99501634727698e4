#pragma once
// The approval service: the create and wait calls of the API, the approval page, and the table
// of open requests behind them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "service/bundle.hpp"

namespace tamrix::service {

/// How the service runs.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8888;  ///< 0 picks a free port
  int64_t interval = 5;
  int64_t expires = 300;
  /// Benchmarks and tests only: answers the first wait call of every request with "ready".
  bool auto_approve = false;
  size_t max_open = 1000;  ///< open requests at once; more are refused with 503
  int64_t max_hold = 30;   ///< seconds a wait call is held at most
  size_t threads = 64;     ///< HTTP worker threads; held wait calls may use all but 16
  size_t max_body = 64 * 1024;
  /// Host names, besides IP addresses, localhost and the listening host, that calls may
  /// name in their Host header. Any other name is refused, so that a web page cannot reach
  /// the service through a name it controls (DNS rebinding).
  std::vector<std::string> allowed_hosts;
  /// Receives one log line per event, without a line feed. Empty: standard error.
  std::function<void(std::string_view)> log;
};

/// The HTTP service. Bind, then Run on one thread; Stop from any thread.
class Server {
 public:
  Server(std::vector<Bundle> bundles, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listening socket and returns its port.
  Result<int> Bind();
  /// Serves until Stop is called.
  void Run();
  /// Wakes held wait calls and ends Run. Safe from any thread, also before Run.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A short fingerprint of a public key: the first 8 bytes of its SHA-256 in groups of four hex
/// digits.
std::string KeyFingerprint(const unsigned char* public_key, size_t size);

}  // namespace tamrix::service
