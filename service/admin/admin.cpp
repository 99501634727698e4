#include "service/admin/admin.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>

#include "internal/api/protocol.hpp"
#include "internal/crypto/base64url.hpp"
#include "internal/display/qr.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/store/store.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

// Words beyond `names` positional ones (0 or 1) are a usage error; nullopt when they fit.
std::optional<int> CheckWords(const AdminCall& call, size_t names, const std::string& cmd,
                              const AdminContext& ctx) {
  if (call.words.size() == names) return std::nullopt;
  return UsageError(
      ctx, cmd,
      names == 0 ? "unexpected argument " + call.words[0] : std::string("give one approver name"));
}

int Failure(const AdminContext& ctx, const std::string& command, const std::string& message) {
  ctx.err.Write("tamrix-service " + command + ": " + message + "\n");
  return 1;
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

Result<std::unique_ptr<Store>> OpenStore(const AdminCall& call, const AdminContext& ctx,
                                         bool read_only, const std::string& cmd) {
  StoreOptions options;
  options.read_only = read_only;
  // Only the service prunes the audit: it alone knows the retention it was given.
  options.retention = std::chrono::hours(0);
  options.log = [&ctx, cmd](std::string_view line) {
    ctx.err.Write("tamrix-service " + cmd + ": " + std::string(line) + "\n");
  };
  options.clock = [&ctx] { return ctx.now; };
  if (!call.database.empty())
    return ::tamrix::service::OpenStore(call.database, std::move(options));
  return Store::Open(call.data, std::move(options));
}

Actor By(const AdminContext& ctx, const std::string& cmd) {
  return {cmd, ctx.user.empty() ? "admin" : ctx.user};
}

std::string BadPasskeyId(const std::string& text) {
  return "--passkey takes a passkey's id as `approver list` shows it, not " + Visible(text);
}

// Each id's shortest prefix of at least kShortId characters that no other id starts with.
constexpr size_t kShortId = 8;
std::vector<std::string> ShortIds(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    size_t n = std::min(kShortId, id.size());
    for (const std::string& other : ids) {
      if (&other == &id) continue;
      size_t common = 0;
      while (common < id.size() && common < other.size() && id[common] == other[common]) ++common;
      n = std::max(n, std::min(common + 1, id.size()));
    }
    out.push_back(id.substr(0, n));
  }
  return out;
}

// Digits at text[at, at+n) as a number; -1 when they are not all digits.
int Digits(const std::string& text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// A row's reason from its detail, for refusals and the rows that give one; one row that
// counts repeated refusals says how many.
std::string Reason(const AuditRecord& r) {
  const nlohmann::json detail = nlohmann::json::parse(r.detail, nullptr, false);
  if (!detail.is_object()) return "";
  const auto reason = detail.find("reason");
  if (reason == detail.end() || !reason->is_string()) return "";
  std::string out = reason->get<std::string>();
  const auto what = detail.find("what");
  if (what != detail.end() && what->is_string()) out += ": " + what->get<std::string>();
  const auto count = detail.find("count");
  if (count != detail.end() && count->is_number_unsigned())
    out += " (" + std::to_string(count->get<uint64_t>()) + " calls)";
  return out;
}

// What removing the last passkey leaves: approvals stay refused until someone acts.
constexpr const char* kNobodyCanApprove =
    "No approver with a passkey is left, and approving still needs one: nothing can be approved "
    "until an approver is invited (tamrix-service approver invite NAME --bundles A,B) or link "
    "approval is turned back on (tamrix-service approver open-links --yes).\n";

}  // namespace

Result<std::string> AuditTimeBound(const std::string& text, bool until) {
  const Error bad("takes an RFC 3339 time (2026-12-16T14:05:09Z) or a date (2026-12-16), not " +
                  Visible(text));
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  if (year < 1970 || text.size() < 10 || text[4] != '-' || text[7] != '-' || month < 1 ||
      month > 12 || day < 1 || day > 31)
    return bad;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  std::tm date = tm;
  // 2026-02-31 would roll over into March: a day the month does not have.
  if (::timegm(&date) == static_cast<time_t>(-1) || date.tm_mday != day) return bad;
  int64_t millis = 0;
  const bool date_only = text.size() == 10;
  if (!date_only) {
    const char sep = text[10];
    const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2),
              second = Digits(text, 17, 2);
    if ((sep != 'T' && sep != 't' && sep != ' ') || hour < 0 || hour > 23 || text[13] != ':' ||
        minute < 0 || minute > 59 || text.size() < 20 || text[16] != ':' || second < 0 ||
        second > 60)
      return bad;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
      size_t digits = 0;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
        if (digits < 3) millis = millis * 10 + (text[at] - '0');
      if (digits == 0) return bad;
      for (; digits < 3; ++digits) millis *= 10;
    }
    int offset = 0;  // minutes east of UTC
    const bool utc = at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z');
    if (utc) {
      // no offset
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') &&
               text[at + 3] == ':' && Digits(text, at + 1, 2) >= 0 &&
               Digits(text, at + 1, 2) < 24 && Digits(text, at + 4, 2) >= 0 &&
               Digits(text, at + 4, 2) < 60) {
      offset = Digits(text, at + 1, 2) * 60 + Digits(text, at + 4, 2);
      if (text[at] == '-') offset = -offset;
    } else {
      return bad;
    }
    tm.tm_min -= offset;
  }
  const time_t seconds = ::timegm(&tm);
  if (seconds == static_cast<time_t>(-1)) return bad;
  TimePoint t = TimePoint(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
  if (until)
    t += date_only ? std::chrono::milliseconds(std::chrono::hours(24))
                   : std::chrono::milliseconds(1);
  return FormatTime(t);
}

