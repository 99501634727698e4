#include "service/web/routes.hpp"

#include <arpa/inet.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "internal/api/protocol.hpp"
#include "internal/varset.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/net/address.hpp"
#include "service/store/store.hpp"
#include "service/web/accept.hpp"
#include "service/web/health.hpp"
#include "service/web/page.hpp"
#include "service/web/passkey_script.hpp"
#include "service/web/urlencoded.hpp"
#include "service/webauthn/passkey.hpp"

namespace tamrix::service {

namespace {

namespace protocol = api::protocol;
using json = nlohmann::ordered_json;

constexpr std::string_view kDeniedMessage = "the request was denied";
constexpr std::string_view kCrossSiteMessage = "cross-site request refused";
constexpr std::string_view kEnrollPath = "/enroll/";
constexpr std::string_view kPasskeySuffix = "/passkey";
constexpr std::string_view kScriptPath = "/static/passkey.js";
constexpr std::string_view kEnrollCookie = "tamrix_enroll";
// What a link that cannot be used says, whatever the reason: unknown, expired, decided or forged
// look alike, so the page tells a guesser nothing.
constexpr std::string_view kGoneTitle = "This link is not valid or has expired";
constexpr std::string_view kGoneAdvice = "Ask the person at the terminal to start again.";
constexpr std::string_view kGoneMessage =
    "This link is not valid or has expired. Ask the person at the terminal to start again.";
// The most of a create call's User-Agent that the request keeps and its page shows.
constexpr size_t kUserAgentBytes = 200;
constexpr std::string_view kCannotRecordMessage =
    "The service cannot write its audit trail now, so it makes no approvals: nothing was "
    "approved or sent. Try again in a minute; if this goes on, tell the service's administrator "
    "(its log says why).";
// Page views whose challenges stay good at once per request; an older one is stale.
constexpr size_t kChallengesPerRequest = 8;
// How long an enrollment page's challenge stays good (the prompt itself times out at 2 min).
constexpr std::chrono::minutes kEnrollChallengeLifetime{5};

// Client-supplied text in a log line: printable ASCII only, and not too much of it.
std::string LogSafe(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 64) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::string WallClock(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S UTC", &tm);
  return buf;
}

http::Response Json(int status, const json& body) {
  http::Response res;
  res.status = status;
  res.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  // Bundle names come from file names, which need not be UTF-8.
  res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return res;
}

http::Response JsonError(int status, std::string_view message) {
  return Json(status, json{{protocol::kError, message}});
}

http::Response Html(int status, std::string html) {
  http::Response res;
  res.status = status;
  res.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      // The URL carries the request's secret: keep it out of Referer headers and frames.
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; connect-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
  };
  res.body = std::move(html);
  return res;
}

// A decision refused because its audit event could not be written.
http::Response CannotRecordPage() {
  return Html(503, RenderMessagePage("Decisions cannot be recorded now", kCannotRecordMessage,
                                     Tone::kProblem));
}

http::Response GonePage() {
  return Html(404, RenderMessagePage(kGoneTitle, kGoneAdvice, Tone::kProblem));
}

// A JSON error turned into a short page with the same status, for a browser. An approval
// link that leads nowhere gets the page every such link gets; other answers pass unchanged.
http::Response AsPage(http::Response res, bool approval_path) {
  const auto type = std::find_if(res.headers.begin(), res.headers.end(), [](const auto& h) {
    return h.first == "Content-Type" && h.second.starts_with("application/json");
  });
  if (res.status < 400 || type == res.headers.end()) return res;
  http::Response page;
  if (res.status == 404 && approval_path) {
    page = GonePage();
  } else if (res.status == 404) {
    page = Html(
        404, RenderMessagePage("Not found", "There is no page at this address.", Tone::kProblem));
  } else {
    const json body = json::parse(res.body, nullptr, false);
    std::string message;
    if (body.is_object() && body.contains(protocol::kError) && body[protocol::kError].is_string())
      message = body[protocol::kError].get<std::string>();
    if (!message.empty() && message[0] >= 'a' && message[0] <= 'z') message[0] -= 'a' - 'A';
    page =
        Html(res.status, RenderMessagePage(res.status >= 500 ? "Something went wrong" : "Refused",
                                           message, Tone::kProblem));
  }
  page.status = res.status;
  // What else the answer carried (a cookie cleared, Retry-After) still applies.
  for (auto& h : res.headers)
    if (h.first != "Content-Type" && h.first != "Cache-Control")
      page.headers.push_back(std::move(h));
  return page;
}

http::Response ApproversUnreadablePage() {
  return Html(500, RenderMessagePage("Something went wrong",
                                     "The service could not read its approvers. Nothing was "
                                     "approved; try again later.",
                                     Tone::kProblem));
}

bool DecodePublicKey(const json& value, std::array<unsigned char, 32>& key) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 44) return false;
  // libsodium 1.0.18 takes every byte from 0x80 up for a digit.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == key.size() && end == text.data() + text.size();
}

// "//api/v1/requests" (a base URL with a trailing slash) is "/api/v1/requests".
std::string_view CollapseLeadingSlashes(std::string_view path) {
  while (path.size() >= 2 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
  return path;
}

// The segment between `prefix` and `suffix`, when `path` is exactly that and it is one
// non-empty segment.
bool MatchId(std::string_view path, std::string_view prefix, std::string_view suffix,
             std::string_view& id) {
  if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
      path.substr(path.size() - suffix.size()) != suffix)
    return false;
  id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string_view::npos;
}

int64_t HoldSeconds(std::string_view query, int64_t fallback, int64_t max_hold) {
  int64_t hold = fallback;
  if (std::optional<std::string> text = FormField(query, protocol::kIntervalParam)) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text->c_str(), &end, 10);
    if (!text->empty() && *end == '\0' && errno == 0) hold = v;
  }
  return std::clamp<int64_t>(hold, 0, std::min<int64_t>(max_hold, 30));
}

// The origin and relying-party id of a public URL ("scheme://host[:port]", checked already):
// scheme and host in lower case, a default port left out, as browsers write origins.
void SiteOf(std::string_view url, std::string& origin, std::string& rp_id) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const size_t scheme_end = url.find("://");
  const std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view authority =
      scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};
  origin = scheme + "://" + lower(host) + (port.empty() ? "" : ":" + std::string(port));
  rp_id = lower(host);
  if (rp_id.size() >= 2 && rp_id.front() == '[') rp_id = rp_id.substr(1, rp_id.size() - 2);
}

