#include "service/web/routes.hpp"

#include <arpa/inet.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "internal/api/protocol.hpp"
#include "internal/crypto/base64url.hpp"
#include "internal/varset.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/net/address.hpp"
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

using protocol::kEnrollOptionsSuffix;
using protocol::kEnrollPath;
using protocol::kPasskeySuffix;
using protocol::kScriptPath;
constexpr std::string_view kCrossSiteMessage = "cross-site request refused";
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
constexpr std::string_view kUnavailableMessage =
    "The service cannot reach its database now: nothing was changed. Try again in a minute.";
// How long an enrollment page's challenge stays good (the prompt itself times out at 2 min).
constexpr std::chrono::minutes kEnrollChallengeLifetime{5};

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

// What a closed request's link says to its holder, and when; nobody else gets this far.
struct ClosedText {
  std::string title, message;
  Tone tone;
};
ClosedText ClosedLinkText(const ClosedLink& c) {
  const std::string at = WallClock(c.at);
  switch (c.state) {
    case ClosedLink::State::kApproved:
      return {"Approved",
              "This request was approved at " + at +
                  ". The variables are on their way to the terminal.",
              Tone::kSuccess};
    case ClosedLink::State::kDelivered:
      return {"Delivered",
              "This request was approved, and the terminal received its variables "
              "at " +
                  at + ". There is nothing more to do here.",
              Tone::kSuccess};
    case ClosedLink::State::kDenied:
      return {"Denied", "This request was denied at " + at + ". Nothing was sent.", Tone::kDenied};
    case ClosedLink::State::kAbandoned:
      return {"The terminal stopped waiting",
              "This request was closed at " + at +
                  ": its terminal had stopped waiting, so nothing was sent. Ask the person at "
                  "the terminal to start again.",
              Tone::kProblem};
    case ClosedLink::State::kExpired:
      break;
  }
  return {"Expired",
          "This request expired at " + at +
              " without a decision. Nothing was sent. Ask the person at the terminal "
              "to start again.",
          Tone::kProblem};
}

http::Response ClosedPage(const ClosedLink& c) {
  const ClosedText t = ClosedLinkText(c);
  return Html(200, RenderMessagePage(t.title, t.message, t.tone));
}

std::string TerminalGoneText(int64_t seconds) {
  return "The terminal stopped waiting " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") +
         " ago, so nothing was approved or sent. This request is closed now; ask the person at "
         "the terminal to start again.";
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
  Result<std::string> raw = crypto::Base64UrlDecode(StringMember(data, "challenge"));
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

// The table's bounds for these settings.
TableLimits LimitsOf(const Options& o) {
  return {std::chrono::seconds(o.expires), o.max_open, o.max_open_per_client,
          o.max_open_per_network, DeliveryGrace(o.interval)};
}

}  // namespace

std::optional<http::Response> ServerRefusalPage(int status, std::string_view reason,
                                                std::string_view accept) {
  if (!WantsHtml(accept)) return std::nullopt;
  return AsPage(JsonError(status, reason), false);
}

Routes::Routes(const std::vector<Bundle>& bundles, Options options, Clock clock, Timers timers,
               AuditSink* audit, ApproverStore* approvers, std::unique_ptr<RequestTable> table)
    // The caller keeps `bundles` alive; a reload hands the approvals sets they own.
    : Routes(
          std::shared_ptr<const std::vector<Bundle>>(&bundles, [](const std::vector<Bundle>*) {}),
          std::move(options), std::move(clock), std::move(timers), audit, approvers,
          std::move(table)) {}

