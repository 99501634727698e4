#include "service/args.hpp"

#include <cerrno>
#include <cstdlib>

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

}  // namespace

std::string UsageText() {
  return "Usage: tamrix-service [--listen HOST:PORT] [--interval SECONDS] [--expires SECONDS]\n"
         "                      [--allow-host NAME]... BUNDLE.env...\n"
         "\n"
         "A local approval service for tamrix get. Each .env file is one bundle, named after the\n"
         "file without its extension; the first is the default bundle. Requests are approved or\n"
         "denied in a browser at the link that tamrix get prints.\n"
         "\n"
         "Options:\n"
         "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8888; port 0 picks a\n"
         "                       free one)\n"
         "  --interval SECONDS   polling interval told to clients (default 5)\n"
         "  --expires SECONDS    lifetime of a request (default 300)\n"
         "  --allow-host NAME    a host name the service may be reached by, besides IP\n"
         "                       addresses and localhost (repeatable)\n"
         "  -h, --help           show this help\n";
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
    std::string name = arg, value;
    size_t eq = arg.find('=');
    bool inline_value = eq != std::string::npos;
    if (inline_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--listen" && name != "--interval" && name != "--expires" && name != "--allow-host")
      return Error("unknown option " + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return Error(name + " needs a value");
      value = args[++i];
    }
    int64_t n = 0;
    if (name == "--listen") {
      if (!ParseListen(value, out.options.host, out.options.port))
        return Error("--listen wants HOST:PORT, not \"" + value + "\"");
    } else if (name == "--allow-host") {
      if (value.empty() || value.find_first_of(":/[] ") != std::string::npos)
        return Error("--allow-host wants a host name, not \"" + value + "\"");
      out.options.allowed_hosts.push_back(value);
    } else if (name == "--interval") {
      if (!ParseInt(value, 1, 3600, n))
        return Error("--interval wants whole seconds from 1 to 3600, not \"" + value + "\"");
      out.options.interval = n;
    } else {
      if (!ParseInt(value, 1, 86400, n))
        return Error("--expires wants whole seconds from 1 to 86400, not \"" + value + "\"");
      out.options.expires = n;
    }
  }
  if (out.bundles.empty()) return Error("no bundle given: name at least one .env file");
  if (out.options.expires < out.options.interval)
    return Error("--expires must be at least --interval, or clients never ask once");
  return out;
}

}  // namespace tamrix::service