// A JSON body, or a discarded value when it is not one object (the parser would stop quietly
// at a NUL byte, so such a body is refused outright).
json JsonBody(std::string_view body) {
  json parsed = body.find('\0') == std::string_view::npos ? json::parse(body, nullptr, false)
                                                          : json(json::value_t::discarded);
  return parsed.is_object() ? parsed : json(json::value_t::discarded);
}

std::string StringMember(const json& body, std::string_view key) {
  const auto it = body.find(std::string(key));
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The challenge the client data says it answers: raw bytes, or "" when there is none.
std::string ClientChallenge(std::string_view client_data_json) {
  json data = JsonBody(client_data_json);
  if (data.is_discarded()) return "";
  Result<std::string> raw = Base64UrlDecode(StringMember(data, "challenge"));
  return raw ? *raw : "";
}

// "2026-12-16T14:05:09.123Z" as "14:05 UTC": an enrollment link lasts minutes, not days.
std::string ReadableTime(std::string_view rfc3339) {
  if (rfc3339.size() < 16 || rfc3339[10] != 'T') return std::string(rfc3339);
  return std::string(rfc3339.substr(11, 5)) + " UTC";
}

std::string Quoted(std::string_view s) { return "\xE2\x80\x9C" + std::string(s) + "\xE2\x80\x9D"; }

// The rendering the terminal will use, chosen the way tamrix get chooses it: ".env" and "fish"
// compared exactly, and anything else (empty, "FISH", any text at all) gives POSIX shell lines.
// The page shows this, never the text that was sent.
std::string EffectiveFormat(std::string_view sent) {
  return sent == ".env" || sent == "fish" ? std::string(sent) : std::string("sh");
}

// What the audit keeps of a sent format that was not one of the three: enough to see what it
// was, cut at a character boundary (the JSON parser checked the UTF-8).
constexpr size_t kSentFormatBytes = 64;
std::string CutText(std::string_view s) {
  if (s.size() <= kSentFormatBytes) return std::string(s);
  size_t n = kSentFormatBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// Terminals sleep an interval between wait calls: the box outlives two of them, and 30 s at
// least, after its first delivery.
std::chrono::seconds DeliveryGrace(int64_t interval) {
  return std::max<std::chrono::seconds>(std::chrono::seconds(30),
                                        std::chrono::seconds(2 * interval));
}

}  // namespace

struct Routes::Mailbox {
  std::mutex mutex;
  std::atomic<bool> open{true};
  std::function<void(std::function<void()>)> post;
};

Routes::Routes(const std::vector<Bundle>& bundles, Options options, Clock clock, Timers timers,
               AuditSink* audit, Store* approvers, std::unique_ptr<RequestTable> table)
    : bundles_(bundles),
      options_(std::move(options)),
      hosts_{options_.host, options_.allowed_hosts, options_.public_url},
      timers_(std::move(timers)),
      audit_(audit),
      approvers_(approvers),
      table_owned_(
          table ? std::move(table)
                : std::make_unique<Table>(
                      std::move(clock),
                      TableLimits{std::chrono::seconds(options_.expires), options_.max_open,
                                  options_.max_open_per_client, options_.max_open_per_network,
                                  DeliveryGrace(options_.interval)})),
      table_(*table_owned_) {
  randombytes_buf(enroll_key_.data(), enroll_key_.size());
  mailbox_ = std::make_shared<Mailbox>();
  mailbox_->post = timers_.post;
  public_url_ = options_.public_url.empty() ? "http://localhost:" + std::to_string(options_.port)
                                            : options_.public_url;
  SiteOf(public_url_, origin_, rp_id_);
}

void Routes::SetPublicUrl(std::string url) {
  options_.public_url = url;
  hosts_.public_url = url;
  public_url_ = std::move(url);
  SiteOf(public_url_, origin_, rp_id_);
}

void Routes::LogApprovers() {
  unsigned char addr[16];
  if (inet_pton(AF_INET, rp_id_.c_str(), addr) == 1 ||
      inet_pton(AF_INET6, rp_id_.c_str(), addr) == 1)
    Log("warning: the public URL " + public_url_ +
        " names an IP address, where browsers refuse passkeys; give --public-url a host name");
  if (PasskeysRequired()) {
    Result<bool> anyone = approvers_ ? approvers_->AnyApprover() : Result<bool>(false);
    if (anyone && !*anyone) {
      Log(std::string("approvals need the passkey of an enrolled approver, and nobody is "
                      "enrolled: nothing can be approved until one is") +
          (approvers_ ? " (tamrix-service approver invite NAME --bundles A,B)" : "") +
          (options_.require_passkeys ? ""
                                     : "; to let anyone with a request's link approve "
                                       "again, run: tamrix-service approver open-links "
                                       "--yes"));
    }
    Log("approvals need the passkey of an enrolled approver (relying party " + rp_id_ +
        ", origin " + origin_ + ")");
  } else {
    Log(std::string("nobody is enrolled as an approver: anyone with the approval link can "
                    "approve") +
        (approvers_ ? "; enroll one with: tamrix-service approver invite NAME --bundles A,B" : ""));
  }
}

bool Routes::PasskeysRequired() {
  if (options_.require_passkeys) return true;
  if (!approvers_) return false;
  Result<bool> on = approvers_->PasskeysOn();
  if (!on) {
    Log("the approvers could not be read: " + on.error().message());
    return true;
  }
  return *on;
}

std::string Routes::EnrollCsrf(std::string_view token) const {
  unsigned char mac[16];
  crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), enroll_key_.data(), enroll_key_.size());
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

std::string Routes::NewChallenge(OpenRequest& r) {
  if (r.challenges.size() >= kChallengesPerRequest) r.challenges.erase(r.challenges.begin());
  r.challenges.push_back(NewPasskeyChallenge());
  return Base64UrlEncode(r.challenges.back());
}

Routes::~Routes() {
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->open = false;
  }
  if (sweep_timer_) timers_.cancel(sweep_timer_);
  if (refusal_timer_) timers_.cancel(refusal_timer_);
  for (auto& [id, list] : held_)
    for (Held& h : list) timers_.cancel(h.timer);
}

bool Routes::SecureCookies(const http::Request& request) const {
  return request.tls || options_.public_url.rfind("https://", 0) == 0;
}

void Routes::Log(const std::string& line) const {
  if (!options_.log) return;
  // One line per event, whatever a client wrote into the text (a passkey's origin, say).
  std::string safe;
  safe.reserve(line.size());
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      safe += hex;
    } else {
      safe += c;
    }
  }
  options_.log(safe);
}

