#pragma once
// A raw-socket HTTP/1.1 server on 127.0.0.1 for tests: it records each request exactly as it
// arrived and lets a script write any answer byte by byte, including broken ones (a cut body,
// a stall, a wrong Content-Length, an endless body). It also serves as a recording proxy, and
// can stand for a service that goes away after a number of requests.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tamrix::test {

/// A request as it arrived on the wire.
struct RawRequest {
  std::string head;  ///< request line and header lines, the closing blank line included
  std::string method;
  std::string target;  ///< as in the request line: path and query, or a whole URL for a proxy
  std::vector<std::pair<std::string, std::string>> headers;  ///< in the order sent
  std::string body;                                          ///< by Content-Length

  /// The first value of header `name` (any letter case), or empty.
  std::string Header(std::string_view name) const;
  /// True when header `name` (any letter case) was sent.
  bool Has(std::string_view name) const;
  /// The header names in the order sent.
  std::vector<std::string> HeaderNames() const;
};

/// One accepted connection, for a script to answer on. Every wait is bounded.
class Connection {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  /// Writes all of `bytes`; false once the peer is gone or the server stops.
  bool Send(std::string_view bytes);
  /// Keeps the connection open without writing until the peer closes it, the server stops,
  /// or `limit` passes.
  void Hold(std::chrono::milliseconds limit);

 private:
  int fd_;
  int stop_fd_;
};

/// Serves one connection at a time; closes each connection after its script returns. After
/// `requests_before_gone` requests (when positive) it closes its listening socket, so that
/// later connections are refused.
class RawServer {
 public:
  using Script = std::function<void(const RawRequest&, Connection&)>;
  explicit RawServer(Script script, int requests_before_gone = -1);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string url() const;
  /// The requests received so far.
  std::vector<RawRequest> requests() const;
  /// True once the server is being destroyed: scripts that stream must stop.
  bool stopping() const { return stopping_; }

 private:
  void Serve();
  bool ReadRequest(int fd, RawRequest& request);

  Script script_;
  int left_;
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

/// A port on 127.0.0.1 where nothing listens (bound once, then released).
int UnusedPort();

/// Sends `request` to the HTTP server at 127.0.0.1:`port` on a connection of its own and
/// returns the whole answer as it came (read to its Content-Length), or empty on failure: a
/// script that answers with it makes the RawServer a recording relay.
std::string Forward(int port, const RawRequest& request);

}  // namespace tamrix::test
