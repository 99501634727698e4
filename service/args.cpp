/*
 * Turns the service's settings from a TOML configuration file, command-line flags and positional
 * bundle words into an Args, driven by one table in which each setting carries its kind, help
 * text, default and an apply function that checks a value and writes it into Args.
 * FlagValues::Register makes cli flags from that table, and ResolveArgs then applies them in
 * order: defaults first, then the file read by ReadConfig, then the flags and bundle words given,
 * so a flag overrides the file. Alongside, ResolveArgs records each key's value in TOML syntax and
 * where it came from. CompareSettings compares two such records to split changed keys into those a
 * running service takes up and those needing a restart.
 */
#include "service/args.hpp"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "service/net/site.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

// What a setting holds, on the command line and in the file.
enum class Kind { kString, kPath, kInteger, kBool, kStrings, kPaths };

// A setting's value as read from either place: `text` for a single value, `list` for a list.
struct Value {
  std::string text;
  std::vector<std::string> list;
  // Read only for Kind::kBool; text and list stay empty then, and a kBool setting's apply looks at
  // nothing else.
  bool flag = false;
};

// One setting. Its key in the file is its flag name with '_' for '-'. `shown` is how a flag or
// key is named in a message ("--interval", or "interval" after the file and line).
struct Setting {
  std::string name;
  Kind kind;
  std::string value_word;  // in the help: SECONDS, N, FILE
  // Shown in the help and recorded as the value from Source::kDefault; an empty text means no
  // default is shown, except for kBool, which Shown always renders as true or false.
  std::string default_text;
  std::string usage;
  // Checks the value and writes it into Args, returning an empty Error on success; `shown` only
  // prefixes messages. It runs once per file entry and once per given flag, so a later call
  // overwrites what an earlier one wrote.
  std::function<Error(const std::string& shown, const Value& value, Args& args)> apply;
  bool flag_only = false;   // not a key of the file
  bool hidden = false;      // absent from help
  bool positional = false;  // the command line gives it as words, not a flag
};

// Accepts only plain decimal digits within [min, max]. A leading sign or space is refused here
// because strtoll would accept it, e.g. "+5" or " 5"; "3x" fails on the trailing character, and a
// number too long for long long fails with ERANGE.
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  if (text.empty() || text[0] == '+' || text[0] == '-' || text[0] == ' ') return false;
  char* end = nullptr;
  // Cleared so that an ERANGE seen below comes from this strtoll call and not an earlier one.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < min || v > max) return false;
  out = v;
  return true;
}

// HOST:PORT, with the host in brackets for an IPv6 address.
bool ParseListen(const std::string& text, std::string& host, int& port) {
  // The last colon splits off the port, so "[::1]:8080" gives host "::1" and port 8080, while
  // "::1:80" without brackets is refused. A colon at position 0 (":80") means an empty host and is
  // refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string::npos)
    return false;
  int64_t p = 0;
  // h.empty() also catches "[]:80", whose brackets strip to nothing; port 0 is within range and
  // allowed.
  if (h.empty() || !ParseInt(text.substr(colon + 1), 0, 65535, p)) return false;
  host = h;
  port = static_cast<int>(p);
  return true;
}

// Builds an integer setting bound to one field of Options. The default text is read from a
// default-constructed Options and left empty when that default is zero, so a zero default shows
// nothing in the help.
template <typename T>
Setting Number(std::string name, const char* unit, int64_t min, int64_t max, T Options::*field,
               std::string word, std::string usage) {
  T def = Options{}.*field;
  return {name,
          Kind::kInteger,
          std::move(word),
          def ? std::to_string(def) : "",
          std::move(usage),
          [=](const std::string& shown, const Value& v, Args& a) {
            int64_t n = 0;
            if (!ParseInt(v.text, min, max, n))
              return Error(shown + " wants " + unit + " from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", not \"" + v.text + "\"");
            // The range check above runs before this cast, so n lies within [min, max] when it is
            // stored.
            a.options.*field = static_cast<T>(n);
            return Error();
          }};
}

// The help's value word is DIR for "data" and FILE for every other path; there is no default text,
// and an empty path is refused.
Setting Path(std::string name, fs::path Args::*field, std::string usage) {
  return {name,
          Kind::kPath,
          name == "data" ? "DIR" : "FILE",
          "",
          std::move(usage),
          [=](const std::string& shown, const Value& v, Args& a) {
            if (v.text.empty()) return Error(shown + " needs a path, not \"\"");
            a.*field = v.text;
            return Error();
          }};
}

