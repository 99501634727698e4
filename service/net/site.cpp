#include "service/net/site.hpp"

#include <algorithm>
#include <cctype>

#include "service/net/address.hpp"

namespace tamrix::service::net {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 1 to 65535 in plain digits, or 0.
int ParsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : 0;
}

}  // namespace

bool IsLoopbackName(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  std::optional<Address> a = ParseAddress(host);
  if (!a) return false;
  if (a->v4) return a->bytes[12] == 127;
  return std::all_of(a->bytes.begin(), a->bytes.end() - 1, [](uint8_t b) { return b == 0; }) &&
         a->bytes[15] == 1;
}

Result<Site> ParseSite(std::string_view url) {
  const Error bad("wants http://HOST[:PORT] or https://HOST[:PORT], not \"" + std::string(url) +
                  "\"");
  Site site;
  std::string_view rest;
  for (std::string_view s : {"https", "http"}) {
    const std::string prefix = std::string(s) + "://";
    if (url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix) {
      site.scheme = std::string(s);
      rest = url.substr(prefix.size());
      break;
    }
  }
  if (site.scheme.empty()) return bad;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string_view::npos) return bad;
  for (unsigned char c : rest)
    if (c < 0x21 || c > 0x7e) return bad;
  // The authority: a name or [v6], then an optional :PORT of digits.
  size_t host_end = rest.size();
  if (rest.front() == '[') {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos || host_end == 1) return bad;
    ++host_end;
  } else {
    host_end = std::min(rest.find(':'), rest.size());
    if (host_end == 0 || rest.find_first_of("[]") != std::string_view::npos) return bad;
  }
  site.host = std::string(rest.substr(0, host_end));
  site.port = site.scheme == "https" ? 443 : 80;
  if (host_end < rest.size()) {
    std::string_view port = rest.substr(host_end);
    site.port = port[0] == ':' ? ParsePort(port.substr(1)) : 0;
    if (site.port == 0) return bad;
  }
  site.origin = site.scheme + "://" + std::string(rest);
  std::string_view bare = site.host;
  if (!bare.empty() && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  site.rp_id = Lower(bare);
  return site;
}

Site DefaultSite(std::string_view host, int port, bool tls) {
  Site site;
  site.scheme = tls ? "https" : "http";
  if (!tls && IsLoopbackName(host)) {
    site.host = "localhost";
  } else if (host.find(':') != std::string_view::npos) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + string.
    site.host.append("[").append(host).append("]");
  } else {
    site.host = std::string(host);
  }
  site.port = port;
  site.origin.append(site.scheme)
      .append("://")
      .append(site.host)
      .append(":")
      .append(std::to_string(port));
  std::string_view bare = site.host;
  if (!bare.empty() && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  site.rp_id = Lower(bare);
  return site;
}

}  // namespace tamrix::service::net
