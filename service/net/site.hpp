#pragma once
// The service's public address: the one URL browsers and phones reach it by. Parsed and
// defaulted here once, for serve and the administration commands alike, so that the links an
// invite prints and the origin the pages check are the same.

#include <string>
#include <string_view>

#include "internal/errors.hpp"

namespace tamrix::service::net {

/// A public URL taken apart: an origin only, no path, query or fragment.
struct Site {
  std::string scheme;  ///< "http" or "https"
  std::string host;    ///< as given; an IPv6 address in brackets
  int port = 0;        ///< the port given, else the scheme's (80, 443)
  std::string origin;  ///< scheme://host[:port] as given, without a trailing slash
  std::string rp_id;   ///< the host lower-cased, without brackets: the passkeys' relying party
};

/// Parses http(s)://HOST[:PORT] with an optional trailing slash. The error says what was
/// wrong with `url`, to be named after the flag or key it came from.
Result<Site> ParseSite(std::string_view url);

/// The site when no public URL is given: https://HOST:PORT with TLS; without it
/// http://localhost:PORT on a loopback address and http://HOST:PORT on any other.
Site DefaultSite(std::string_view host, int port, bool tls);

/// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1, ::ffff:127.x.y.z).
bool IsLoopbackName(std::string_view host);

}  // namespace tamrix::service::net