AuditEvent Routes::Event(EventKind kind, const OpenRequest* r, std::string_view from, json detail,
                         std::string_view request_id, std::string_view who) const {
  AuditEvent e;
  e.time = table_.now().wall;
  e.kind = kind;
  e.request = r ? r->id : std::string(request_id);
  e.bundle = r && r->bundle ? r->bundle->name : "";
  e.from = std::string(from);
  e.detail = std::move(detail);
  if (!who.empty())
    e.who = std::string(who);
  else if (kind == EventKind::kApproved || kind == EventKind::kDenied)
    e.who = "link";
  return e;
}

void Routes::Record(EventKind kind, const OpenRequest* r, std::string_view from, json detail,
                    std::string_view request_id, std::string_view who) {
  if (!audit_) return;
  if (kind == EventKind::kRefused) {
    const auto reason = detail.find("reason");
    const bool row = refusals_.Admit(
        from, reason != detail.end() && reason->is_string() ? reason->get<std::string>() : "");
    if (!refusal_timer_) {
      refusal_timer_ = timers_.after(refusals_.limits().window, [this] {
        refusal_timer_ = 0;
        EndRefusalWindow();
      });
    }
    if (!row) return;
  }
  audit_->Record(Event(kind, r, from, std::move(detail), request_id, who));
}

void Routes::EndRefusalWindow() {
  const int64_t window = refusals_.limits().window.count();
  for (RefusalSummary& s : refusals_.EndWindow()) {
    Log("refused " + std::to_string(s.count) + " more call(s) from " + s.network + " in " +
        std::to_string(window) + " s: counted in one audit row, not recorded one by one");
    if (!audit_) continue;
    json reasons = json::object();
    for (const auto& [reason, count] : s.reasons) reasons[reason] = count;
    audit_->Record(Event(EventKind::kRefused, nullptr, s.network,
                         json{{"reason", "repeated"},
                              {"count", s.count},
                              {"reasons", std::move(reasons)},
                              {"addresses", s.addresses},
                              {"window_seconds", window}}));
  }
}

void Routes::CommitThen(const std::string& id, AuditEvent event, std::function<void(Error)> then) {
  if (!audit_) return then(Error());
  deciding_.insert(id);
  std::shared_ptr<Mailbox> box = mailbox_;
  auto finish = [this, box, id, then = std::move(then)](Error err) {
    if (!box->open) return;
    deciding_.erase(id);
    then(std::move(err));
  };
  audit_->Commit(std::move(event), [box, finish = std::move(finish)](Error err) {
    std::unique_lock<std::mutex> lock(box->mutex);
    if (!box->open) return;
    if (!box->post) {
      lock.unlock();
      return finish(std::move(err));
    }
    box->post([finish, err = std::move(err)]() mutable { finish(std::move(err)); });
  });
}

void Routes::Refuse(const http::Request& request, std::string_view id, std::string_view reason,
                    std::string_view detail) {
  json d{{"reason", reason}};
  if (!detail.empty()) d["what"] = detail;
  const OpenRequest* r = id.empty() ? nullptr : table_.Find(id);
  Record(EventKind::kRefused, r, request.remote, std::move(d), r ? std::string_view() : id);
}

void Routes::Handle(http::Request request, http::Reply reply) {
  // A browser gets a page, never raw JSON; API clients keep their bytes.
  if (WantsHtml(request.Header("Accept"))) {
    const bool approval_path =
        CollapseLeadingSlashes(request.path).starts_with(protocol::kApprovePath);
    http::Reply inner = std::move(reply);
    reply = http::Reply(
        [inner, approval_path](http::Response res) mutable {
          inner.Send(AsPage(std::move(res), approval_path));
        },
        [inner] { return inner.Open(); });
  }
  switch (CheckCall(request, hosts_)) {
    case CallRefusal::kNone:
      break;
    case CallRefusal::kHost:
      Log("call refused from " + request.remote + ": Host " + LogSafe(request.Header("Host")) +
          " is not this service");
      Refuse(request, {}, "host");
      return reply.Send(
          JsonError(403, "host not allowed; start the service with --allow-host NAME"));
    case CallRefusal::kOrigin:
      Log("call refused from " + request.remote + ": posted from another site (Origin " +
          LogSafe(request.Header("Origin")) + ")");
      Refuse(request, {}, "origin");
      return reply.Send(JsonError(403, kCrossSiteMessage));
    case CallRefusal::kCrossSite:
      Log("call refused from " + request.remote + ": posted from another site (Sec-Fetch-Site)");
      Refuse(request, {}, "cross-site");
      return reply.Send(JsonError(403, kCrossSiteMessage));
  }
  if (health_ && health_->Handle(request, reply)) return;
  Sweep();

  const std::string_view path = CollapseLeadingSlashes(request.path);
  const bool get = request.method == "GET", post = request.method == "POST";
  std::string_view id;
  if (post && path == protocol::kRequestsPath) return Create(request, reply);
  if (get && MatchId(path, std::string(protocol::kRequestsPath) + "/", protocol::kWaitSuffix, id))
    return Wait(request, id, reply);
  if (get && MatchId(path, protocol::kApprovePath, "", id)) return Page(request, id, reply);
  if (post && MatchId(path, protocol::kApprovePath, "", id)) return Decide(request, id, reply);
  if (post && MatchId(path, protocol::kApprovePath, kPasskeySuffix, id))
    return ApproveWithPasskey(request, id, reply);
  if (get && MatchId(path, kEnrollPath, "", id)) return EnrollPage(request, id, reply);
  if (post && MatchId(path, kEnrollPath, "/options", id)) return EnrollOptions(request, id, reply);
  if (post && MatchId(path, kEnrollPath, "", id)) return Enroll(request, id, reply);
  if (get && path == kScriptPath) {
    http::Response res;
    res.status = 200;
    res.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                   {"Cache-Control", "public, max-age=300"},
                   {"X-Content-Type-Options", "nosniff"}};
    res.body = std::string(PasskeyScript());
    return reply.Send(std::move(res));
  }
  if (get && path == "/") {
    return reply.Send(Html(200, RenderMessagePage("tamrix approval service",
                                                  "This service is running. Approval links "
                                                  "come from tamrix get.",
                                                  Tone::kSuccess)));
  }
  reply.Send(JsonError(404, "not found"));
}

