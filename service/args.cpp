#include "service/args.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

namespace tamrix::service {

namespace {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty() || text[0] == '+' || text[0] == '-' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < min || v > max) return false;
  out = v;
  return true;
}

// HOST:PORT, with the host in brackets for an IPv6 address.
bool ParseListen(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string::npos)
    return false;
  int64_t p = 0;
  if (h.empty() || !ParseInt(text.substr(colon + 1), 0, 65535, p)) return false;
  host = h;
  port = static_cast<int>(p);
  return true;
}

// One flag that takes a value: its name and what it does with the value (an error when the
// value is wrong).
struct ValueFlag {
  const char* name;
  std::function<Error(const std::string& value, Args& args)> apply;
};

// A flag of whole numbers from `min` to `max`, with the unit its message names.
template <typename T>
ValueFlag Number(const char* name, const char* unit, int64_t min, int64_t max, T Options::*field) {
  return {name, [=](const std::string& value, Args& a) {
            int64_t n = 0;
            if (!ParseInt(value, min, max, n))
              return Error(std::string(name) + " wants " + unit + " from " + std::to_string(min) +
                           " to " + std::to_string(max) + ", not \"" + value + "\"");
            a.options.*field = static_cast<T>(n);
            return Error();
          }};
}

// A flag that names a file or directory.
ValueFlag Path(const char* name, std::filesystem::path Args::*field) {
  return {name, [=](const std::string& value, Args& a) {
            if (value.empty()) return Error(std::string(name) + " needs a path, not \"\"");
            a.*field = value;
            return Error();
          }};
}

const std::vector<ValueFlag>& ValueFlags() {
  static const std::vector<ValueFlag> flags = {
      {"--listen",
       [](const std::string& value, Args& a) {
         if (!ParseListen(value, a.options.host, a.options.port))
           return Error("--listen wants HOST:PORT, not \"" + value + "\"");
         return Error();
       }},
      Number("--interval", "whole seconds", 1, 3600, &Options::interval),
      Number("--expires", "whole seconds", 1, 86400, &Options::expires),
      Number("--max-hold", "whole seconds", 1, 30, &Options::max_hold),
      Number("--max-open", "a count", 1, 1000000, &Options::max_open),
      Number("--max-open-per-client", "a count", 1, 1000000, &Options::max_open_per_client),
      Number("--max-open-per-network", "a count", 1, 1000000, &Options::max_open_per_network),
      Number("--max-connections", "a count", 1, 10000000, &Options::max_connections),
      Number("--max-connections-per-address", "a count", 1, 1000000,
             &Options::max_connections_per_address),
      Number("--max-connections-per-network", "a count", 1, 1000000,
             &Options::max_connections_per_network),
      {"--trusted-proxy",
       [](const std::string& value, Args& a) {
         Result<net::Cidr> cidr = net::ParseCidr(value);
         if (!cidr) return Error::Wrap("--trusted-proxy", cidr.error());
         a.options.trusted_proxies.push_back(*cidr);
         return Error();
       }},
      Number("--audit-retention-days", "whole days", 1, 100000, &Options::audit_retention_days),
      {"--allow-host",
       [](const std::string& value, Args& a) {
         if (value.empty() || value.find_first_of(":/[] ") != std::string::npos)
           return Error("--allow-host wants a host name, not \"" + value + "\"");
         a.options.allowed_hosts.push_back(value);
         return Error();
       }},
      {"--public-url",
       [](const std::string& value, Args& a) {
         Result<std::string> url = ParsePublicUrl(value);
         if (!url) return url.error();
         a.options.public_url = *url;
         return Error();
       }},
      Path("--tls-cert", &Args::tls_cert),
      Path("--tls-key", &Args::tls_key),
      Path("--data", &Args::data_dir),
      Path("--age-identity", &Args::age_identity),
      {"--log-format",
       [](const std::string& value, Args& a) {
         if (value != "text" && value != "json")
           return Error("--log-format wants text or json, not \"" + value + "\"");
         a.log_format = value;
         return Error();
       }},
  };
  return flags;
}

}  // namespace

Result<std::string> ParsePublicUrl(std::string_view url) {
  const Error bad("--public-url wants http://HOST[:PORT] or https://HOST[:PORT], not \"" +
                  std::string(url) + "\"");
  std::string_view rest;
  std::string scheme;
  for (std::string_view s : {"https://", "http://"}) {
    if (url.size() > s.size() && url.substr(0, s.size()) == s) {
      scheme = std::string(s);
      rest = url.substr(s.size());
      break;
    }
  }
  if (scheme.empty()) return bad;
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
  if (host_end < rest.size()) {
    std::string port(rest.substr(host_end));
    int64_t n = 0;
    if (port[0] != ':' || !ParseInt(port.substr(1), 1, 65535, n)) return bad;
  }
  return scheme + std::string(rest);
}

