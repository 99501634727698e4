#pragma once
// The HTTP server underneath the service: one event loop on one thread, every connection a
// small state machine, no thread per call. A handler answers at once or keeps its Reply and
// answers later from the loop (a held wait call costs a parked Reply, nothing more).
//
// Everything the routes see runs on the loop thread; only Post and Stop may be called from
// other threads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors.hpp"
#include "service/net/address.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tamrix::service::http {

/// One request, whole: the server calls the handler only once headers and body are in.
struct Request {
  std::string method;  ///< "GET", "POST", ...
  std::string target;  ///< as sent: path and query
  std::string path;    ///< the target up to '?', undecoded
  std::string query;   ///< after '?', undecoded; empty when none
  /// In the order sent; names as sent (compare them without regard to case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The client's address, without its port ("127.0.0.1", "::1"): the peer's, or from a
  /// trusted proxy the rightmost untrusted address of X-Forwarded-For. Limits, pages and the
  /// audit use this one.
  std::string remote;
  std::string peer;  ///< the socket's peer address, a proxy's where there is one
  bool tls = false;  ///< arrived over TLS

  /// The first header of that name (any case), or "" when absent.
  std::string_view Header(std::string_view name) const;
};

/// One answer. The server adds Content-Length, Date and Connection itself, and over TLS
/// Strict-Transport-Security.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  ///< Content-Type among them
  std::string body;
};