void Routes::Create(const http::Request& request, http::Reply& reply) {
  const std::string& from = request.remote;
  auto bad = [&](int status, std::string_view message, std::string_view reason = "bad body") {
    Refuse(request, {}, reason, message);
    reply.Send(JsonError(status, message));
  };
  if (request.body.size() > options_.max_body) return bad(400, "request body too large");
  // The JSON parser would stop quietly at a NUL byte.
  json body = request.body.find('\0') == std::string::npos
                  ? json::parse(request.body, nullptr, false)
                  : json(json::value_t::discarded);
  if (body.is_discarded() || !body.is_object()) {
    Log("create refused from " + from + ": malformed JSON");
    return bad(400, "malformed JSON: the body must be one JSON object");
  }

  NewRequest n;
  const std::string pubkey_key(protocol::kClientPubkey);
  if (!body.contains(pubkey_key) || !DecodePublicKey(body[pubkey_key], n.public_key)) {
    Log("create refused from " + from + ": bad client_pubkey");
    return bad(400, "client_pubkey must be a 32-byte X25519 public key in standard base64");
  }
  // A key that cannot be sealed to (a low-order point) is refused now rather than at approval.
  if (!SealablePublicKey(n.public_key)) {
    Log("create refused from " + from + ": unusable client_pubkey");
    return bad(400, "client_pubkey is not a usable X25519 public key");
  }

  auto optional_string = [&](std::string_view key, std::string& out) {
    const std::string k(key);
    if (!body.contains(k) || body[k].is_null()) return true;
    if (!body[k].is_string()) return false;
    out = body[k].get<std::string>();
    return true;
  };
  std::string bundle_key;
  if (!optional_string(protocol::kBundleId, bundle_key))
    return bad(400, "bundle_id must be a string");
  std::string sent_format;
  if (!optional_string(protocol::kFormat, sent_format)) return bad(400, "format must be a string");
  n.format = EffectiveFormat(sent_format);

  std::vector<std::string> keys;
  const std::string keys_key(protocol::kTemplateKeys);
  if (body.contains(keys_key) && !body[keys_key].is_null()) {
    const json& list = body[keys_key];
    if (!list.is_array()) return bad(400, "template_keys must be an array of strings");
    for (const auto& k : list) {
      if (!k.is_string()) return bad(400, "template_keys must be an array of strings");
      keys.push_back(k.get<std::string>());
    }
  }

  n.bundle = ResolveBundle(bundles_, bundle_key);
  if (!n.bundle) {
    Log("create refused from " + from + ": unknown bundle " + LogSafe(bundle_key));
    return bad(404, "unknown bundle \"" + bundle_key + "\"", "unknown bundle");
  }
  if (keys.empty()) {
    n.names.assign(n.bundle->names.begin(), n.bundle->names.end());
  } else {
    std::unordered_set<std::string> seen;
    json unknown = json::array();
    for (auto& k : keys) {
      if (!seen.insert(k).second) continue;
      if (auto it = n.bundle->values.find(k); it != n.bundle->values.end())
        n.names.push_back(it->first);  // the bundle's own copy, which outlives the request
      else
        unknown.push_back(k);
    }
    if (!unknown.empty()) {
      Log("create refused from " + from + ": " + std::to_string(unknown.size()) +
          " unknown template key(s) for bundle " + LogSafe(n.bundle->name));
      std::string list;
      for (const auto& k : unknown)
        list += (list.empty() ? "\"" : ", \"") + k.get<std::string>() + "\"";
      const std::string message =
          "unknown template keys for bundle \"" + n.bundle->name + "\": " + list;
      Refuse(request, {}, "unknown keys");
      return reply.Send(Json(400, json{{protocol::kError, message}, {"unknown_keys", unknown}}));
    }
  }
  n.remote = from;
  n.user_agent = InertText(request.Header("User-Agent"), kUserAgentBytes, nullptr);

  const std::string fingerprint = KeyFingerprint(n.public_key.data(), n.public_key.size());
  Table::Opened opened = table_.Open(std::move(n));
  if (opened.refusal == OpenRefusal::kFull) {
    Log("create refused from " + from + ": too many open requests");
    Refuse(request, {}, "too many open");
    return reply.Send(JsonError(503, "too many open requests; try again later"));
  }
  if (opened.refusal == OpenRefusal::kClientFull) {
    Log("create refused from " + from + ": too many open requests from this address");
    Refuse(request, {}, "too many open from client");
    return reply.Send(JsonError(429, "too many open requests from this address; try again later"));
  }
  if (opened.refusal == OpenRefusal::kNetworkFull) {
    Log("create refused from " + from + ": too many open requests from its network " +
        net::NetworkKey(from));
    Refuse(request, {}, "too many open from network");
    return reply.Send(JsonError(429, "too many open requests from this network; try again later"));
  }
  const OpenRequest& r = *opened.request;
  const bool format_as_sent = sent_format == r.format;
  Log("request " + r.id + " opened from " + r.remote + ": bundle " + LogSafe(r.bundle->name) +
      ", " + std::to_string(r.names.size()) + " variable(s), format " + r.format +
      (format_as_sent ? "" : " (sent " + LogSafe(sent_format) + ")"));
  json detail{{"names", r.names}, {"format", r.format}};
  if (!format_as_sent) detail["format_sent"] = CutText(sent_format);
  detail["user_agent"] = request.Header("User-Agent");
  detail["fingerprint"] = fingerprint;
  Record(EventKind::kOpened, &r, from, std::move(detail));
  if (!sweep_timer_) ScheduleSweep();
  reply.Send(Json(201, json{{protocol::kId, r.id},
                            {protocol::kVerificationUriComplete,
                             std::string(protocol::kApprovePath) + r.id + "?secret=" + r.secret},
                            {protocol::kInterval, options_.interval},
                            {protocol::kExpiresIn, options_.expires}}));
}

void Routes::Wait(const http::Request& request, std::string_view id, http::Reply& reply) {
  const int64_t hold = HoldSeconds(request.query, options_.interval, options_.max_hold);
  OpenRequest* r = table_.Find(id);
  if (!r) return reply.Send(JsonError(404, protocol::kNotFoundMessage));
  if (options_.auto_approve && r->state == RequestState::kPending && !deciding_.count(r->id)) {
    const std::string rid = r->id;
    return CommitThen(rid,
                      Event(EventKind::kApproved, r, request.remote, json{{"auto_approve", true}}),
                      [this, request, rid, reply](Error err) mutable {
                        if (err) {
                          Log("request " + rid + ": not approved automatically: " + err.message());
                          return reply.Send(JsonError(503, kCannotRecordMessage));
                        }
                        OpenRequest* current = table_.Find(rid);
                        if (current && current->state == RequestState::kPending) {
                          if (!table_.Approve(*current)) {
                            Log("request " + rid + ": sealing failed");
                            return reply.Send(JsonError(500, "the variables could not be sealed"));
                          }
                          Log("request " + rid + " approved automatically (--auto-approve)");
                          Wake(rid);
                        }
                        Wait(request, rid, reply);
                      });
  }
  // Held until the request changes, it expires, or the hold is over; whatever comes first.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(r->expires - table_.now().steady);
  const auto held_for = std::min<std::chrono::milliseconds>(std::chrono::seconds(hold), left);
  if (stopping_ || r->state != RequestState::kPending || held_for.count() <= 0)
    return AnswerWait(id, request.remote, reply);

  const std::string key_id(id);
  const uint64_t key = ++next_key_;
  Held h;
  h.key = key;
  h.from = request.remote;
  h.reply = reply;
  h.timer = timers_.after(held_for, [this, key_id, key] { Unhold(key_id, key); });
  held_[key_id].push_back(std::move(h));
  ++held_count_;
}

