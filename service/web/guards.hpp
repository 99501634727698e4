#pragma once
// The checks a call passes before a route acts on it: the name it calls the service by, the
// site a browser says it comes from, the approval form's token and the link's secret. Pure
// functions of the request.

#include <string>
#include <string_view>
#include <vector>

#include "service/http/server.hpp"

namespace tamrix::service {

/// The names the service answers to, besides IP addresses, localhost and *.localhost.
struct HostPolicy {
  std::string listen_host;                 ///< the host it listens on
  std::vector<std::string> allowed_hosts;  ///< --allow-host names
  /// The public URL ("https://approve.example.com:8443"): its host is allowed, its scheme is
  /// the one Origin must carry, and its origin is accepted whatever Host a proxy passes on.
  /// Empty: the scheme the call arrived by.
  std::string public_url;
};

/// Why a call was refused before any route saw it.
enum class CallRefusal { kNone, kHost, kOrigin, kCrossSite };

/// True when the Host header names the service by an IP address, localhost, a *.localhost
/// name, the listening host or an allowed name (any case, any port), and is nothing but a
/// host and a port. A call without Host is not from a browser, which always sends one (the
/// server refuses HTTP/1.1 without one).
bool AllowedHost(const http::Request& request, const HostPolicy& policy);

/// True unless a browser says the call comes from another origin: an Origin of another
/// scheme than the service's (the public URL's, else the one the call came by), or of another
/// host and port than Host names and than the public URL's. An absent Origin and "null" (a
/// no-referrer page) pass.
bool SameOrigin(const http::Request& request, const HostPolicy& policy = {});

/// True when a browser marks the call as coming from another site (Sec-Fetch-Site).
bool CrossSite(const http::Request& request);

/// The host check for every call; origin and site checks for every POST.
CallRefusal CheckCall(const http::Request& request, const HostPolicy& policy);

/// The value of cookie `name`, or "" when absent.
std::string CookieValue(const http::Request& request, std::string_view name);

/// Compares secrets in time that does not depend on where they differ.
bool SameSecret(std::string_view given, std::string_view expected);

/// The name of the cookie that carries the form token of the request behind approval link
/// `link`: named by a short hash of the link, so that neither the token nor the request id
/// (which the browser never sees) is in it.
std::string CsrfCookieName(std::string_view link);

/// True when both the form field and the request's cookie hold `expected`.
bool ValidFormToken(const http::Request& request, std::string_view link, std::string_view field,
                    std::string_view expected);

/// True when both `field` and cookie `cookie` hold `expected`.
bool ValidCookieToken(const http::Request& request, std::string_view cookie, std::string_view field,
                      std::string_view expected);

/// True when the Host header names the service by an IP address, where browsers refuse
/// passkeys.
bool HostIsIpAddress(const http::Request& request);

}  // namespace tamrix::service
