#include "service/web/guards.hpp"

#include <arpa/inet.h>
#include <sodium.h>

namespace tamrix::service {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The host of a Host header or of an Origin's authority, without its port.
std::string HostName(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return Lower(close == std::string_view::npos ? authority : authority.substr(0, close + 1));
  }
  return Lower(authority.substr(0, authority.find(':')));
}

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr) == 1;
  return inet_pton(AF_INET, host.c_str(), addr) == 1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A Host header that is a host and an optional port and nothing else: a name of letters,
// digits, '-', '_' and '.', an IPv4 address, or an IPv6 address in brackets; then ":" and up
// to five digits. Anything more ("[::1]evil.example", "a b", "host:80:81", "h@x") could be
// read one way here and another way by a proxy or a browser.
bool CleanHost(std::string_view header) {
  std::string_view port;
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    const std::string v6(header.substr(1, close - 1));
    unsigned char addr[16];
    if (inet_pton(AF_INET6, v6.c_str(), addr) != 1) return false;
    const std::string_view rest = header.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const size_t colon = header.find(':');
    const std::string_view name = header.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name)
      if (!IsDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' &&
          c != '_' && c != '.')
        return false;
    if (colon == std::string_view::npos) return true;
    port = header.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// "https" of "https://host:port", lower case; "" when there is no scheme.
std::string SchemeOf(std::string_view url) {
  const size_t end = url.find("://");
  return end == std::string_view::npos ? "" : Lower(url.substr(0, end));
}

std::string AuthorityOf(std::string_view url) {
  const size_t end = url.find("://");
  return end == std::string_view::npos ? "" : Lower(url.substr(end + 3));
}

}  // namespace

bool AllowedHost(const http::Request& request, const HostPolicy& policy) {
  const std::string_view header = request.Header("Host");
  if (header.empty()) return true;
  if (!CleanHost(header)) return false;
  const std::string host = HostName(header);
  if (IsIpLiteral(host) || host == "localhost" || EndsWith(host, ".localhost")) return true;
  if (host == Lower(policy.listen_host)) return true;
  if (!policy.public_url.empty() && host == HostName(AuthorityOf(policy.public_url))) return true;
  for (const std::string& name : policy.allowed_hosts)
    if (host == Lower(name)) return true;
  return false;
}

bool SameOrigin(const http::Request& request, const HostPolicy& policy) {
  const std::string_view origin = request.Header("Origin");
  if (origin.empty() || origin == "null") return true;
  if (origin.find("://") == std::string_view::npos) return false;
  // Behind a TLS proxy the call arrives over plain HTTP while the browser's page is https.
  const std::string scheme =
      policy.public_url.empty() ? (request.tls ? "https" : "http") : SchemeOf(policy.public_url);
  if (SchemeOf(origin) != scheme) return false;
  const std::string authority = AuthorityOf(origin);
  if (authority == Lower(request.Header("Host"))) return true;
  return !policy.public_url.empty() && authority == AuthorityOf(policy.public_url);
}

bool CrossSite(const http::Request& request) {
  return Lower(request.Header("Sec-Fetch-Site")) == "cross-site";
}

CallRefusal CheckCall(const http::Request& request, const HostPolicy& policy) {
  if (!AllowedHost(request, policy)) return CallRefusal::kHost;
  if (request.method == "POST") {
    if (!SameOrigin(request, policy)) return CallRefusal::kOrigin;
    if (CrossSite(request)) return CallRefusal::kCrossSite;
  }
  return CallRefusal::kNone;
}

std::string CookieValue(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (Lower(key) != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      const size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name)
        return std::string(part.substr(eq + 1));
    }
  }
  return "";
}

bool SameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string CsrfCookieName(std::string_view link) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(link.data()), link.size());
  char hex[13];
  sodium_bin2hex(hex, sizeof hex, hash, 6);
  return "tamrix_csrf_" + std::string(hex);
}

bool ValidFormToken(const http::Request& request, std::string_view link, std::string_view field,
                    std::string_view expected) {
  return ValidCookieToken(request, CsrfCookieName(link), field, expected);
}

bool ValidCookieToken(const http::Request& request, std::string_view cookie, std::string_view field,
                      std::string_view expected) {
  // Both are checked, whatever the first gives, so the time taken tells nothing.
  const bool field_ok = SameSecret(field, expected);
  const bool cookie_ok = SameSecret(CookieValue(request, cookie), expected);
  return field_ok && cookie_ok;
}

bool HostIsIpAddress(const http::Request& request) {
  return IsIpLiteral(HostName(request.Header("Host")));
}

}  // namespace tamrix::service