void Routes::Unhold(const std::string& id, uint64_t key) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  auto& list = it->second;
  auto h = std::find_if(list.begin(), list.end(), [key](const Held& x) { return x.key == key; });
  if (h == list.end()) return;
  http::Reply reply = std::move(h->reply);
  const std::string from = std::move(h->from);
  list.erase(h);
  if (list.empty()) held_.erase(it);
  --held_count_;
  Sweep();
  AnswerWait(id, from, reply);
}

void Routes::Wake(const std::string& id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  std::vector<Held> list = std::move(it->second);
  held_.erase(it);
  held_count_ -= list.size();
  for (Held& h : list) {
    timers_.cancel(h.timer);
    AnswerWait(id, h.from, h.reply);
  }
}

void Routes::AnswerWait(std::string_view id, const std::string& from, http::Reply& reply) {
  OpenRequest* r = table_.Find(id);
  if (!r) return reply.Send(JsonError(404, protocol::kNotFoundMessage));
  switch (r->state) {
    case RequestState::kPending:
      return reply.Send(Json(200, json{{protocol::kStatus, protocol::kPending}}));
    case RequestState::kApproved: {
      Delivery d = table_.Deliver(*r, from);
      json detail = json::object();
      if (d.copy > 1) detail["copy"] = d.copy;
      if (d.first_to != from) {
        // Someone else has the id. The box opens only with the terminal's key, so nothing leaks,
        // but whoever runs the service should hear of it.
        detail["another_address"] = true;
        detail["first_to"] = d.first_to;
        Log("warning: request " + r->id + " delivered again, to " + from +
            "; its first copy went to " + d.first_to + ": another address knows its id");
      } else {
        Log("request " + r->id + " delivered to " + from +
            (d.copy > 1 ? " (copy " + std::to_string(d.copy) + ")" : ""));
      }
      Record(EventKind::kDelivered, r, from, std::move(detail));
      http::Response res = Json(
          200, json{{protocol::kStatus, protocol::kReady}, {protocol::kCiphertextBase64, d.box}});
      WipeString(d.box);
      return reply.Send(std::move(res));
    }
    case RequestState::kDenied:
      // The terminal stops at this 404; the request ends with it.
      Log("request " + r->id + ": denial reported to the client");
      table_.End(*r);
      return reply.Send(JsonError(404, kDeniedMessage));
  }
}

void Routes::Sweep() {
  for (const OpenRequest& r : table_.Expire()) {
    Log("request " + r.id + " expired");
    Record(EventKind::kExpired, &r, r.remote);
    Wake(r.id);
  }
}

void Routes::ScheduleSweep() {
  sweep_timer_ = timers_.after(std::chrono::seconds(1), [this] {
    sweep_timer_ = 0;
    Sweep();
    if (!stopping_ && table_.size() > 0) ScheduleSweep();
  });
}

void Routes::Stop() {
  stopping_ = true;
  if (sweep_timer_) timers_.cancel(sweep_timer_);
  sweep_timer_ = 0;
  if (refusal_timer_) timers_.cancel(refusal_timer_);
  refusal_timer_ = 0;
  EndRefusalWindow();
  auto held = std::move(held_);
  held_.clear();
  held_count_ = 0;
  for (auto& [id, list] : held) {
    for (Held& h : list) {
      timers_.cancel(h.timer);
      h.reply.Send(Json(200, json{{protocol::kStatus, protocol::kPending}}));
    }
  }
}

void Routes::Page(const http::Request& request, std::string_view id, http::Reply& reply) {
  const std::string secret = FormField(request.query, "secret").value_or("");
  OpenRequest* r = table_.Find(id);
  if (!r) return reply.Send(GonePage());
  if (!SameSecret(secret, r->secret)) {
    Log("request " + r->id + ": approval page asked for with a wrong secret from " +
        request.remote);
    Refuse(request, id, "secret");
    return reply.Send(GonePage());
  }
  if (r->state != RequestState::kPending) return reply.Send(GonePage());

  const int64_t left =
      std::chrono::duration_cast<std::chrono::seconds>(r->expires - table_.now().steady).count();
  ApprovalView view;
  view.request_id = r->id;
  view.secret = r->secret;
  view.csrf = r->csrf;
  view.bundle_name = r->bundle->name;
  view.names.assign(r->names.begin(), r->names.end());
  view.format = r->format;
  view.fingerprint = KeyFingerprint(r->public_key.data(), r->public_key.size());
  view.requested_by = r->user_agent;
  view.requested_from = r->remote;
  view.expires_at = WallClock(r->expires_wall);
  view.expires_in = left;
  view.cannot_record = audit_ && !audit_->Writable();
  std::optional<PasskeyApprovalView> passkey;
  if (PasskeysRequired()) {
    Result<std::vector<StoredCredential>> allowed =
        approvers_->CredentialsForBundle(r->bundle->name);
    if (!allowed) {
      Log("request " + r->id + ": the approvers could not be read: " + allowed.error().message());
      return reply.Send(ApproversUnreadablePage());
    }
    // Every passkey is offered: an approver the bundle does not allow is then told so by the
    // service, instead of the browser's "no passkey found".
    Result<std::vector<StoredCredential>> enrolled = approvers_->ListCredentials();
    if (!enrolled) {
      Log("request " + r->id + ": the approvers could not be read: " + enrolled.error().message());
      return reply.Send(ApproversUnreadablePage());
    }
    passkey.emplace();
    passkey->rp_id = rp_id_;
    for (const StoredCredential& c : *enrolled)
      passkey->credentials.push_back(Base64UrlEncode(c.id));
    if (allowed->empty()) {
      Result<bool> anyone = approvers_->AnyApprover();
      passkey->nobody_enrolled = anyone && !*anyone;
      passkey->nobody_allowed = !passkey->nobody_enrolled;
    }
    passkey->challenge = NewChallenge(*r);
    if (HostIsIpAddress(request)) passkey->public_url = public_url_;
  }
  http::Response res = Html(200, RenderApprovalPage(view, passkey ? &*passkey : nullptr));
  // The form token also travels in a cookie that other sites cannot make the browser send.
  res.headers.emplace_back(
      "Set-Cookie", CsrfCookieName(r->id) + "=" + r->csrf +
                        "; Max-Age=" + std::to_string(std::max<int64_t>(left, 1)) +
                        "; HttpOnly; SameSite=Strict" + (SecureCookies(request) ? "; Secure" : ""));
  Log("request " + r->id + ": approval page shown to " + request.remote);
  Record(EventKind::kViewed, r, request.remote, json{{"user_agent", request.Header("User-Agent")}});
  reply.Send(std::move(res));
}