// Either field pointer may be null, and then that side is not written: insecure-http sets only
// Args::insecure_http and require-passkeys only Options::require_passkeys.
Setting Switch(std::string name, bool Args::*args_field, bool Options::*options_field,
               std::string usage) {
  return {name,
          Kind::kBool,
          "",
          "false",
          std::move(usage),
          [=](const std::string&, const Value& v, Args& a) {
            if (args_field) a.*args_field = v.flag;
            if (options_field) a.options.*options_field = v.flag;
            return Error();
          }};
}

// Built once, on the first call. Its order is the order in which ResolveArgs applies flags, the
// order of ServeFlagNames and the order of Args::shown.
const std::vector<Setting>& Table() {
  static const std::vector<Setting> table = {
      {"listen", Kind::kString, "HOST:PORT", "127.0.0.1:8888",
       "address to listen on (port 0 picks a free one)",
       [](const std::string& shown, const Value& v, Args& a) {
         // Writes host and port together; on a parse failure the message quotes the text as given.
         if (!ParseListen(v.text, a.options.host, a.options.port))
           return Error(shown + " wants HOST:PORT, not \"" + v.text + "\"");
         return Error();
       }},
      {"metrics-listen", Kind::kString, "HOST:PORT", "",
       "serve Prometheus metrics at /metrics on this address, plain HTTP, apart from the "
       "public listener (default: none)",
       [](const std::string& shown, const Value& v, Args& a) {
         if (!ParseListen(v.text, a.options.metrics_host, a.options.metrics_port))
           return Error(shown + " wants HOST:PORT, not \"" + v.text + "\"");
         return Error();
       }},
      {"public-url", Kind::kString, "URL", "",
       "the URL browsers reach the service by (default https://HOST:PORT with TLS, "
       "http://localhost:PORT without); invites print links under it",
       [](const std::string& shown, const Value& v, Args& a) {
         // Only the parsed origin is kept; ParseSite's own message follows the flag or key name.
         Result<net::Site> site = net::ParseSite(v.text);
         if (!site) return Error(shown + " " + site.error().message());
         a.options.public_url = site->origin;
         return Error();
       }},
      Path("data", &Args::data_dir,
           "the service's state (default $XDG_STATE_HOME/tamrix-service or "
           "~/.local/state/tamrix-service)"),
      {"database", Kind::kString, "URL", "",
       "keep the state in PostgreSQL instead of the data directory, shared by several "
       "instances: postgresql://USER@HOST:PORT/DB?sslmode=..., the password in ~/.pgpass or "
       "PGPASSFILE",
       [](const std::string& shown, const Value& v, Args& a) {
         // rfind with position 0 is a prefix test: either scheme is accepted, and nothing past it
         // is checked here.
         if (v.text.rfind("postgresql://", 0) != 0 && v.text.rfind("postgres://", 0) != 0)
           return Error(shown + " wants a postgresql:// URI");
         a.database = v.text;
         return Error();
       }},
      Path("tls-cert", &Args::tls_cert, "serve HTTPS with this PEM certificate (chain allowed)"),
      Path("tls-key", &Args::tls_key, "and this PEM private key"),
      Switch("insecure-http", &Args::insecure_http, nullptr,
             "plain HTTP on a non-loopback address, for a TLS proxy in front (nginx, Caddy); "
             "give --public-url too"),
      {"bundles", Kind::kPaths, "", "", "the bundle files and directories",
       [](const std::string& shown, const Value& v, Args& a) {
         // Cleared first so that words on the command line replace a list from the file rather
         // than add to it; the three trailing bools mark this setting positional.
         a.bundles.clear();
         for (const std::string& p : v.list) {
           if (p.empty()) return Error(shown + " needs paths, not \"\"");
           a.bundles.emplace_back(p);
         }
         return Error();
       },
       false, false, true},
      Path("age-identity", &Args::age_identity,
           "age identities (AGE-SECRET-KEY-1...) to open .env.age bundles with (default: the "
           "systemd credential age-identity, when there is one)"),
      {"log-format", Kind::kString, "text|json", "text",
       "log lines as text (an RFC 3339 time and a level; under the journal its priority "
       "prefix) or as JSON objects",
       [](const std::string& shown, const Value& v, Args& a) {
         if (v.text != "text" && v.text != "json")
           return Error(shown + " wants text or json, not \"" + v.text + "\"");
         a.log_format = v.text;
         return Error();
       }},
      Number("interval", "whole seconds", 1, 3600, &Options::interval, "SECONDS",
             "polling interval told to clients"),
      Number("expires", "whole seconds", 1, 86400, &Options::expires, "SECONDS",
             "lifetime of a request"),
      Number("max-hold", "whole seconds", 1, 30, &Options::max_hold, "SECONDS",
             "longest a wait call is held, 1 to 30"),
      Number("max-open", "a count", 1, 1000000, &Options::max_open, "N", "open requests in all"),
      Number("max-open-per-client", "a count", 1, 1000000, &Options::max_open_per_client, "N",
             "open requests of one client address"),
      Number("max-open-per-network", "a count", 1, 1000000, &Options::max_open_per_network, "N",
             "open requests of one /24 (IPv4) or /64 (IPv6) network"),
      Number("max-connections", "a count", 1, 10000000, &Options::max_connections, "N",
             "open connections in all (default: what the descriptor limit leaves room for); "
             "when full, an idle or unfinished connection is closed for a newcomer"),
      Number("max-connections-per-address", "a count", 1, 1000000,
             &Options::max_connections_per_address, "N",
             "open connections of one client address, an IPv6 /64 counting as one"),
      Number("max-connections-per-network", "a count", 1, 1000000,
             &Options::max_connections_per_network, "N",
             "open connections of one IPv4 /24 or IPv6 /64"),
      {"trusted-proxy", Kind::kStrings, "ADDRESS|CIDR", "",
       "a proxy in front whose X-Forwarded-For names the client (repeatable); its own "
       "connections skip the connection caps",
       [](const std::string& shown, const Value& v, Args& a) {
         // Cleared first, as with bundles, so a flag's list replaces the file's list instead of
         // extending it.
         a.options.trusted_proxies.clear();
         for (const std::string& p : v.list) {
           Result<net::Cidr> cidr = net::ParseCidr(p);
           if (!cidr) return Error::Wrap(shown, cidr.error());
           a.options.trusted_proxies.push_back(*cidr);
         }
         return Error();
       }},
      {"allow-host", Kind::kStrings, "NAME", "",
       "a host name the service may be reached by, besides IP addresses and localhost "
       "(repeatable)",
       [](const std::string& shown, const Value& v, Args& a) {
         a.options.allowed_hosts.clear();
         for (const std::string& h : v.list) {
           // Refuses anything that could carry a port, a path, an IPv6 literal or a space, and an
           // empty name.
           if (h.empty() || h.find_first_of(":/[] ") != std::string::npos)
             return Error(shown + " wants a host name, not \"" + h + "\"");
           a.options.allowed_hosts.push_back(h);
         }
         return Error();
       }},
      Number("audit-retention-days", "whole days", 1, 100000, &Options::audit_retention_days,
             "DAYS", "audit rows older than this are deleted"),
      Switch("require-passkeys", nullptr, &Options::require_passkeys,
             "approving needs an enrolled approver's passkey from now on, before anyone is "
             "enrolled; the data directory keeps it so"),
      // Benchmarks and tests only: left out of the help and the file on purpose.
      {"auto-approve", Kind::kBool, "", "false", "approve every request without asking anyone",
       [](const std::string&, const Value& v, Args& a) {
         // The two trailing bools make it flag_only and hidden: FindByKey skips it, so it is an
         // unknown key in the file, and Register hides it from the help.
         a.options.auto_approve = v.flag;
         return Error();
       },
       true, true},
  };
  return table;
}