std::string UsageText() {
  return "Usage: tamrix-service [--listen HOST:PORT] [--interval SECONDS] [--expires SECONDS]\n"
         "                      [--max-hold SECONDS] [--max-open N] [--max-open-per-client N]\n"
         "                      [--max-open-per-network N] [--max-connections N]\n"
         "                      [--max-connections-per-address N]\n"
         "                      [--max-connections-per-network N] [--trusted-proxy CIDR]...\n"
         "                      [--tls-cert FILE --tls-key FILE] [--insecure-http]\n"
         "                      [--data DIR] [--audit-retention-days DAYS] [--public-url URL]\n"
         "                      [--require-passkeys] [--age-identity FILE] [--allow-host NAME]...\n"
         "                      [--log-format text|json]\n"
         "                      BUNDLE.env|BUNDLE.env.age|DIR...\n"
         "       tamrix-service audit [--data DIR] [--json] [--limit N]\n"
         "       tamrix-service approver invite|list|remove|open-links ...\n"
         "\n"
         "A local approval service for tamrix get. Each .env file is one bundle, named after the\n"
         "file without its extension; the first is the default bundle. A NAME.env.age file is\n"
         "bundle NAME encrypted with age, opened at start with the service's identity. Requests\n"
         "are approved or denied in a browser at the link that tamrix get prints.\n"
         "\n"
         "Options:\n"
         "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8888; port 0\n"
         "                           picks a free one)\n"
         "  --interval SECONDS       polling interval told to clients (default 5)\n"
         "  --expires SECONDS        lifetime of a request (default 300)\n"
         "  --max-hold SECONDS       longest a wait call is held, 1 to 30 (default 30)\n"
         "  --max-open N             open requests in all (default 10000)\n"
         "  --max-open-per-client N  open requests of one client address (default 20)\n"
         "  --max-open-per-network N\n"
         "                           open requests of one /24 (IPv4) or /64 (IPv6) network\n"
         "                           (default 100)\n"
         "  --max-connections N      open connections in all (default: what the descriptor\n"
         "                           limit leaves room for); when full, an idle or unfinished\n"
         "                           connection is closed for a newcomer\n"
         "  --max-connections-per-address N\n"
         "                           open connections of one client address, an IPv6 /64\n"
         "                           counting as one (default 1024)\n"
         "  --max-connections-per-network N\n"
         "                           open connections of one IPv4 /24 or IPv6 /64 (default 2048)\n"
         "  --trusted-proxy ADDRESS|CIDR\n"
         "                           a proxy in front whose X-Forwarded-For names the client\n"
         "                           (repeatable); its own connections skip the caps above\n"
         "  --allow-host NAME        a host name the service may be reached by, besides IP\n"
         "                           addresses and localhost (repeatable)\n"
         "  --tls-cert FILE          serve HTTPS with this PEM certificate (chain allowed)\n"
         "  --tls-key FILE           and this PEM private key\n"
         "  --insecure-http          plain HTTP on a non-loopback address, for a TLS proxy in\n"
         "                           front (nginx, Caddy); give --public-url too\n"
         "  --public-url URL         the URL browsers reach the service by (default\n"
         "                           https://HOST:PORT with TLS, http://localhost:PORT without)\n"
         "  --data DIR               the service's state (default\n"
         "                           $XDG_STATE_HOME/tamrix-service or\n"
         "                           ~/.local/state/tamrix-service)\n"
         "  --audit-retention-days DAYS\n"
         "                           audit rows older than this are deleted (default 400)\n"
         "  --age-identity FILE      age identities (AGE-SECRET-KEY-1...) to open .env.age\n"
         "                           bundles with (default: the systemd credential\n"
         "                           age-identity, when there is one)\n"
         "  --require-passkeys       approving needs an enrolled approver's passkey from now\n"
         "                           on, before anyone is enrolled; the data directory keeps\n"
         "                           it so\n"
         "  --log-format text|json   log lines as text (an RFC 3339 time and a level; under\n"
         "                           the journal its priority prefix) or as JSON objects\n"
         "                           (default text)\n"
         "  -h, --help               show this help\n";
}

Result<Args> ParseArgs(const std::vector<std::string>& args) {
  Args out;
  bool only_files = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      out.bundles.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      out.help = true;
      return out;
    }
    // --auto-approve is left out of the help on purpose: benchmarks and tests only.
    if (arg == "--auto-approve") {
      out.options.auto_approve = true;
      continue;
    }
    if (arg == "--insecure-http") {
      out.insecure_http = true;
      continue;
    }
    if (arg == "--require-passkeys") {
      out.options.require_passkeys = true;
      continue;
    }
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const ValueFlag* flag = nullptr;
    for (const ValueFlag& f : ValueFlags())
      if (name == f.name) flag = &f;
    if (!flag) return Error("unknown option " + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return Error(name + " needs a value");
      value = args[++i];
    }
    if (Error e = flag->apply(value, out)) return e;
  }
  if (out.bundles.empty()) return Error("no bundle given: name at least one .env file");
  if (out.options.expires < out.options.interval)
    return Error("--expires must be at least --interval, or clients never ask once");
  return out;
}

}  // namespace tamrix::service