void Routes::Decide(const http::Request& request, std::string_view id, http::Reply& reply) {
  OpenRequest* r = table_.Find(id);
  if (!r) return reply.Send(GonePage());
  if (request.body.size() > options_.max_body) {
    Refuse(request, id, "bad body", "request body too large");
    return reply.Send(JsonError(400, "request body too large"));
  }
  const std::string& body = request.body;
  if (!SameSecret(FormField(body, "secret").value_or(""), r->secret)) {
    Log("request " + r->id + ": decision refused (wrong secret) from " + request.remote);
    Refuse(request, id, "secret");
    return reply.Send(GonePage());
  }
  if (!ValidFormToken(request, r->id, FormField(body, "csrf").value_or(""), r->csrf)) {
    Log("request " + r->id + ": decision refused (form token missing or wrong) from " +
        request.remote);
    Refuse(request, id, "csrf");
    return reply.Send(Html(403, RenderMessagePage("This form could not be accepted",
                                                  "It did not come from this request's "
                                                  "approval page. Open the approval link "
                                                  "again and use its buttons.",
                                                  Tone::kProblem)));
  }
  if (r->state != RequestState::kPending) {
    return reply.Send(
        Html(409, RenderMessagePage("Already decided", "This request has been decided already.",
                                    Tone::kProblem)));
  }
  if (deciding_.count(r->id)) {
    return reply.Send(Html(409, RenderMessagePage("Being decided",
                                                  "An approval of this request is being "
                                                  "recorded. Open the link again in a moment.",
                                                  Tone::kProblem)));
  }
  const std::string decision = FormField(body, "decision").value_or("");
  if (decision == "approve" && PasskeysRequired()) {
    Log("request " + r->id + ": form approval refused from " + request.remote +
        " (passkeys are on: approving needs an approver's passkey)");
    Refuse(request, id, "passkey required");
    return reply.Send(JsonError(403,
                                "approving needs the passkey of an enrolled approver: use "
                                "\"Approve with passkey\" on the approval page, or ask the "
                                "service's administrator to invite an approver"));
  }
  const json who{{"user_agent", request.Header("User-Agent")}};
  const std::string clear_cookie =
      CsrfCookieName(r->id) + "=; Max-Age=0; HttpOnly; SameSite=Strict";
  const std::string rid = r->id;
  if (decision == "approve") {
    return CommitThen(
        rid, Event(EventKind::kApproved, r, request.remote, who),
        [this, rid, reply, from = request.remote, clear_cookie](Error err) mutable {
          if (err) {
            Log("request " + rid + ": approval from " + from +
                " not made: the audit cannot record it (" + err.message() + ")");
            return reply.Send(CannotRecordPage());
          }
          OpenRequest* current = table_.Find(rid);
          if (!current) {
            Log("request " + rid + " expired while its approval was recorded");
            return reply.Send(GonePage());
          }
          if (!table_.Approve(*current)) {
            Log("request " + rid + ": sealing failed");
            Record(EventKind::kRefused, current, from, json{{"reason", "sealing failed"}});
            return reply.Send(Html(500, RenderMessagePage("Something went wrong",
                                                          "The variables could not be sealed. "
                                                          "Nothing was sent.",
                                                          Tone::kProblem)));
          }
          Log("request " + rid + " approved from " + from);
          Wake(rid);
          http::Response res = Html(200, RenderMessagePage("Approved",
                                                           "The variables are on their way to "
                                                           "your terminal. You can close this "
                                                           "page.",
                                                           Tone::kSuccess));
          res.headers.emplace_back("Set-Cookie", clear_cookie);
          reply.Send(std::move(res));
        });
  }
  if (decision == "deny") {
    table_.Deny(*r);
    Log("request " + rid + " denied from " + request.remote);
    Record(EventKind::kDenied, r, request.remote, who);
    Wake(rid);
    http::Response res = Html(200, RenderMessagePage("Denied",
                                                     "Nothing was sent. The terminal that asked "
                                                     "is told at once and stops waiting.",
                                                     Tone::kDenied));
    res.headers.emplace_back("Set-Cookie", clear_cookie);
    return reply.Send(std::move(res));
  }
  reply.Send(Html(
      400, RenderMessagePage("Unknown choice", "Use the Approve or Deny button.", Tone::kProblem)));
}