// The settings a running service cannot take up: its sockets, its store, the site its
// passkeys are bound to, its log's shape. A reload names them when they changed.
bool NeedsRestart(const std::string& name) {
  // Names are in flag form, with '-'; CompareSettings converts keys back to that form before
  // asking.
  static const std::vector<std::string> names = {
      "listen",   "metrics-listen", "public-url", "data",
      "database", "insecure-http",  "log-format", "audit-retention-days"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Maps a flag name to its file key, e.g. "max-open-per-client" to "max_open_per_client".
std::string KeyOf(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Skips flag-only settings, so a file naming "auto_approve" gets "unknown key".
const Setting* FindByKey(std::string_view key) {
  for (const Setting& s : Table())
    if (!s.flag_only && KeyOf(s.name) == key) return &s;
  return nullptr;
}

// Unlike FindByKey, this also finds flag-only and hidden settings.
const Setting* FindByName(std::string_view name) {
  for (const Setting& s : Table())
    if (s.name == name) return &s;
  return nullptr;
}

// Escapes only '"' and '\\'; control characters pass through as they are.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value in TOML syntax, as check-config shows it.
std::string Shown(Kind kind, const Value& v) {
  switch (kind) {
    case Kind::kInteger:
      return v.text;
    case Kind::kBool:
      return v.flag ? "true" : "false";
    case Kind::kString:
    case Kind::kPath:
      return Quoted(v.text);
    case Kind::kStrings:
    case Kind::kPaths: {
      std::string out;
      for (const std::string& s : v.list) out += (out.empty() ? "" : ", ") + Quoted(s);
      return "[" + out + "]";
    }
  }
  return "";
}

const char* TypeName(Kind kind) {
  switch (kind) {
    case Kind::kInteger:
      return "an integer";
    case Kind::kBool:
      return "true or false";
    case Kind::kString:
    case Kind::kPath:
      return "a string";
    case Kind::kStrings:
    case Kind::kPaths:
      return "an array of strings";
  }
  return "";
}

// The default branch covers the remaining node types, the date, time and date-time kinds among
// them.
std::string NodeTypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number with a fraction";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// The closest key by edit distance, for "did you mean".
std::string ClosestKey(std::string_view key) {
  // Starting at 3 means only a key within distance 2 is suggested; the strict < keeps the first of
  // equally close keys in table order, and flag-only settings are never offered.
  std::string best;
  size_t best_distance = 3;
  for (const Setting& s : Table()) {
    if (s.flag_only) continue;
    const size_t d = cli::EditDistance(key, KeyOf(s.name));
    if (d < best_distance) {
      best_distance = d;
      best = KeyOf(s.name);
    }
  }
  return best;
}

// One key of the file, read: its value and the line it is on.
struct FileEntry {
  const Setting* setting;
  Value value;
  size_t line;
};

// The file's size cap: a configuration is a few hundred bytes.
constexpr std::streamsize kMaxConfigBytes = 1 << 20;

// Reads the file and checks each key against the table. A relative path in it is taken from
// the file's directory, so that the file means the same from wherever the service starts.
Result<std::vector<FileEntry>> ReadConfig(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path.string() + ": " + errnoReason(errno));
  // One byte past the cap is requested, so a file of exactly the cap still fits and a larger one
  // shows up as cap + 1 bytes and is refused below.
  std::string text(static_cast<size_t>(kMaxConfigBytes) + 1, '\0');
  in.read(text.data(), kMaxConfigBytes + 1);
  // Only bad() is an error; reading less than requested sets eof and fail, which is the normal
  // case for a small file.
  if (in.bad()) return Error(path.string() + ": " + errnoReason(errno));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxConfigBytes))
    return Error(path.string() + ": larger than 1 MiB, no configuration file");

  toml::table root;
  try {
    // A syntax error is reported as path:line:column followed by the parser's description.
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    return Error(path.string() + ":" + std::to_string(e.source().begin.line) + ":" +
                 std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
  }
  // In the file's order, so that the first mistake is the one reported.
  std::vector<std::pair<const toml::key*, toml::node*>> keys;
  // Keys are collected as pointers into root, which stays alive for the rest of this function.
  for (auto&& [key, node] : root) keys.emplace_back(&key, &node);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin.line < b.first->source().begin.line;
  });
  const fs::path base = path.parent_path();
  std::vector<FileEntry> out;
  for (const auto& [key, node] : keys) {
    const size_t line = key->source().begin.line;
    const std::string where = path.string() + ":" + std::to_string(line) + ": ";
    const std::string name(key->str());
    const Setting* s = FindByKey(name);
    if (!s) {
      const std::string close = ClosestKey(name);
      return Error(where + "unknown key " + Quoted(name) +
                   (close.empty() ? "" : " (did you mean " + close + "?)"));
    }
    // Builds a type mismatch message, e.g. "service.toml:3: interval wants an integer, not a
    // string".
    auto wrong = [&](const std::string& got) {
      return Error(where + name + " wants " + TypeName(s->kind) + ", not " + got);
    };
    FileEntry entry{s, {}, line};
    switch (s->kind) {
      case Kind::kInteger:
        if (!node->is_integer()) return wrong(NodeTypeName(node->type()));
        // The integer is turned back into text so that the same apply and ParseInt as the flag
        // path check its range: interval = 0 becomes "0" and is refused by 1..3600, and -5 becomes
        // "-5" and is refused for its sign.
        entry.value.text = std::to_string(node->as_integer()->get());
        break;
      case Kind::kBool:
        if (!node->is_boolean()) return wrong(NodeTypeName(node->type()));
        entry.value.flag = node->as_boolean()->get();
        break;
      case Kind::kString:
      case Kind::kPath:
        if (!node->is_string()) return wrong(NodeTypeName(node->type()));
        entry.value.text = node->as_string()->get();
        // For a file /etc/tamrix/service.toml, data = "state" becomes /etc/tamrix/state. An empty
        // string is left as it is so that Path's apply reports it.
        if (s->kind == Kind::kPath && !entry.value.text.empty() &&
            fs::path(entry.value.text).is_relative())
          entry.value.text = (base / entry.value.text).string();
        break;
      case Kind::kStrings:
      case Kind::kPaths:
        if (!node->is_array()) return wrong(NodeTypeName(node->type()));
        for (const toml::node& item : *node->as_array()) {
          if (!item.is_string()) return wrong("an array holding " + NodeTypeName(item.type()));
          std::string v = item.as_string()->get();
          // The same resolution as for single paths, applied to each item of a kPaths list.
          if (s->kind == Kind::kPaths && !v.empty() && fs::path(v).is_relative())
            v = (base / v).string();
          entry.value.list.push_back(std::move(v));
        }
        break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// "config" is not in the table and is handled first as a string flag with file completion. Each
// flag writes into the entry of strings_, bools_ or lists_ under its name, which ResolveArgs later
// reads with at().
void FlagValues::Register(cli::Command& command, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == "config") {
      cli::Flag& f = command.StringFlag(&strings_[name], name, "",
                                        "the configuration file (default " +
                                            std::string(kDefaultConfigPath) + ", when it exists)");
      f.completeFiles = true;
      continue;
    }
    const Setting* s = FindByName(name);
    // Unknown names are skipped, and so is the positional bundles setting, which comes from words
    // rather than a flag.
    if (!s || s->positional) continue;
    cli::Flag* f = nullptr;
    switch (s->kind) {
      case Kind::kBool:
        f = &command.BoolFlag(&bools_[name], name, false, s->usage);
        break;
      case Kind::kStrings:
      case Kind::kPaths:
        f = &command.StringsFlag(&lists_[name], name, {}, s->usage);
        break;
      default:
        f = &command.StringFlag(&strings_[name], name, s->default_text, s->usage);
        // Only path settings complete file names; string and integer flags share this branch.
        f->completeFiles = s->kind == Kind::kPath;
    }
    f->hidden = s->hidden;
  }
}