/// The right to answer one request, once. Cheap to copy; every copy is the same right.
/// Sending after the connection went away, or a second time, does nothing. A server's Reply
/// whose last copy is dropped unanswered answers 500 {"error":"internal error"}.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::function<void(Response)> send);
  /// As above; `open` tells whether the connection still takes the answer, and
  /// `on_closed`, when given, passes OnClosed on (to the Reply this one wraps).
  Reply(std::function<void(Response)> send, std::function<bool()> open,
        std::function<void(std::function<void()>)> on_closed = nullptr);
  /// Answers the request. Loop thread only.
  void Send(Response response);
  /// False once sent or once the connection is gone.
  bool Open() const;
  /// Runs `fn` on the loop once, if the connection closes before the answer is sent (the peer
  /// hung up, or the server closed it): a parked answer's owner learns it at once. A later
  /// call replaces `fn`. Loop thread only.
  void OnClosed(std::function<void()> fn);

 private:
  // What a Reply answers through: the server's own (one small object per request, no
  // std::function) or one made from the functions above.
  struct State;
  struct FunctionState;
  friend class Session;
  explicit Reply(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(Request request, Reply reply)>;

/// A timer's handle; 0 is none.
using TimerId = uint64_t;

/// The limits the server enforces before a handler sees anything. Each refusal is an HTTP
/// answer with a JSON body {"error": "..."} and Connection: close, where a socket still
/// takes one.
///
/// Connections are counted at accept, before any TLS byte, per address (an IPv6 /64 counts as
/// one address) and per network (an IPv4 /24, an IPv6 /64); a trusted proxy's connections are
/// counted in max_connections only. Over a cap, a plain connection is answered 429 and a TLS
/// one closed at once. When the table is full, the connection whose loss costs least is closed
/// for the newcomer: one lingering after its last answer, else an idle keep-alive, else one
/// that has not completed its request; within each, the oldest of the network holding most.
/// Connections with a request in a handler or an answer on its way are never closed for room.
struct Limits {
  std::chrono::milliseconds header_deadline{10'000};  ///< whole header, from its first byte;
                                                      ///< over TLS, handshake and first header
                                                      ///< from accept
  std::chrono::milliseconds body_deadline{10'000};    ///< whole body, from the header's end
  std::chrono::milliseconds idle_timeout{60'000};     ///< keep-alive, between requests
  size_t max_headers = 100;                           ///< more: 431
  size_t max_header_bytes = 16 * 1024;                ///< more: 431
  size_t max_body_bytes = 64 * 1024;                  ///< more: 413
  /// In all; 0: what the descriptor limit leaves room for (DescriptorRoom), which also caps
  /// any larger value.
  size_t max_connections = 0;
  size_t max_connections_per_address = 1024;  ///< see above
  size_t max_connections_per_network = 2048;  ///< see above
  /// TLS handshakes under way at once, each up to about 200 KiB of OpenSSL's; more wait for a
  /// place, under the same deadline.
  size_t max_handshakes_per_address = 8;
  size_t max_handshakes_per_network = 32;  ///< as above, per network
};

/// The connections the process's descriptor limit (RLIMIT_NOFILE, soft) leaves room for, with
/// descriptors kept back for the listener, the store and files. At least 16.
size_t DescriptorRoom();

/// How the server listens.
struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  ///< 0 picks a free port
  Limits limits;
  /// Serve HTTPS with this context (certificate and key loaded). Null: plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  /// Proxies whose X-Forwarded-For names the client (Request::remote); their connections are
  /// exempt from the per-address and per-network caps, since they carry many clients.
  std::vector<net::Cidr> trusted_proxies;
  /// Called on the loop thread once Stop was asked for, after the listener closed and
  /// before connections are closed: answer parked Replies here.
  std::function<void()> on_stop;
  /// Log lines (no line feed); empty: none.
  std::function<void(std::string_view)> log;
  /// The server's own refusals (400, 408, 413, 429, 431, before any handler) in another shape,
  /// from their status, reason and the Accept header as far as it was read; empty or nullopt:
  /// the JSON body above.
  std::function<std::optional<Response>(int status, std::string_view reason,
                                        std::string_view accept)>
      refusal_page;
};

/// What a server has done since it was made; read on the loop thread.
struct ServerStats {
  uint64_t accepted = 0;                ///< connections accepted
  uint64_t refused_address = 0;         ///< refused at accept: its address holds its cap
  uint64_t refused_network = 0;         ///< refused at accept: its network holds its cap
  uint64_t refused_full = 0;            ///< refused at accept: the table is full, none to close
  uint64_t shed = 0;                    ///< closed to make room for a newcomer
  uint64_t tls_handshakes = 0;          ///< TLS handshakes completed
  uint64_t tls_handshake_failures = 0;  ///< TLS handshakes that failed
  /// Answers written, by status class: [2] counts 2xx, ... [5] 5xx; [0] is unused.
  std::array<uint64_t, 6> responses{};
  size_t open = 0;  ///< connections open now
};

/// The event loop and its listener.
class Server {
 public:
  Server(Handler handler, ServerOptions options);
  /// A second listener on `loop_of`'s loop and thread, with its own handler and limits:
  /// Run and Stop on either run and stop both.
  Server(Handler handler, ServerOptions options, Server& loop_of);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listening socket and returns its port. Errors name the address.
  Result<int> Listen();
  /// Instead of Listen: serves on the listening TCP sockets opened by someone else (the
  /// service manager's socket activation) and returns the first one's port. The server owns
  /// them from now on. Errors name the descriptor.
  Result<int> Adopt(const std::vector<int>& fds);
  /// The TLS context for handshakes from now on; those under way and the connections made
  /// keep theirs. Ignored on a plain HTTP server. Loop thread only.
  void SetTls(std::shared_ptr<boost::asio::ssl::context> tls);
  /// The limits and trusted proxies for connections accepted from now on; open connections
  /// stay, also past a lowered cap. Loop thread only.
  void SetLimits(const Limits& limits, std::vector<net::Cidr> trusted_proxies);
  /// Runs `fn` on the loop thread with the signal's number whenever one of `signals` comes,
  /// until Stop. Call before Run; the signals must not be blocked in the loop's thread.
  void OnSignals(const std::vector<int>& signals, std::function<void(int)> fn);
  /// Runs the loop (and every server sharing it) on the calling thread until Stop has
  /// finished: no new connection after
  /// Stop, on_stop called, answers in flight written out, every socket closed within about
  /// a second whatever the peers do.
  void Run();
  /// Asks Run to end. Any thread, any time, also before Run (then Run returns at once).
  void Stop();

  /// Runs `fn` on the loop thread. Any thread.
  void Post(std::function<void()> fn);
  /// Runs `fn` on the loop thread after `delay`, unless cancelled first. Loop thread only.
  TimerId After(std::chrono::milliseconds delay, std::function<void()> fn);
  /// Cancels a timer that has not fired; a fired or unknown id is ignored. Loop thread only.
  void Cancel(TimerId id);
  /// The counts so far and the connections open now. Loop thread only.
  ServerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrix::service::http
