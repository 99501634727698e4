#include "service/admin/admin.hpp"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/api/protocol.hpp"
#include "internal/display/qr.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/store/store.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

// Flags of one command: those that take a value, and switches.
struct FlagTable {
  std::set<std::string> valued;
  std::set<std::string> switches;
};

struct Flags {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  std::vector<std::string> positional;
  bool help = false;

  const std::string* Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

Result<Flags> ParseFlags(const std::vector<std::string>& args, const FlagTable& known) {
  Flags out;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positional || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      out.help = true;
      continue;
    }
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (known.switches.count(name)) {
      if (inline_value) return Error(name + " takes no value");
      out.switches.insert(name);
      continue;
    }
    if (!known.valued.count(name)) return Error("unknown flag " + name);
    if (!inline_value) {
      if (i + 1 >= args.size()) return Error(name + " needs a value");
      value = args[++i];
    }
    out.values[name] = value;
  }
  return out;
}

int UsageError(const AdminContext& ctx, const std::string& command, const std::string& message,
               const std::string& usage) {
  ctx.err.Write("tamrix-service " + command + ": " + message + "\n\n" + usage);
  return 2;
}

// Reads a subcommand's words: its flags and `names` positional words (0 or 1). Answers the
// call itself when it asked for help (status 0) or its words are off (status 2, with usage).
std::optional<int> ReadCommand(const std::vector<std::string>& args, const FlagTable& known,
                               size_t names, const std::string& cmd, const std::string& usage,
                               const AdminContext& ctx, Flags& out) {
  Result<Flags> flags = ParseFlags(args, known);
  if (!flags) return UsageError(ctx, cmd, flags.error().message(), usage);
  if (flags->help) {
    ctx.out.Write(usage);
    return 0;
  }
  if (flags->positional.size() != names) {
    return UsageError(ctx, cmd,
                      names == 0 ? "unexpected argument " + flags->positional[0]
                                 : std::string("give one approver name"),
                      usage);
  }
  out = std::move(*flags);
  return std::nullopt;
}

int Failure(const AdminContext& ctx, const std::string& command, const std::string& message) {
  ctx.err.Write("tamrix-service " + command + ": " + message + "\n");
  return 1;
}

Result<fs::path> DataDir(const Flags& flags, const AdminContext& ctx) {
  if (const std::string* d = flags.Get("--data")) {
    if (d->empty()) return Error("--data needs a directory");
    return fs::path(*d);
  }
  return DefaultDataDir(ctx.env);
}

// Controls and bidi characters escaped, so that a name or an address cannot drive the
// terminal or reorder what it shows.
std::string Visible(std::string_view s) { return InertText(s); }

// Columns as wide as their widest cell, counted in characters; the last one is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  auto width = [](const std::string& s) {
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string Cell(std::string_view s) { return s.empty() ? "-" : Visible(s); }

bool ParseLimit(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  out = static_cast<size_t>(std::strtoul(text.c_str(), nullptr, 10));
  return out > 0;
}

std::string Joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::string BundlesText(bool all, const std::vector<std::string>& bundles) {
  return all ? "all bundles" : Joined(bundles, ",");
}

Error CheckName(const std::string& name) {
  if (name.empty()) return Error("the approver's name is empty");
  if (name.size() > 64) return Error("the approver's name is longer than 64 bytes");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return Error("the approver's name holds a control character");
  if (name.front() == ' ' || name.back() == ' ')
    return Error("the approver's name starts or ends with a blank");
  return {};
}

// scheme://host[:port][/path], without query or fragment; the trailing slash dropped.
Result<std::string> CheckPublicUrl(std::string url) {
  const bool https = url.rfind("https://", 0) == 0;
  if (!https && url.rfind("http://", 0) != 0)
    return Error("--public-url must start with https:// or http://");
  const size_t host_at = https ? 8 : 7;
  const size_t host_end = url.find('/', host_at);
  if (host_end == host_at || host_at >= url.size()) return Error("--public-url has no host");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#')
      return Error("--public-url must be a plain address: no blanks, query or fragment");
  }
  while (url.size() > host_at && url.back() == '/') url.pop_back();
  return url;
}