// "config" comes first, then every non-positional table name, hidden and flag-only ones included.
std::vector<std::string> ServeFlagNames() {
  std::vector<std::string> out = {"config"};
  for (const Setting& s : Table())
    if (!s.positional) out.push_back(s.name);
  return out;
}

// Walks the new settings and looks each key up among the old. A key that is missing before, or
// whose shown value is unchanged, is skipped; an empty value is printed as "(none)".
SettingsChange CompareSettings(const Args& before, const Args& after) {
  SettingsChange out;
  for (const ShownSetting& a : after.shown) {
    auto b = std::find_if(before.shown.begin(), before.shown.end(),
                          [&](const ShownSetting& s) { return s.key == a.key; });
    if (b == before.shown.end() || b->value == a.value) continue;
    std::string name = a.key;
    // Back to flag form, the form NeedsRestart's list uses.
    std::replace(name.begin(), name.end(), '_', '-');
    const std::string shown = a.key + " = " + (a.value.empty() ? "(none)" : a.value);
    // Another certificate is read on reload; TLS turned on or off needs other sockets.
    const bool tls_switched =
        (name == "tls-cert" || name == "tls-key") && (b->value.empty() || a.value.empty());
    (NeedsRestart(name) || tls_switched ? out.need_restart : out.changed).push_back(shown);
  }
  return out;
}

