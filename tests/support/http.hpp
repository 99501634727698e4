#pragma once
// HTTP for the tests that call a real service: answers read off raw connections (one call on
// a fresh connection, or keep-alive calls from a chosen loopback address), and curl for
// TLS and for what a real client does.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::test {

/// An HTTP/1.1 answer as it came off the wire.
struct HttpAnswer {
  int status = 0;    ///< 0: no answer
  std::string head;  ///< the status line and the header lines, each ending in CRLF
  std::string body;
  size_t size = 0;  ///< the answer's bytes on the wire
  /// The value of the first header `name` (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

/// The whole answer at the start of `buf` once it has all come (its Content-Length body);
/// nullopt before.
std::optional<HttpAnswer> ParseAnswer(std::string_view buf);

/// Reads one answer off `c`, keeping in `buf` what came after it; nullopt when the peer
/// closed or `timeout` passed first.
std::optional<HttpAnswer> ReadAnswer(RawConnection& c, std::string& buf,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A request's bytes: `METHOD TARGET HTTP/1.1`, Host `host` (unless `headers` name one),
/// `headers` (whole lines without CRLF), and Content-Length with the body for a POST or a body.
std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::vector<std::string>& headers = {},
                        const std::string& host = "127.0.0.1");

/// One call on a fresh connection that the request closes, the answer read to its end.
HttpAnswer Call(int port, const std::string& method, const std::string& target,
                const std::string& body = "", const std::vector<std::string>& headers = {});

/// The service's held wait calls now, from its metrics listener on 127.0.0.1:`port`; -1 unread.
int HeldWaits(int port);

/// Keep-alive calls to 127.0.0.1:PORT from one source address of 127.0.0.0/8, which stands for
/// one client; a new connection when the service closed the last one. Every call gives up
/// after a minute.
class HttpClient {
 public:
  explicit HttpClient(int port, std::string source = "127.0.0.1")
      : port_(port), source_(std::move(source)) {}
  /// The answer; status 0 when the connection failed or nothing came.
  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::vector<std::string>& headers = {});

 private:
  int port_;
  std::string source_;
  std::optional<RawConnection> connection_;
  std::string buf_;
};

/// What one curl call gave.
struct CurlAnswer {
  int status = 0;  ///< the HTTP status; 0 when curl itself failed
  std::string body;
  std::string err;  ///< curl's standard error
};

/// Runs `curl -sS` with `args`, no proxy of the environment, bounded to a minute.
CurlAnswer Curl(const std::vector<std::string>& args);

}  // namespace tamrix::test