Routes::Routes(std::shared_ptr<const std::vector<Bundle>> bundles, Options options, Clock clock,
               Timers timers, AuditSink* audit, ApproverStore* approvers,
               std::unique_ptr<RequestTable> table, RequestStore* requests)
    : options_(std::move(options)),
      hosts_{options_.host, options_.allowed_hosts, options_.public_url},
      approvals_(std::move(bundles),
                 ApprovalsOptions{LimitsOf(options_), options_.auto_approve,
                                  options_.require_passkeys, std::chrono::milliseconds(2000),
                                  options_.log, std::chrono::seconds(options_.interval)},
                 std::move(clock), std::move(timers), audit, approvers, std::move(table),
                 requests) {
  public_url_ = options_.public_url.empty() ? "http://localhost:" + std::to_string(options_.port)
                                            : options_.public_url;
  SiteOf(public_url_, origin_, rp_id_);
}

Routes::~Routes() = default;

void Routes::Reconfigure(const Options& options) {
  options_.interval = options.interval;
  options_.expires = options.expires;
  options_.max_hold = options.max_hold;
  options_.max_open = options.max_open;
  options_.max_open_per_client = options.max_open_per_client;
  options_.max_open_per_network = options.max_open_per_network;
  options_.allowed_hosts = options.allowed_hosts;
  options_.require_passkeys = options_.require_passkeys || options.require_passkeys;
  hosts_.allowed_hosts = options.allowed_hosts;
  approvals_.Reconfigure(LimitsOf(options_), options_.require_passkeys,
                         std::chrono::seconds(options_.interval));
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
  const bool store = approvals_.HasStore();
  if (PasskeysRequired()) {
    if (!approvals_.AnyApprover()) {
      Log(std::string("approvals need the passkey of an enrolled approver, and nobody is "
                      "enrolled: nothing can be approved until one is") +
          (store ? " (tamrix-service approver invite NAME --bundles A,B)" : "") +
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
        (store ? "; enroll one with: tamrix-service approver invite NAME --bundles A,B" : ""));
  }
}

std::string Routes::EnrollCsrf(std::string_view token) const {
  return approvals_.EnrollmentFormToken(token);
}

Caller Routes::CallerOf(const http::Request& request, std::string_view link,
                        std::string csrf) const {
  Caller c;
  c.from = request.remote;
  c.user_agent = request.Header("User-Agent");
  // Used only while the call is handled, when `request` still exists.
  c.form_token_ok = [&request, link = std::string(link),
                     csrf = std::move(csrf)](std::string_view expected) {
    return ValidFormToken(request, link, csrf, expected);
  };
  return c;
}

bool Routes::SecureCookies(const http::Request& request) const {
  return request.tls || options_.public_url.rfind("https://", 0) == 0;
}

void Routes::Refuse(const http::Request& request, std::string_view id, std::string_view reason,
                    std::string_view detail) {
  approvals_.Refuse(request.remote, id, reason, detail);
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
        [inner] { return inner.Open(); },
        [inner](std::function<void()> fn) mutable { inner.OnClosed(std::move(fn)); });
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
  approvals_.Sweep();

  const std::string_view path = CollapseLeadingSlashes(request.path);
  const bool get = request.method == "GET", post = request.method == "POST";
  std::string_view id;
  if (post && path == protocol::kRequestsPath) return Create(request, reply);
  if (get && MatchId(path, std::string(protocol::kRequestsPath) + "/", protocol::kWaitSuffix, id))
    return Wait(request, id, reply);
  if (get && MatchId(path, protocol::kApprovePath, "", id))
    return Loaded(request, id, reply, &Routes::Page, false);
  if (post && MatchId(path, protocol::kApprovePath, "", id))
    return Loaded(request, id, reply, &Routes::Decide, false);
  if (post && MatchId(path, protocol::kApprovePath, kPasskeySuffix, id))
    return Loaded(request, id, reply, &Routes::ApproveWithPasskey, true);
  if (get && MatchId(path, kEnrollPath, "", id)) return EnrollPage(request, id, reply);
  if (post && MatchId(path, kEnrollPath, kEnrollOptionsSuffix, id))
    return EnrollOptions(request, id, reply);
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

  OpenCall call;
  NewRequest& n = call.request;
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
  if (!optional_string(protocol::kFormat, call.sent_format))
    return bad(400, "format must be a string");
  n.format = EffectiveFormat(call.sent_format);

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

  n.bundles = approvals_.bundles();
  n.bundle = ResolveBundle(*n.bundles, bundle_key);
  if (!n.bundle) {
    Log("create refused from " + from + ": unknown bundle " + LogSafe(bundle_key));
    return bad(404, "unknown bundle \"" + bundle_key + "\"", "unknown bundle");
  }
  if (keys.empty()) {
    n.names = NameList::AllOf(n.bundle->names);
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
  call.user_agent = request.Header("User-Agent");
  call.request.user_agent = InertText(call.user_agent, kUserAgentBytes, nullptr);

  approvals_.Open(std::move(call),
                  [this, reply](OpenedRequest opened) mutable { Created(opened, reply); });
}

void Routes::Created(const OpenedRequest& opened, http::Reply& reply) {
  switch (opened.refusal) {
    case OpenRefusal::kNone:
      break;
    case OpenRefusal::kUnavailable:
      return reply.Send(JsonError(503, "the service cannot store requests now; try again later"));
    case OpenRefusal::kFull:
      return reply.Send(JsonError(503, "too many open requests; try again later"));
    case OpenRefusal::kClientFull:
      return reply.Send(
          JsonError(429, "too many open requests from this address; try again later"));
    case OpenRefusal::kNetworkFull:
      return reply.Send(
          JsonError(429, "too many open requests from this network; try again later"));
  }
  reply.Send(Json(201, json{{protocol::kId, opened.id},
                            {protocol::kVerificationUriComplete,
                             std::string(protocol::kApprovePath) + opened.link},
                            {protocol::kInterval, options_.interval},
                            {protocol::kExpiresIn, options_.expires}}));
}

void Routes::Wait(const http::Request& request, std::string_view id, http::Reply& reply) {
  const int64_t hold = HoldSeconds(request.query, options_.interval, options_.max_hold);
  const uint64_t held = approvals_.Wait(
      id, request.remote, std::chrono::seconds(hold), [reply](WaitAnswer& a) mutable {
        switch (a.state) {
          case WaitAnswer::State::kGone:
            return reply.Send(JsonError(404, protocol::kNotFoundMessage));
          case WaitAnswer::State::kPending:
            return reply.Send(Json(200, json{{protocol::kStatus, protocol::kPending}}));
          case WaitAnswer::State::kReady:
            return reply.Send(Json(200, json{{protocol::kStatus, protocol::kReady},
                                             {protocol::kCiphertextBase64, a.box}}));
          case WaitAnswer::State::kDenied:
            return reply.Send(JsonError(404, protocol::kDeniedMessage));
          case WaitAnswer::State::kCannotRecord:
            return reply.Send(JsonError(503, kCannotRecordMessage));
          case WaitAnswer::State::kSealFailed:
            return reply.Send(JsonError(500, "the variables could not be sealed"));
          case WaitAnswer::State::kUnavailable:
            return reply.Send(JsonError(503, kUnavailableMessage));
        }
      });
  // A terminal that hangs up while held (Ctrl-C) is gone now, not at the end of the hold. Two
  // words, no id: the notice is kept inside the connection, with no allocation of its own.
  if (held) reply.OnClosed([this, held] { approvals_.WaitClosed(held); });
}

void Routes::Loaded(const http::Request& request, std::string_view link, http::Reply& reply,
                    LinkRoute route, bool json) {
  // Answered later when the request is read first: the call is kept until then.
  auto kept = std::make_shared<http::Request>(request);
  approvals_.LoadByLink(
      link, [this, kept, link = std::string(link), reply, route, json](Lookup found) mutable {
        if (found == Lookup::kFound && route == &Routes::Decide && approvals_.FormMayLag(link)) {
          // A plain approval is never made on a snapshot that missed the first passkey,
          // enrolled through another instance a moment ago: one read of the mark says.
          return approvals_.CheckPasskeysMark([this, kept, link, reply](bool differs) mutable {
            if (!differs) return Decide(*kept, link, reply);
            approvals_.WithFreshApprovers(
                [this, kept, link, reply]() mutable { Decide(*kept, link, reply); });
          });
        }
        if (found == Lookup::kFound && ApproversMayLag(*kept, link, route)) {
          // Another instance may have enrolled who this call needs: read them, then answer.
          return approvals_.WithFreshApprovers(
              [this, kept, link, reply, route]() mutable { (this->*route)(*kept, link, reply); });
        }
        if (found != Lookup::kUnavailable) return (this->*route)(*kept, link, reply);
        if (json) return reply.Send(JsonError(503, kUnavailableMessage));
        reply.Send(Html(503, RenderMessagePage("The service cannot reach its database",
                                               kUnavailableMessage, Tone::kProblem)));
      });
}

bool Routes::ApproversMayLag(const http::Request& request, std::string_view link, LinkRoute route) {
  if (route == &Routes::Page) return approvals_.ApproversMayLag(link);
  if (route != &Routes::ApproveWithPasskey || request.body.size() > options_.max_body) return false;
  Result<AssertionInput> input = ParseAssertion(request.body);
  return input &&
         approvals_.PasskeyMayLag(link, ClientChallenge(input->client_data_json), input->id);
}

void Routes::Page(const http::Request& request, std::string_view link, http::Reply& reply) {
  RequestView r = approvals_.View(link, CallerOf(request, link, ""));
  switch (r.outcome) {
    case Outcome::kDone:
      break;
    case Outcome::kClosed:
      return reply.Send(ClosedPage(r.closed));
    case Outcome::kUnreadable:
      return reply.Send(ApproversUnreadablePage());
    default:
      return reply.Send(GonePage());
  }
  ApprovalView view;
  view.link = std::string(link);
  view.csrf = r.csrf;
  view.terminal_waiting = r.terminal.waiting;
  view.terminal_gone_for = r.terminal.gone_for;
  view.bundle_name = r.bundle_name;
  view.names = std::move(r.names);
  view.format = r.format;
  view.fingerprint = r.fingerprint;
  view.requested_by = r.requested_by;
  view.requested_from = r.requested_from;
  view.expires_at = WallClock(r.expires_wall);
  view.expires_in = r.expires_in;
  view.cannot_record = r.cannot_record;
  std::optional<PasskeyApprovalView> passkey;
  if (r.passkey) {
    passkey.emplace();
    passkey->rp_id = rp_id_;
    for (const std::string& c : r.passkey->credentials)
      passkey->credentials.push_back(crypto::Base64UrlEncode(c));
    passkey->nobody_enrolled = r.passkey->nobody_enrolled;
    passkey->nobody_allowed = r.passkey->nobody_allowed;
    passkey->challenge = crypto::Base64UrlEncode(r.passkey->challenge);
    if (HostIsIpAddress(request)) passkey->public_url = public_url_;
  }
  http::Response res = Html(200, RenderApprovalPage(view, passkey ? &*passkey : nullptr));
  // The form token also travels in a cookie that other sites cannot make the browser send.
  res.headers.emplace_back(
      "Set-Cookie", CsrfCookieName(link) + "=" + r.csrf +
                        "; Max-Age=" + std::to_string(std::max<int64_t>(r.expires_in, 1)) +
                        "; HttpOnly; SameSite=Strict" + (SecureCookies(request) ? "; Secure" : ""));
  reply.Send(std::move(res));
}

void Routes::Decide(const http::Request& request, std::string_view link, http::Reply& reply) {
  if (request.body.size() > options_.max_body) {
    Refuse(request, {}, "bad body", "request body too large");
    return reply.Send(JsonError(400, "request body too large"));
  }
  const std::string& body = request.body;
  const std::string decision = FormField(body, "decision").value_or("");
  const Approvals::Choice choice = decision == "approve" ? Approvals::Choice::kApprove
                                   : decision == "deny"  ? Approvals::Choice::kDeny
                                                         : Approvals::Choice::kOther;
  const std::string clear_cookie = CsrfCookieName(link) + "=; Max-Age=0; HttpOnly; SameSite=Strict";
  approvals_.Decide(
      link, choice, CallerOf(request, link, FormField(body, "csrf").value_or("")),
      [reply, choice, clear_cookie](Verdict v) mutable {
        switch (v.outcome) {
          case Outcome::kDone: {
            const bool approved = choice == Approvals::Choice::kApprove;
            http::Response res =
                approved ? Html(200, RenderMessagePage("Approved",
                                                       "The variables are on their way to "
                                                       "your terminal. You can close this "
                                                       "page.",
                                                       Tone::kSuccess))
                         : Html(200, RenderMessagePage("Denied",
                                                       "Nothing was sent. The terminal that asked "
                                                       "is told at once and stops waiting.",
                                                       Tone::kDenied));
            res.headers.emplace_back("Set-Cookie", clear_cookie);
            return reply.Send(std::move(res));
          }
          case Outcome::kBadFormToken:
            return reply.Send(Html(403, RenderMessagePage("This form could not be accepted",
                                                          "It did not come from this request's "
                                                          "approval page. Open the approval "
                                                          "link again and use its buttons.",
                                                          Tone::kProblem)));
          case Outcome::kApprovedAlready:
          case Outcome::kDeniedAlready:
            return reply.Send(Html(
                409, RenderMessagePage("Already decided", "This request has been decided already.",
                                       Tone::kProblem)));
          case Outcome::kBeingDecided:
            return reply.Send(Html(409, RenderMessagePage("Being decided",
                                                          "An approval of this request is being "
                                                          "recorded. Open the link again in a "
                                                          "moment.",
                                                          Tone::kProblem)));
          case Outcome::kPasskeyRequired:
            return reply.Send(JsonError(403,
                                        "approving needs the passkey of an enrolled approver: use "
                                        "\"Approve with passkey\" on the approval page, or ask the "
                                        "service's administrator to invite an approver"));
          case Outcome::kCannotRecord:
            return reply.Send(CannotRecordPage());
          case Outcome::kClosed:
            return reply.Send(ClosedPage(v.closed));
          case Outcome::kTerminalGone:
            return reply.Send(Html(
                409, RenderMessagePage("The terminal stopped waiting",
                                       TerminalGoneText(v.terminal_gone_for), Tone::kProblem)));
          case Outcome::kSealFailed:
            return reply.Send(Html(500, RenderMessagePage("Something went wrong",
                                                          "The variables could not be sealed. "
                                                          "Nothing was sent.",
                                                          Tone::kProblem)));
          case Outcome::kUnknownChoice:
            return reply.Send(
                Html(400, RenderMessagePage("Unknown choice", "Use the Approve or Deny button.",
                                            Tone::kProblem)));
          default:  // an unknown link, expired while recorded
            return reply.Send(GonePage());
        }
      });
}

void Routes::ApproveWithPasskey(const http::Request& request, std::string_view link,
                                http::Reply& reply) {
  constexpr std::string_view kGone = kGoneMessage;
  // An unknown or closed link is answered as such whatever the body (by the check below).
  const bool open = approvals_.FindByLink(link) != nullptr;
  if (open && request.body.size() > options_.max_body) {
    Refuse(request, {}, "bad body", "request body too large");
    return reply.Send(JsonError(400, "request body too large"));
  }
  const json body = JsonBody(request.body);
  if (open && body.is_discarded()) {
    Refuse(request, {}, "bad body", "malformed JSON");
    return reply.Send(JsonError(400, "malformed JSON: the body must be one JSON object"));
  }
  const Caller caller = CallerOf(request, link, StringMember(body, "csrf"));
  const Verdict admitted = approvals_.CheckPasskeyCaller(link, caller);
  switch (admitted.outcome) {
    case Outcome::kDone:
      break;
    case Outcome::kClosed: {
      const ClosedText t = ClosedLinkText(admitted.closed);
      return reply.Send(JsonError(409, t.title + ". " + t.message));
    }
    case Outcome::kTerminalGone:
      return reply.Send(JsonError(409, TerminalGoneText(admitted.terminal_gone_for)));
    case Outcome::kBadFormToken:
      return reply.Send(JsonError(403,
                                  "This page's form token is missing or wrong. Open the approval "
                                  "link again."));
    case Outcome::kApprovedAlready:
    case Outcome::kDeniedAlready:
      return reply.Send(JsonError(409, "This request has been decided already."));
    case Outcome::kBeingDecided:
      return reply.Send(JsonError(409, "An approval of this request is being recorded."));
    default:
      return reply.Send(JsonError(404, kGone));
  }

  // From here on a refusal leaves the request open and hands the page a fresh challenge.
  auto refused = [](int status, const std::string& message, const Verdict& v) {
    return Json(status, json{{protocol::kError, message},
                             {"challenge", crypto::Base64UrlEncode(v.challenge)}});
  };
  Result<AssertionInput> input = ParseAssertion(request.body);
  if (!input) {
    const Verdict v = approvals_.RefusePasskey(link, request.remote, "bad body",
                                               json{{"what", input.error().message()}});
    return reply.Send(refused(
        400, "The passkey's answer could not be read (" + input.error().message() + ").", v));
  }
  Approvals::CredentialCheck check = approvals_.PasskeyCredential(
      link, request.remote, ClientChallenge(input->client_data_json), input->id);
  const Verdict& v = check.verdict;
  switch (v.outcome) {
    case Outcome::kDone:
      break;
    case Outcome::kStaleChallenge:
      return reply.Send(refused(403,
                                "This page is out of date, or its passkey answer was used "
                                "already. Nothing was approved. Press \"Approve with passkey\" "
                                "again.",
                                v));
    case Outcome::kUnknownCredential:
      return reply.Send(refused(
          403,
          approvals_.HasStore()
              ? "This passkey is not enrolled with this service: use the one made with your "
                "invite link, or ask for an invite. Nothing was approved."
              : "This passkey is not enrolled with this service. Nothing was approved.",
          v));
    case Outcome::kNotAllowed:
      return reply.Send(refused(403,
                                "The approver " + Quoted(v.approver) +
                                    " may not approve the bundle " + Quoted(v.bundle) +
                                    ". Nothing was approved.",
                                v));
    case Outcome::kUnreadable:
      return reply.Send(refused(
          500, "The service could not read its approvers. Nothing was approved; try again later.",
          v));
    default:
      return reply.Send(JsonError(404, kGone));
  }
  const StoredCredential& credential = check.credential;
  Result<uint32_t> count = VerifyAssertion(
      *input,
      PasskeyCredential{credential.id, credential.public_key, credential.algorithm,
                        credential.sign_count},
      PasskeyExpectation{origin_, rp_id_, ClientChallenge(input->client_data_json)});
  if (!count) {
    const Verdict no = approvals_.RefusePasskey(
        link, request.remote, "passkey did not verify",
        json{{"approver", credential.approver}, {"what", count.error().message()}});
    return reply.Send(refused(403,
                              "The passkey's answer did not check out: " + count.error().message() +
                                  ". Nothing was approved.",
                              no));
  }
  approvals_.ApproveWithPasskey(
      link, caller, std::move(check.credential), *count,
      [reply, cookie = CsrfCookieName(link), refused](Verdict done) mutable {
        switch (done.outcome) {
          case Outcome::kDone: {
            http::Response res =
                Json(200, json{{"ok", true},
                               {"title", "Approved"},
                               {"message",
                                "The variables are on their way to the terminal, sealed to its "
                                "key. You can close this page."}});
            res.headers.emplace_back("Set-Cookie",
                                     cookie + "=; Max-Age=0; HttpOnly; SameSite=Strict");
            return reply.Send(std::move(res));
          }
          case Outcome::kCannotRecord: {
            json answer{{protocol::kError, kCannotRecordMessage}};
            if (!done.challenge.empty())
              answer["challenge"] = crypto::Base64UrlEncode(done.challenge);
            return reply.Send(Json(503, answer));
          }
          case Outcome::kSignCount:
            return reply.Send(refused(
                403, "The passkey was refused: " + done.what + ". Nothing was approved.", done));
          case Outcome::kSealFailed:
            return reply.Send(
                JsonError(500, "The variables could not be sealed. Nothing was sent."));
          default:  // expired while its approval was recorded
            return reply.Send(JsonError(404, kGoneMessage));
        }
      });
}

void Routes::EnrollPage(const http::Request& request, std::string_view token, http::Reply& reply) {
  auto gone = [] {
    return Html(404, RenderMessagePage("This enrollment link is not valid",
                                       "It has expired, has been used already, or was never "
                                       "issued. Ask whoever invited you for a new link.",
                                       Tone::kProblem));
  };
  if (!approvals_.HasStore()) return reply.Send(gone());
  // The call is answered later, from the store's answer: keep what the page needs of it.
  approvals_.FindEnrollment(
      std::string(token), [this, reply, gone, token = std::string(token), from = request.remote,
                           by_address = HostIsIpAddress(request),
                           secure = SecureCookies(request)](Result<Enrollment> e) mutable {
        if (!e) {
          Log("enrollment page refused to " + from + ": " + e.error().message());
          approvals_.Refuse(from, {}, "enrollment", e.error().message());
          return reply.Send(gone());
        }
        const std::string csrf = EnrollCsrf(token);
        EnrollView view;
        view.token = token;
        view.csrf = csrf;
        view.approver = e->approver;
        view.bundles = e->bundles;
        view.all_bundles = e->all_bundles;
        view.rp_id = rp_id_;
        view.expires_at = ReadableTime(e->expires);
        if (by_address) view.public_url = public_url_;
        http::Response res = Html(200, RenderEnrollPage(view));
        // The token is a store-issued base64url string here (the store knew it).
        res.headers.emplace_back(
            "Set-Cookie",
            std::string(kEnrollCookie) + "=" + csrf + "; Path=" + std::string(kEnrollPath) + token +
                "; Max-Age=" + std::to_string(std::chrono::seconds(kEnrollmentLifetime).count()) +
                "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : ""));
        Log("enrollment page for approver " + LogSafe(e->approver) + " shown to " + from);
        reply.Send(std::move(res));
      });
}

void Routes::EnrollmentFor(const http::Request& request, std::string_view token, const json& body,
                           http::Reply& reply, std::function<void(Enrollment)> then) {
  auto refuse = [this, reply, from = request.remote](std::string_view reason,
                                                     const std::string& what, int status,
                                                     std::string_view message) mutable {
    Log("enrollment refused from " + from + ": " + what);
    approvals_.Refuse(from, {}, reason, what);
    reply.Send(JsonError(status, message));
  };
  if (!approvals_.HasStore())
    return refuse("enrollment", "no data directory", 404, "This service keeps no approvers.");
  if (request.body.size() > options_.max_body)
    return refuse("bad body", "request body too large", 400, "request body too large");
  if (body.is_discarded())
    return refuse("bad body", "malformed JSON", 400,
                  "malformed JSON: the body must be one JSON object");
  if (!ValidCookieToken(request, kEnrollCookie, StringMember(body, "csrf"), EnrollCsrf(token)))
    return refuse("csrf", "form token missing or wrong", 403,
                  "This page's form token is missing or wrong. Open the enrollment link again.");
  approvals_.FindEnrollment(
      std::string(token), [refuse, then = std::move(then)](Result<Enrollment> e) mutable {
        if (!e)
          return refuse("enrollment", e.error().message(), 404,
                        "This enrollment link is not valid any more: it has expired or has been "
                        "used. Ask for a new invite.");
        then(std::move(e.value()));
      });
}

void Routes::EnrollOptions(const http::Request& request, std::string_view token,
                           http::Reply& reply) {
  EnrollmentFor(request, token, JsonBody(request.body), reply,
                [this, reply, token = std::string(token)](Enrollment e) mutable {
                  const std::string challenge =
                      approvals_.NewEnrollmentChallenge(token, kEnrollChallengeLifetime);
                  // The same user handle for every passkey of one approver, and no more than a
                  // hash of the name.
                  unsigned char user[crypto_hash_sha256_BYTES];
                  const std::string seed = "tamrix approver\n" + e.approver;
                  crypto_hash_sha256(user, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size());
                  reply.Send(Json(200, json{{"challenge", crypto::Base64UrlEncode(challenge)},
                                            {"rp", {{"id", rp_id_}, {"name", "tamrix"}}},
                                            {"user",
                                             {{"id", crypto::Base64UrlEncode(std::string_view(
                                                         reinterpret_cast<const char*>(user), 16))},
                                              {"name", e.approver},
                                              {"displayName", e.approver}}}}));
                });
}

void Routes::Enroll(const http::Request& request, std::string_view token, http::Reply& reply) {
  // The body is checked once the enrollment is known: keep what the check needs of the call.
  EnrollmentFor(
      request, token, JsonBody(request.body), reply,
      [this, reply, token = std::string(token), from = request.remote, body = request.body,
       user_agent = std::string(request.Header("User-Agent"))](Enrollment e) mutable {
        auto refuse = [&](int status, std::string_view reason, const std::string& what,
                          const std::string& message) {
          Log("enrollment of approver " + LogSafe(e.approver) + " refused from " + from + ": " +
              what);
          approvals_.Refuse(from, {}, reason, what);
          reply.Send(JsonError(status, message));
        };
        // Spent at once, whatever follows: a registration counts once.
        Result<std::string> client_data =
            crypto::Base64UrlDecode(StringMember(JsonBody(body), "clientDataJSON"));
        const std::string challenge = client_data ? ClientChallenge(*client_data) : "";
        if (!approvals_.SpendEnrollmentChallenge(token, challenge))
          return refuse(403, "stale challenge", "no challenge issued, or it expired",
                        "This page is out of date. Press \"Create passkey\" again.");
        Result<RegistrationInput> input = ParseRegistration(body);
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
        AuditEvent enrolled =
            approvals_.Event(EventKind::kEnrolled, {}, from,
                             json{{"passkey", crypto::Base64UrlEncode(stored.id)},
                                  {"algorithm", stored.algorithm},
                                  {"bundles", e.all_bundles ? json("*") : json(e.bundles)},
                                  {"user_agent", user_agent}},
                             e.approver);
        approvals_.CompleteEnrollment(
            token, std::move(stored), std::move(enrolled),
            [this, reply, from, e](Result<Enrollment> done, bool writable) mutable {
              if (!done && !writable) {
                Log("enrollment of approver " + LogSafe(e.approver) + " from " + from +
                    " not stored: the data directory cannot be written (" + done.error().message() +
                    ")");
                return reply.Send(JsonError(503,
                                            "The service cannot write its data directory now, so "
                                            "it stores no passkeys: nothing was stored. Try again "
                                            "in a minute; if this goes on, tell the service's "
                                            "administrator."));
              }
              if (!done) {
                Log("enrollment of approver " + LogSafe(e.approver) + " refused from " + from +
                    ": " + done.error().message());
                approvals_.Refuse(from, {}, "enrollment", done.error().message());
                return reply.Send(JsonError(
                    409, "The passkey could not be stored: " + done.error().message() + "."));
              }
              std::string bundles;
              for (const std::string& b : e.bundles) bundles += (bundles.empty() ? "" : ", ") + b;
              Log("approver " + LogSafe(e.approver) + " enrolled a passkey from " + from);
              reply.Send(Json(200, json{{"ok", true},
                                        {"message", "Passkey created. " + Quoted(e.approver) +
                                                        " can now approve requests for " +
                                                        (e.all_bundles ? std::string("every bundle")
                                                                       : bundles) +
                                                        " with it on this device."}}));
            });
      });
}

}  // namespace tamrix::service