// `given` names the flags present on the command line, `bundles` holds the positional words, and
// env looks up an environment variable, giving no value when it is unset.
Result<Args> ResolveArgs(const FlagValues& flags, const std::vector<std::string>& given,
                         const std::vector<std::string>& bundles, const Environment& env) {
  Args out;
  auto was_given = [&](const std::string& name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  std::map<std::string, ShownSetting> shown;
  for (const Setting& s : Table()) {
    Value d;
    d.text = s.default_text;
    d.flag = false;
    shown[s.name] = {KeyOf(s.name),
                     s.default_text.empty() && s.kind != Kind::kBool ? "" : Shown(s.kind, d),
                     Source::kDefault};
  }

  // The file first, so that a flag given overrides what it set.
  fs::path config;
  // Only an explicit --config must exist; a path from the environment or the built-in default is
  // read only when it exists. An empty environment value leaves config empty, so no file is read.
  bool must_exist = false;
  if (was_given("config")) {
    config = flags.strings_.at("config");
    if (config.empty()) return Error("--config needs a path, not \"\"");
    must_exist = true;
  } else if (std::optional<std::string> p = env("TAMRIX_SERVICE_DEFAULT_CONFIG")) {
    config = *p;
  } else {
    config = std::string(kDefaultConfigPath);
  }
  std::error_code ec;
  // When fs::exists fails, ec takes the error and the file is treated as absent, without throwing.
  if (!config.empty() && (must_exist || fs::exists(config, ec))) {
    Result<std::vector<FileEntry>> entries = ReadConfig(config);
    if (!entries) return entries.take_error();
    for (const FileEntry& e : *entries) {
      const std::string where = config.string() + ":" + std::to_string(e.line) + ": ";
      // apply names the key in its file form, and the message then gets path:line in front of it.
      if (Error err = e.setting->apply(KeyOf(e.setting->name), e.value, out))
        return Error(where + err.message());
      shown[e.setting->name] = {KeyOf(e.setting->name), Shown(e.setting->kind, e.value),
                                Source::kFile};
    }
    // Set only when a file was actually read.
    out.config = config;
  }

  // The second pass applies flags in table order. The bundle words replace the file's bundles only
  // when there are some.
  for (const Setting& s : Table()) {
    Value v;
    if (s.positional) {
      if (bundles.empty()) continue;
      v.list = bundles;
    } else {
      if (!was_given(s.name)) continue;
      switch (s.kind) {
        case Kind::kBool:
          v.flag = flags.bools_.at(s.name);
          break;
        case Kind::kStrings:
        case Kind::kPaths:
          v.list = flags.lists_.at(s.name);
          // "--allow-host=" gives no names at all; say so rather than drop the flag.
          if (v.list.empty()) v.list.push_back("");
          break;
        default:
          v.text = flags.strings_.at(s.name);
      }
    }
    // Flag errors name the setting as "--name" with no location.
    if (Error e = s.apply("--" + s.name, v, out)) return e;
    shown[s.name] = {KeyOf(s.name), Shown(s.kind, v), Source::kFlag};
  }

  // A data directory and a database are two places for the same state: one given as a flag
  // replaces the other from the file, and both from the same place are a mistake.
  if (!out.data_dir.empty() && !out.database.empty()) {
    // Both being non-empty means each came from the file or from a flag. Example: data in the file
    // and --database given, so the file's data is dropped and shown as a default; both in the
    // file, or both as flags, is an error.
    const Source data = shown["data"].source, database = shown["database"].source;
    if (data == database) return Error("give --data DIR or --database URL, not both");
    if (database == Source::kFlag) {
      out.data_dir.clear();
      shown["data"] = {"data", "", Source::kDefault};
    } else {
      out.database.clear();
      shown["database"] = {"database", "", Source::kDefault};
    }
  }

  // Checked after every source has been applied, so the values compared are the final ones, e.g.
  // --interval 60 with --expires 30 is refused.
  if (out.options.expires < out.options.interval)
    return Error("--expires must be at least --interval, or clients never ask once");
  // Flag-only settings are left out, so the record holds the file's keys in table order, the list
  // CompareSettings and check-config see.
  for (const Setting& s : Table())
    if (!s.flag_only) out.shown.push_back(shown[s.name]);
  return out;
}

}  // namespace tamrix::service
