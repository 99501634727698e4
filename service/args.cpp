#include "service/args.hpp"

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
  std::function<Error(const std::string& value, Options& options)> apply;
};

// A flag of whole numbers from `min` to `max`, with the unit its message names.
template <typename T>
ValueFlag Number(const char* name, const char* unit, int64_t min, int64_t max, T Options::*field) {
  return {name, [=](const std::string& value, Options& o) {
            int64_t n = 0;
            if (!ParseInt(value, min, max, n))
              return Error(std::string(name) + " wants " + unit + " from " + std::to_string(min) +
                           " to " + std::to_string(max) + ", not \"" + value + "\"");
            o.*field = static_cast<T>(n);
            return Error();
          }};
}

const std::vector<ValueFlag>& ValueFlags() {
  static const std::vector<ValueFlag> flags = {
      {"--listen",
       [](const std::string& value, Options& o) {
         if (!ParseListen(value, o.host, o.port))
           return Error("--listen wants HOST:PORT, not \"" + value + "\"");
         return Error();
       }},
      Number("--interval", "whole seconds", 1, 3600, &Options::interval),
      Number("--expires", "whole seconds", 1, 86400, &Options::expires),
      Number("--max-hold", "whole seconds", 1, 30, &Options::max_hold),
      Number("--max-open", "a count", 1, 1000000, &Options::max_open),
      Number("--max-open-per-client", "a count", 1, 1000000, &Options::max_open_per_client),
      {"--allow-host",
       [](const std::string& value, Options& o) {
         if (value.empty() || value.find_first_of(":/[] ") != std::string::npos)
           return Error("--allow-host wants a host name, not \"" + value + "\"");
         o.allowed_hosts.push_back(value);
         return Error();
       }},
  };
  return flags;
}

}  // namespace

std::string UsageText() {
  return "Usage: tamrix-service [--listen HOST:PORT] [--interval SECONDS] [--expires SECONDS]\n"
         "                      [--max-hold SECONDS] [--max-open N] [--max-open-per-client N]\n"
         "                      [--allow-host NAME]... BUNDLE.env...\n"
         "\n"
         "A local approval service for tamrix get. Each .env file is one bundle, named after the\n"
         "file without its extension; the first is the default bundle. Requests are approved or\n"
         "denied in a browser at the link that tamrix get prints.\n"
         "\n"
         "Options:\n"
         "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8888; port 0\n"
         "                           picks a free one)\n"
         "  --interval SECONDS       polling interval told to clients (default 5)\n"
         "  --expires SECONDS        lifetime of a request (default 300)\n"
         "  --max-hold SECONDS       longest a wait call is held, 1 to 30 (default 30)\n"
         "  --max-open N             open requests in all (default 1000)\n"
         "  --max-open-per-client N  open requests of one client address (default 20)\n"
         "  --allow-host NAME        a host name the service may be reached by, besides IP\n"
         "                           addresses and localhost (repeatable)\n"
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
    if (Error e = flag->apply(value, out.options)) return e;
  }
  if (out.bundles.empty()) return Error("no bundle given: name at least one .env file");
  if (out.options.expires < out.options.interval)
    return Error("--expires must be at least --interval, or clients never ask once");
  return out;
}

}  // namespace tamrix::service