int RunBackup(const AdminCall& call, const AdminContext& ctx) {
  const std::string cmd = "backup";
  if (call.words.size() != 1) return UsageError(ctx, cmd, "give the new file to write the copy to");
  if (!call.database.empty())
    return Failure(ctx, cmd,
                   "the service keeps its state in a PostgreSQL database: back that up with "
                   "pg_dump (see the README's Backup and restore)");
  std::error_code ec;
  const fs::path dest = fs::absolute(call.words[0], ec);
  if (ec) return Failure(ctx, cmd, call.words[0] + ": " + ec.message());
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
    return Failure(ctx, cmd, Visible(dest.string()) + " exists already: give a new file's name");
  Result<std::unique_ptr<Store>> store = OpenStore(call, ctx, true, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  if (Error e = (*store)->Backup(dest)) return Failure(ctx, cmd, e.message());
  ctx.out.Write("Wrote a copy of " + (*store)->path().string() + " to " + dest.string() +
                " (mode 0600).\n");
  return 0;
}

int RunInvite(const AdminCall& call, const AdminContext& ctx) {
  const std::string cmd = "approver invite";
  if (std::optional<int> answered = CheckWords(call, 1, cmd, ctx)) return *answered;
  const std::string& name = call.words[0];
  if (Error e = CheckName(name)) return UsageError(ctx, cmd, e.message());
  const bool all = call.all_bundles;
  if (all == call.bundles.has_value())
    return UsageError(ctx, cmd, "give either --bundles A,B or --all-bundles");
  std::vector<std::string> bundles;
  if (call.bundles) {
    Result<std::vector<std::string>> parsed = ParseBundles(*call.bundles);
    if (!parsed) return UsageError(ctx, cmd, parsed.error().message());
    bundles = std::move(parsed.value());
  }

  Result<std::unique_ptr<Store>> store = OpenStore(call, ctx, false, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  Result<Invitation> inv = (*store)->CreateEnrollment(name, all, bundles, ctx.now, By(ctx, cmd));
  if (!inv) return Failure(ctx, cmd, inv.error().message());

  std::sort(bundles.begin(), bundles.end());
  const std::string link = call.public_url + std::string(api::protocol::kEnrollPath) + inv->token;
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

int RunList(const AdminCall& call, const AdminContext& ctx) {
  const std::string cmd = "approver list";
  if (std::optional<int> answered = CheckWords(call, 0, cmd, ctx)) return *answered;
  Result<std::unique_ptr<Store>> store = OpenStore(call, ctx, true, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  Result<std::vector<StoredCredential>> passkeys = (*store)->ListCredentials();
  if (!passkeys) return Failure(ctx, cmd, passkeys.error().message());
  std::vector<std::string> ids;
  for (const auto& c : *passkeys) ids.push_back(crypto::Base64UrlEncode(c.id));
  const std::vector<std::string> short_ids = ShortIds(ids);
  if (call.passkeys) {
    if (passkeys->empty()) {
      ctx.out.Write("No passkeys.\n");
      return 0;
    }
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "PASSKEY", "ALGORITHM", "CREATED", "LAST USED"}};
    for (size_t i = 0; i < passkeys->size(); ++i) {
      const StoredCredential& c = (*passkeys)[i];
      rows.push_back({Visible(c.approver), short_ids[i], std::to_string(c.algorithm), c.created,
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
  std::string text = Table(rows);
  // Each passkey too, so that one lost phone's can be removed by its id.
  if (!passkeys->empty()) {
    std::vector<std::vector<std::string>> keys = {{"NAME", "PASSKEY", "ENROLLED", "LAST USED"}};
    for (size_t i = 0; i < passkeys->size(); ++i) {
      const StoredCredential& c = (*passkeys)[i];
      keys.push_back({Visible(c.approver), short_ids[i], c.created,
                      c.last_used.empty() ? "never" : c.last_used});
    }
    text += "\n" + Table(keys);
  }
  ctx.out.Write(text);
  return 0;
}

int RunRemove(const AdminCall& call, const AdminContext& ctx) {
  const std::string cmd = "approver remove";
  if (std::optional<int> answered = CheckWords(call, 1, cmd, ctx)) return *answered;
  const std::string& name = call.words[0];
  if (call.passkey) {
    const std::string& id = *call.passkey;
    const bool base64url = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!base64url) return UsageError(ctx, cmd, BadPasskeyId(id));
  }
  Result<std::unique_ptr<Store>> store = OpenStore(call, ctx, false, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  std::optional<std::string> passkey;
  if (call.passkey) {
    // The id as list shows it: whole, or the start of exactly one of this approver's.
    Result<std::vector<StoredCredential>> all = (*store)->ListCredentials();
    if (!all) return Failure(ctx, cmd, all.error().message());
    std::vector<std::string> matches;
    for (const auto& c : *all) {
      if (c.approver != name) continue;
      const std::string id = crypto::Base64UrlEncode(c.id);
      if (id == *call.passkey) {
        matches = {c.id};
        break;
      }
      if (id.rfind(*call.passkey, 0) == 0) matches.push_back(c.id);
    }
    if (matches.size() > 1)
      return UsageError(ctx, cmd,
                        "--passkey " + Visible(*call.passkey) + " starts " +
                            std::to_string(matches.size()) + " passkeys of \"" + Visible(name) +
                            "\": give more of its id");
    if (matches.empty())
      return Failure(ctx, cmd,
                     "\"" + Visible(name) + "\" has no passkey " + Visible(*call.passkey) +
                         " (approver list shows each passkey)");
    passkey = matches[0];
  }
  std::string text;
  if (passkey) {
    if (Error e = (*store)->RemoveCredential(name, *passkey, ctx.now, By(ctx, cmd)))
      return Failure(ctx, cmd, e.message());
    text =
        "Removed passkey " + crypto::Base64UrlEncode(*passkey) + " of \"" + Visible(name) + "\".\n";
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

int RunOpenLinks(const AdminCall& call, const AdminContext& ctx) {
  const std::string cmd = "approver open-links";
  if (std::optional<int> answered = CheckWords(call, 0, cmd, ctx)) return *answered;
  if (!call.yes)
    return UsageError(ctx, cmd,
                      "this lets anyone who can open a request's link approve it, a process of "
                      "the same user included; give --yes to do so");
  Result<std::unique_ptr<Store>> store = OpenStore(call, ctx, false, cmd);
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

int RunAudit(const AdminCall& call, const AdminContext& ctx) {
  const std::string cmd = "audit";
  if (std::optional<int> answered = CheckWords(call, 0, cmd, ctx)) return *answered;
  size_t limit = 0;
  if (call.limit && !ParseLimit(*call.limit, limit))
    return UsageError(ctx, cmd, "--limit takes a whole number above 0, not " + *call.limit);

  AuditQuery query;
  query.limit = limit;
  for (auto [flag, given, until, out] : {std::tuple{"--since", &call.since, false, &query.since},
                                         std::tuple{"--until", &call.until, true, &query.before}}) {
    if (!*given) continue;
    Result<std::string> bound = AuditTimeBound(**given, until);
    if (!bound) return UsageError(ctx, cmd, std::string(flag) + " " + bound.error().message());
    *out = std::move(bound.value());
  }
  for (auto [flag, given, out] : {std::tuple{"--event", &call.event, &query.event},
                                  std::tuple{"--request", &call.request, &query.request},
                                  std::tuple{"--who", &call.who, &query.who}}) {
    if (!*given) continue;
    if ((*given)->empty()) return UsageError(ctx, cmd, std::string(flag) + " needs a value");
    *out = **given;
  }
  Result<std::unique_ptr<Store>> store = OpenStore(call, ctx, true, cmd);
  if (!store) return Failure(ctx, cmd, store.error().message());
  Result<std::vector<AuditRecord>> records = (*store)->ReadAudit(query);
  if (!records) return Failure(ctx, cmd, records.error().message());

  std::string text;
  if (call.json) {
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
        {"TIME", "EVENT", "REQUEST", "BUNDLE", "WHO", "FROM", "REASON"}};
    for (const auto& r : *records) {
      rows.push_back({Cell(r.time), Cell(r.event), Cell(r.request), Cell(r.bundle), Cell(r.who),
                      Cell(r.from)});
      if (std::string reason = Reason(r); !reason.empty()) rows.back().push_back(Visible(reason));
    }
    text = Table(rows);
  }
  ctx.out.Write(text);
  return 0;
}

int UsageError(const AdminContext& ctx, const std::string& command, const std::string& message) {
  ctx.err.Write("tamrix-service " + command + ": " + message + "\n\n" + ctx.usage);
  return 2;
}

}  // namespace tamrix::service