void Routes::ApproveWithPasskey(const http::Request& request, std::string_view id,
                                http::Reply& reply) {
  OpenRequest* r = table_.Find(id);
  constexpr std::string_view kGone = kGoneMessage;
  if (!r) return reply.Send(JsonError(404, kGone));
  if (request.body.size() > options_.max_body) {
    Refuse(request, id, "bad body", "request body too large");
    return reply.Send(JsonError(400, "request body too large"));
  }
  const json body = JsonBody(request.body);
  if (body.is_discarded()) {
    Refuse(request, id, "bad body", "malformed JSON");
    return reply.Send(JsonError(400, "malformed JSON: the body must be one JSON object"));
  }
  if (!SameSecret(StringMember(body, "secret"), r->secret)) {
    Log("request " + r->id + ": passkey approval refused (wrong secret) from " + request.remote);
    Refuse(request, id, "secret");
    return reply.Send(JsonError(404, kGone));
  }
  if (!ValidFormToken(request, r->id, StringMember(body, "csrf"), r->csrf)) {
    Log("request " + r->id + ": passkey approval refused (form token missing or wrong) from " +
        request.remote);
    Refuse(request, id, "csrf");
    return reply.Send(JsonError(403,
                                "This page's form token is missing or wrong. Open the approval "
                                "link again."));
  }
  if (r->state != RequestState::kPending)
    return reply.Send(JsonError(409, "This request has been decided already."));
  if (deciding_.count(r->id))
    return reply.Send(JsonError(409, "An approval of this request is being recorded."));

  // From here on a refusal leaves the request open and hands the page a fresh challenge.
  auto refuse = [&](int status, std::string_view reason, const std::string& message,
                    json detail = json::object()) {
    Log("request " + r->id + ": passkey approval refused from " + request.remote + ": " +
        std::string(reason) +
        (detail.contains("what") ? " (" + detail["what"].get<std::string>() + ")" : ""));
    json d{{"reason", reason}};
    d.update(detail);
    Record(EventKind::kRefused, r, request.remote, std::move(d));
    reply.Send(Json(status, json{{protocol::kError, message}, {"challenge", NewChallenge(*r)}}));
  };
  auto unreadable = [&](const Error& e) {
    refuse(500, "approvers unreadable",
           "The service could not read its approvers. Nothing was approved; try again later.",
           json{{"what", e.message()}});
  };

  Result<AssertionInput> input = ParseAssertion(request.body);
  if (!input)
    return refuse(400, "bad body",
                  "The passkey's answer could not be read (" + input.error().message() + ").",
                  json{{"what", input.error().message()}});
  // The challenge goes first, and is spent at once: an answer counts once, whatever follows.
  const std::string challenge = ClientChallenge(input->client_data_json);
  const auto issued = std::find(r->challenges.begin(), r->challenges.end(), challenge);
  if (challenge.empty() || issued == r->challenges.end())
    return refuse(403, "stale challenge",
                  "This page is out of date, or its passkey answer was used already. Nothing was "
                  "approved. Press \"Approve with passkey\" again.");
  r->challenges.erase(issued);

  if (!approvers_)
    return refuse(403, "unknown credential",
                  "This passkey is not enrolled with this service. Nothing was approved.",
                  json{{"passkey", Base64UrlEncode(input->id)}});
  Result<std::optional<StoredCredential>> found = approvers_->FindCredential(input->id);
  if (!found) return unreadable(found.error());
  if (!found->has_value())
    return refuse(403, "unknown credential",
                  "This passkey is not enrolled with this service: use the one made with your "
                  "invite link, or ask for an invite. Nothing was approved.",
                  json{{"passkey", Base64UrlEncode(input->id)}});
  const StoredCredential credential = std::move(**found);
  const std::string& bundle = r->bundle->name;
  Result<bool> may = approvers_->MayApprove(credential.approver, bundle);
  if (!may) return unreadable(may.error());
  if (!*may)
    return refuse(403, "approver not allowed",
                  "The approver " + Quoted(credential.approver) + " may not approve the bundle " +
                      Quoted(bundle) + ". Nothing was approved.",
                  json{{"approver", credential.approver}});

  Result<uint32_t> count =
      VerifyAssertion(*input,
                      PasskeyCredential{credential.id, credential.public_key, credential.algorithm,
                                        credential.sign_count},
                      PasskeyExpectation{origin_, rp_id_, challenge});
  if (!count)
    return refuse(403, "passkey did not verify",
                  "The passkey's answer did not check out: " + count.error().message() +
                      ". Nothing was approved.",
                  json{{"approver", credential.approver}, {"what", count.error().message()}});
  if (Error e = approvers_->UpdateSignCount(credential.id, *count, table_.now().wall)) {
    if (!approvers_->Writable()) {
      Log("request " + r->id + ": passkey approval from " + request.remote +
          " not made: the data directory cannot be written (" + e.message() + ")");
      return reply.Send(Json(
          503, json{{protocol::kError, kCannotRecordMessage}, {"challenge", NewChallenge(*r)}}));
    }
    return refuse(403, "sign count",
                  "The passkey was refused: " + e.message() + ". Nothing was approved.",
                  json{{"approver", credential.approver}, {"what", e.message()}});
  }

  const std::string rid = r->id;
  CommitThen(
      rid,
      Event(EventKind::kApproved, r, request.remote,
            json{{"user_agent", request.Header("User-Agent")},
                 {"passkey", Base64UrlEncode(credential.id)}},
            {}, credential.approver),
      [this, rid, reply, from = request.remote, approver = credential.approver](Error err) mutable {
        OpenRequest* current = table_.Find(rid);
        if (err) {
          Log("request " + rid + ": passkey approval from " + from +
              " not made: the audit cannot record it (" + err.message() + ")");
          json answer{{protocol::kError, kCannotRecordMessage}};
          if (current) answer["challenge"] = NewChallenge(*current);
          return reply.Send(Json(503, answer));
        }
        if (!current) {
          Log("request " + rid + " expired while its approval was recorded");
          return reply.Send(JsonError(404, kGoneMessage));
        }
        if (!table_.Approve(*current)) {
          Log("request " + rid + ": sealing failed");
          Record(EventKind::kRefused, current, from, json{{"reason", "sealing failed"}});
          return reply.Send(JsonError(500, "The variables could not be sealed. Nothing was sent."));
        }
        Log("request " + rid + " approved by " + LogSafe(approver) + " with a passkey from " +
            from);
        http::Response res =
            Json(200, json{{"ok", true},
                           {"title", "Approved"},
                           {"message",
                            "The variables are on their way to the terminal, sealed to its key. "
                            "You can close this page."}});
        res.headers.emplace_back("Set-Cookie",
                                 CsrfCookieName(rid) + "=; Max-Age=0; HttpOnly; SameSite=Strict");
        Wake(rid);  // may end the request: `r` is not used after this
        reply.Send(std::move(res));
      });
}

void Routes::EnrollPage(const http::Request& request, std::string_view token, http::Reply& reply) {
  auto gone = [] {
    return Html(404, RenderMessagePage("This enrollment link is not valid",
                                       "It has expired, has been used already, or was never "
                                       "issued. Ask whoever invited you for a new link.",
                                       Tone::kProblem));
  };
  if (!approvers_) return reply.Send(gone());
  Result<Enrollment> e = approvers_->FindEnrollment(token, table_.now().wall);
  if (!e) {
    Log("enrollment page refused to " + request.remote + ": " + e.error().message());
    Refuse(request, {}, "enrollment", e.error().message());
    return reply.Send(gone());
  }
  const std::string csrf = EnrollCsrf(token);
  EnrollView view;
  view.token = std::string(token);
  view.csrf = csrf;
  view.approver = e->approver;
  view.bundles = e->bundles;
  view.all_bundles = e->all_bundles;
  view.rp_id = rp_id_;
  view.expires_at = ReadableTime(e->expires);
  if (HostIsIpAddress(request)) view.public_url = public_url_;
  http::Response res = Html(200, RenderEnrollPage(view));
  // The token is a store-issued base64url string here (the store knew it).
  res.headers.emplace_back(
      "Set-Cookie", std::string(kEnrollCookie) + "=" + csrf + "; Path=" + std::string(kEnrollPath) +
                        std::string(token) + "; Max-Age=" +
                        std::to_string(std::chrono::seconds(kEnrollmentLifetime).count()) +
                        "; HttpOnly; SameSite=Strict" + (SecureCookies(request) ? "; Secure" : ""));
  Log("enrollment page for approver " + LogSafe(e->approver) + " shown to " + request.remote);
  reply.Send(std::move(res));
}