Result<std::vector<std::string>> ParseBundles(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string b =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (b.empty()) return Error("--bundles takes names separated by commas, none of them empty");
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::unique_ptr<Store>> OpenStore(const Flags& flags, const AdminContext& ctx,
                                         bool read_only, const std::string& cmd) {
  Result<fs::path> dir = DataDir(flags, ctx);
  if (!dir) return dir.take_error();
  StoreOptions options;
  options.read_only = read_only;
  // Only the service prunes the audit: it alone knows the retention it was given.
  options.retention = std::chrono::hours(0);
  options.log = [&ctx, cmd](std::string_view line) {
    ctx.err.Write("tamrix-service " + cmd + ": " + std::string(line) + "\n");
  };
  options.clock = [&ctx] { return ctx.now; };
  return Store::Open(*dir, std::move(options));
}

Actor By(const AdminContext& ctx, const std::string& cmd) {
  return {cmd, ctx.user.empty() ? "admin" : ctx.user};
}

// Passkey ids as the audit and `list --passkeys` show them: base64url without padding.
std::string PasskeyId(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> ParsePasskeyId(const std::string& text) {
  std::string raw(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (text.empty() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return Error("--passkey takes a passkey's id as `approver list --passkeys` shows it, not " +
                 Visible(text));
  raw.resize(len);
  return raw;
}

// What removing the last passkey leaves: approvals stay refused until someone acts.
constexpr const char* kNobodyCanApprove =
    "No approver with a passkey is left, and approving still needs one: nothing can be approved "
    "until an approver is invited (tamrix-service approver invite NAME --bundles A,B) or link "
    "approval is turned back on (tamrix-service approver open-links --yes).\n";

int Invite(const std::vector<std::string>& args, const AdminContext& ctx) {
  const std::string cmd = "approver invite";
  Flags flags;
  if (std::optional<int> answered =
          ReadCommand(args, {{"--bundles", "--data", "--public-url"}, {"--all-bundles"}}, 1, cmd,
                      ApproverUsage(), ctx, flags))
    return *answered;
  const std::string& name = flags.positional[0];
  if (Error e = CheckName(name)) return UsageError(ctx, cmd, e.message(), ApproverUsage());
  const bool all = flags.switches.count("--all-bundles") > 0;
  const std::string* list = flags.Get("--bundles");
  if (all == (list != nullptr))
    return UsageError(ctx, cmd, "give either --bundles A,B or --all-bundles", ApproverUsage());
  std::vector<std::string> bundles;
  if (list) {
    Result<std::vector<std::string>> parsed = ParseBundles(*list);
    if (!parsed) return UsageError(ctx, cmd, parsed.error().message(), ApproverUsage());
    bundles = std::move(parsed.value());
  }
  const std::string* given_url = flags.Get("--public-url");
  Result<std::string> url = CheckPublicUrl(given_url ? *given_url : std::string(kDefaultPublicUrl));
  if (!url) return UsageError(ctx, cmd, url.error().message(), ApproverUsage());

  Result<std::unique_ptr<Store>> store = OpenStore(flags, ctx, false, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  Result<Invitation> inv = (*store)->CreateEnrollment(name, all, bundles, ctx.now, By(ctx, cmd));
  if (!inv) return Failure(ctx, cmd, inv.error().message());

  std::sort(bundles.begin(), bundles.end());
  const std::string link = *url + std::string(api::protocol::kEnrollPath) + inv->token;
  std::string text = "Enrollment link for \"" + Visible(name) + "\" (" + BundlesText(all, bundles) +
                     "), valid once until " + inv->expires + ":\n" + link + "\n\n" +
                     display::QrBlock(link) + "\n" +
                     "Open it on the approver's phone and create a passkey there.\n";
  if (!inv->new_approver) {
    text += "\"" + Visible(name) +
            "\" was an approver already: the link adds a passkey, and the bundles above now "
            "apply.\n";
  }
  if (inv->voided > 0) {
    text += "The older unused enrollment link" + std::string(inv->voided == 1 ? "" : "s") +
            " for \"" + Visible(name) + "\" no longer work" + (inv->voided == 1 ? "s" : "") + ".\n";
  }
  ctx.out.Write(text);
  return 0;
}

int List(const std::vector<std::string>& args, const AdminContext& ctx) {
  const std::string cmd = "approver list";
  Flags flags;
  if (std::optional<int> answered =
          ReadCommand(args, {{"--data"}, {"--passkeys"}}, 0, cmd, ApproverUsage(), ctx, flags))
    return *answered;
  Result<std::unique_ptr<Store>> store = OpenStore(flags, ctx, true, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  if (flags.switches.count("--passkeys")) {
    Result<std::vector<StoredCredential>> passkeys = (*store)->ListCredentials();
    if (!passkeys) return Failure(ctx, cmd, passkeys.error().message());
    if (passkeys->empty()) {
      ctx.out.Write("No passkeys.\n");
      return 0;
    }
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "PASSKEY", "ALGORITHM", "CREATED", "LAST USED"}};
    for (const auto& c : *passkeys) {
      rows.push_back({Visible(c.approver), PasskeyId(c.id), std::to_string(c.algorithm), c.created,
                      c.last_used.empty() ? "never" : c.last_used});
    }
    ctx.out.Write(Table(rows));
    return 0;
  }
  Result<std::vector<Approver>> approvers = (*store)->ListApprovers();
  if (!approvers) return Failure(ctx, cmd, approvers.error().message());
  if (approvers->empty()) {
    Result<bool> on = (*store)->PasskeysOn();
    if (!on) return Failure(ctx, cmd, on.error().message());
    ctx.out.Write(*on ? "No approvers. " + std::string(kNobodyCanApprove)
                      : "No approvers: anyone with a request's link may approve it.\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "BUNDLES", "PASSKEYS", "CREATED", "LAST USED"}};
  for (const auto& a : *approvers) {
    rows.push_back({Visible(a.name), a.all_bundles ? "all" : Cell(Joined(a.bundles, ",")),
                    std::to_string(a.passkeys), a.created,
                    a.last_used.empty() ? "never" : a.last_used});
  }
  ctx.out.Write(Table(rows));
  return 0;
}

int Remove(const std::vector<std::string>& args, const AdminContext& ctx) {
  const std::string cmd = "approver remove";
  Flags flags;
  if (std::optional<int> answered =
          ReadCommand(args, {{"--data", "--passkey"}, {}}, 1, cmd, ApproverUsage(), ctx, flags))
    return *answered;
  const std::string& name = flags.positional[0];
  std::optional<std::string> passkey;
  if (const std::string* id = flags.Get("--passkey")) {
    Result<std::string> raw = ParsePasskeyId(*id);
    if (!raw) return UsageError(ctx, cmd, raw.error().message(), ApproverUsage());
    passkey = std::move(raw.value());
  }
  Result<std::unique_ptr<Store>> store = OpenStore(flags, ctx, false, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  std::string text;
  if (passkey) {
    if (Error e = (*store)->RemoveCredential(name, *passkey, ctx.now, By(ctx, cmd)))
      return Failure(ctx, cmd, e.message());
    text = "Removed passkey " + PasskeyId(*passkey) + " of \"" + Visible(name) + "\".\n";
  } else {
    Result<size_t> removed = (*store)->RemoveApprover(name, ctx.now, By(ctx, cmd));
    if (!removed) return Failure(ctx, cmd, removed.error().message());
    text = "Removed approver \"" + Visible(name) + "\" and " + std::to_string(*removed) +
           " passkey(s).\n";
  }
  Result<bool> anyone = (*store)->AnyApprover();
  Result<bool> on = (*store)->PasskeysOn();
  if (!anyone || !on) return Failure(ctx, cmd, (anyone ? on.error() : anyone.error()).message());
  if (!*anyone && *on) text += kNobodyCanApprove;
  ctx.out.Write(text);
  return 0;
}

int OpenLinks(const std::vector<std::string>& args, const AdminContext& ctx) {
  const std::string cmd = "approver open-links";
  Flags flags;
  if (std::optional<int> answered =
          ReadCommand(args, {{"--data"}, {"--yes"}}, 0, cmd, ApproverUsage(), ctx, flags))
    return *answered;
  if (!flags.switches.count("--yes"))
    return UsageError(ctx, cmd,
                      "this lets anyone who can open a request's link approve it, a process of "
                      "the same user included; give --yes to do so",
                      ApproverUsage());
  Result<std::unique_ptr<Store>> store = OpenStore(flags, ctx, false, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  Result<bool> opened = (*store)->OpenLinks(ctx.now, By(ctx, cmd));
  if (!opened) return Failure(ctx, cmd, opened.error().message());
  ctx.out.Write(
      *opened ? "Approving with the link alone is on again: anyone who can open a request's link "
                "may approve it. Enrolling an approver turns passkeys on again. (A service "
                "started with --require-passkeys still refuses it.)\n"
              : "Passkeys were not on: anyone with a request's link may approve it already.\n");
  return 0;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string LocalUserName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  const uid_t uid = ::geteuid();
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

Result<fs::path> DefaultDataDir(const Environment& env) {
  // The base directory rules: a relative value is to be ignored.
  if (std::optional<std::string> state = env("XDG_STATE_HOME"); state && !state->empty()) {
    if ((*state)[0] == '/') return fs::path(*state) / "tamrix-service";
  }
  if (std::optional<std::string> home = env("HOME"); home && !home->empty())
    return fs::path(*home) / ".local" / "state" / "tamrix-service";
  return Error("no data directory: neither XDG_STATE_HOME nor HOME is set; give --data DIR");
}

std::string AuditUsage() {
  return "Usage: tamrix-service audit [--data DIR] [--json] [--limit N]\n"
         "\n"
         "Prints the service's audit trail, oldest first: one line per request opened, page\n"
         "viewed, approval, denial, delivery, expiry, refused call (past ten from one network\n"
         "in a minute, one line counts the rest) and passkey enrolled, and each change to the\n"
         "approvers; \"pruned\" for rows deleted past the retention, \"outage\" for a time when\n"
         "events could not be written. Works while the service runs.\n"
         "\n"
         "Options:\n"
         "  --data DIR   the service's data directory (default $XDG_STATE_HOME/tamrix-service,\n"
         "               else ~/.local/state/tamrix-service)\n"
         "  --json       one JSON object per line, with the keys time, event, request, bundle,\n"
         "               who, from and detail\n"
         "  --limit N    only the last N events\n"
         "  -h, --help   show this help\n";
}

std::string ApproverUsage() {
  return "Usage: tamrix-service approver invite NAME (--bundles A,B | --all-bundles)\n"
         "                                 [--data DIR] [--public-url URL]\n"
         "       tamrix-service approver list [--passkeys] [--data DIR]\n"
         "       tamrix-service approver remove NAME [--passkey ID] [--data DIR]\n"
         "       tamrix-service approver open-links --yes [--data DIR]\n"
         "\n"
         "Approvers approve requests with a passkey. Once one has enrolled a passkey, every\n"
         "approval needs one, and keeps needing one when the approvers are removed, until\n"
         "open-links; before that, anyone with a request's link may approve it.\n"
         "\n"
         "  invite      records a one-time enrollment for NAME and prints its link and QR\n"
         "              code: valid for 15 minutes, once. Inviting an existing approver adds\n"
         "              a passkey and sets its bundles; its older unused links stop working.\n"
         "  list        the approvers, their bundles, passkeys and when they were last used\n"
         "  remove      removes an approver, its passkeys and its pending links, or with\n"
         "              --passkey one of its passkeys\n"
         "  open-links  lets anyone with a request's link approve it again, once no approver\n"
         "              has a passkey\n"
         "\n"
         "Each change is recorded in the audit trail, with the command and the local user.\n"
         "\n"
         "Options:\n"
         "  --bundles A,B     the bundles NAME may approve\n"
         "  --all-bundles     NAME may approve every bundle\n"
         "  --public-url URL  the service's address as browsers see it (default\n"
         "                    http://localhost:8888)\n"
         "  --passkeys        list each passkey with its id instead\n"
         "  --passkey ID      the passkey to remove, as list --passkeys shows it\n"
         "  --yes             confirms open-links\n"
         "  --data DIR        the service's data directory (default\n"
         "                    $XDG_STATE_HOME/tamrix-service, else\n"
         "                    ~/.local/state/tamrix-service)\n"
         "  -h, --help        show this help\n";
}

int RunAuditCommand(const std::vector<std::string>& args, const AdminContext& ctx) {
  const std::string cmd = "audit";
  Flags flags;
  if (std::optional<int> answered =
          ReadCommand(args, {{"--data", "--limit"}, {"--json"}}, 0, cmd, AuditUsage(), ctx, flags))
    return *answered;
  size_t limit = 0;
  if (const std::string* l = flags.Get("--limit"); l && !ParseLimit(*l, limit))
    return UsageError(ctx, cmd, "--limit takes a whole number above 0, not " + *l, AuditUsage());

  Result<std::unique_ptr<Store>> store = OpenStore(flags, ctx, true, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  Result<std::vector<AuditRecord>> records = (*store)->ReadAudit(limit);
  if (!records) return Failure(ctx, cmd, records.error().message());

  std::string text;
  if (flags.switches.count("--json")) {
    for (const auto& r : *records) {
      nlohmann::ordered_json detail = nlohmann::ordered_json::parse(r.detail, nullptr, false);
      if (detail.is_discarded()) detail = r.detail;
      const nlohmann::ordered_json line = {
          {"time", r.time}, {"event", r.event}, {"request", r.request}, {"bundle", r.bundle},
          {"who", r.who},   {"from", r.from},   {"detail", detail}};
      // Rows written before the audit kept its text inert may hold anything.
      text +=
          InertText(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
          "\n";
    }
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"TIME", "EVENT", "REQUEST", "BUNDLE", "WHO", "FROM"}};
    for (const auto& r : *records)
      rows.push_back({Cell(r.time), Cell(r.event), Cell(r.request), Cell(r.bundle), Cell(r.who),
                      Cell(r.from)});
    text = Table(rows);
  }
  ctx.out.Write(text);
  return 0;
}

int RunApproverCommand(const std::vector<std::string>& args, const AdminContext& ctx) {
  if (args.empty())
    return UsageError(ctx, "approver", "give a subcommand: invite, list, remove or open-links",
                      ApproverUsage());
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "invite") return Invite(rest, ctx);
  if (sub == "list") return List(rest, ctx);
  if (sub == "remove") return Remove(rest, ctx);
  if (sub == "open-links") return OpenLinks(rest, ctx);
  if (sub == "-h" || sub == "--help" || sub == "help") {
    ctx.out.Write(ApproverUsage());
    return 0;
  }
  return UsageError(ctx, "approver",
                    "unknown subcommand " + Visible(sub) + " (invite, list, remove or open-links)",
                    ApproverUsage());
}

}  // namespace tamrix::service