bool Routes::EnrollmentFor(const http::Request& request, std::string_view token, const json& body,
                           Enrollment& out, http::Reply& reply) {
  auto refuse = [&](int status, std::string_view reason, const std::string& what,
                    std::string_view message) {
    Log("enrollment refused from " + request.remote + ": " + what);
    Refuse(request, {}, reason, what);
    reply.Send(JsonError(status, message));
    return false;
  };
  if (!approvers_)
    return refuse(404, "enrollment", "no data directory", "This service keeps no approvers.");
  if (request.body.size() > options_.max_body)
    return refuse(400, "bad body", "request body too large", "request body too large");
  if (body.is_discarded())
    return refuse(400, "bad body", "malformed JSON",
                  "malformed JSON: the body must be one JSON object");
  if (!ValidCookieToken(request, kEnrollCookie, StringMember(body, "csrf"), EnrollCsrf(token)))
    return refuse(403, "csrf", "form token missing or wrong",
                  "This page's form token is missing or wrong. Open the enrollment link again.");
  Result<Enrollment> e = approvers_->FindEnrollment(token, table_.now().wall);
  if (!e)
    return refuse(404, "enrollment", e.error().message(),
                  "This enrollment link is not valid any more: it has expired or has been used. "
                  "Ask for a new invite.");
  out = std::move(e.value());
  return true;
}

void Routes::EnrollOptions(const http::Request& request, std::string_view token,
                           http::Reply& reply) {
  Enrollment e;
  if (!EnrollmentFor(request, token, JsonBody(request.body), e, reply)) return;
  const auto now = table_.now().steady;
  std::erase_if(enroll_challenges_, [now](const auto& kv) { return kv.second.expires <= now; });
  EnrollChallenge& c = enroll_challenges_[std::string(token)];
  c.challenge = NewPasskeyChallenge();
  c.expires = now + kEnrollChallengeLifetime;
  // The same user handle for every passkey of one approver, and no more than a hash of the name.
  unsigned char user[crypto_hash_sha256_BYTES];
  const std::string seed = "tamrix approver\n" + e.approver;
  crypto_hash_sha256(user, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  reply.Send(Json(
      200,
      json{{"challenge", Base64UrlEncode(c.challenge)},
           {"rp", {{"id", rp_id_}, {"name", "tamrix"}}},
           {"user",
            {{"id", Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(user), 16))},
             {"name", e.approver},
             {"displayName", e.approver}}}}));
}

void Routes::Enroll(const http::Request& request, std::string_view token, http::Reply& reply) {
  Enrollment e;
  if (!EnrollmentFor(request, token, JsonBody(request.body), e, reply)) return;
  auto refuse = [&](int status, std::string_view reason, const std::string& what,
                    const std::string& message) {
    Log("enrollment of approver " + LogSafe(e.approver) + " refused from " + request.remote + ": " +
        what);
    Refuse(request, {}, reason, what);
    reply.Send(JsonError(status, message));
  };
  // Spent at once, whatever follows: a registration counts once.
  std::string challenge;
  if (auto it = enroll_challenges_.find(std::string(token)); it != enroll_challenges_.end()) {
    if (it->second.expires > table_.now().steady) challenge = std::move(it->second.challenge);
    enroll_challenges_.erase(it);
  }
  if (challenge.empty())
    return refuse(403, "stale challenge", "no challenge issued, or it expired",
                  "This page is out of date. Press \"Create passkey\" again.");
  Result<RegistrationInput> input = ParseRegistration(request.body);
  if (!input)
    return refuse(400, "bad body", input.error().message(),
                  "The new passkey could not be read (" + input.error().message() + ").");
  Result<PasskeyCredential> credential =
      VerifyRegistration(*input, PasskeyExpectation{origin_, rp_id_, challenge});
  if (!credential)
    return refuse(403, "passkey did not verify", credential.error().message(),
                  "The new passkey did not check out: " + credential.error().message() +
                      ". Nothing was stored.");
  StoredCredential stored;
  stored.id = credential->id;
  stored.public_key = credential->public_key;
  stored.algorithm = credential->algorithm;
  stored.sign_count = credential->sign_count;
  stored.approver = e.approver;
  AuditEvent enrolled = Event(EventKind::kEnrolled, nullptr, request.remote,
                              json{{"passkey", Base64UrlEncode(stored.id)},
                                   {"algorithm", stored.algorithm},
                                   {"bundles", e.all_bundles ? json("*") : json(e.bundles)},
                                   {"user_agent", request.Header("User-Agent")}},
                              {}, e.approver);
  // Where the store keeps the audit too (as in the service), the event is written in the
  // enrollment's own transaction: a passkey is never stored unaudited.
  const bool store_audits = audit_ && audit_ == static_cast<AuditSink*>(approvers_);
  Result<Enrollment> done = approvers_->CompleteEnrollment(token, stored, table_.now().wall,
                                                           store_audits ? &enrolled : nullptr);
  if (!done && !approvers_->Writable()) {
    Log("enrollment of approver " + LogSafe(e.approver) + " from " + request.remote +
        " not stored: the data directory cannot be written (" + done.error().message() + ")");
    return reply.Send(JsonError(503,
                                "The service cannot write its data directory now, so it stores "
                                "no passkeys: nothing was stored. Try again in a minute; if this "
                                "goes on, tell the service's administrator."));
  }
  if (!done)
    return refuse(409, "enrollment", done.error().message(),
                  "The passkey could not be stored: " + done.error().message() + ".");

  std::string bundles;
  for (const std::string& b : e.bundles) bundles += (bundles.empty() ? "" : ", ") + b;
  Log("approver " + LogSafe(e.approver) + " enrolled a passkey from " + request.remote);
  if (audit_ && !store_audits) audit_->Record(std::move(enrolled));
  reply.Send(Json(
      200,
      json{{"ok", true},
           {"message", "Passkey created. " + Quoted(e.approver) + " can now approve requests for " +
                           (e.all_bundles ? std::string("every bundle") : bundles) +
                           " with it on this device."}}));
}

}  // namespace tamrix::service
