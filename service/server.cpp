#include "service/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/stream.hpp"
#include "service/page.hpp"

namespace tamrix::service {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr size_t kTokenBytes = 16;  // ids, secrets and form tokens: 128 random bits each
constexpr std::string_view kNotFound = "request expired or not found";

std::string RandomHex(size_t bytes) {
  std::array<unsigned char, 32> buf{};
  randombytes_buf(buf.data(), bytes);
  std::string hex(2 * bytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), buf.data(), bytes);
  hex.pop_back();
  return hex;
}

bool SameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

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

// JSON string escaping for the sealed plaintext. Bytes that are not UTF-8 pass unchanged; the
// client replaces them.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[7];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string WallClock(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S UTC", &tm);
  return buf;
}

std::string CookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name)
      return std::string(part.substr(eq + 1));
  }
  return "";
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // Bundle names come from file names, which need not be UTF-8.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view message) {
  SendJson(res, status, json{{"error", message}});
}

void SendHtml(httplib::Response& res, int status, std::string html) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // The URL carries the request's secret: keep it out of Referer headers and frames.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

void SendGonePage(httplib::Response& res) {
  SendHtml(res, 404,
           RenderMessagePage("This approval link is not valid",
                             "It has expired, has already been used, or was never issued. "
                             "Run tamrix get again for a new link.",
                             Tone::kProblem));
}

bool DecodePublicKey(const json& value, std::array<unsigned char, 32>& key) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 44) return false;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == key.size() && end == text.data() + text.size();
}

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
    return close == std::string_view::npos ? std::string(authority)
                                           : std::string(authority.substr(0, close + 1));
  }
  const size_t colon = authority.find(':');
  return Lower(authority.substr(0, colon));
}

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), addr) == 1;
}

// A call must name the service by an address, by localhost, or by a name it was told of.
bool AllowedHost(std::string_view header, const Options& options) {
  if (header.empty()) return true;  // not from a browser, which always names the host
  const std::string host = HostName(header);
  if (IsIpLiteral(host) || host == "localhost") return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  if (host == Lower(options.host)) return true;
  for (const std::string& name : options.allowed_hosts)
    if (host == Lower(name)) return true;
  return false;
}

// A browser names the page a POST comes from; one from another site is refused. "null" is
// what a page with no-referrer sends, and API clients send none.
bool SameOrigin(std::string_view origin, std::string_view host_header) {
  if (origin.empty() || origin == "null") return true;
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  return Lower(origin.substr(scheme_end + 3)) == Lower(host_header);
}

enum class State { kPending, kApproved, kDenied };

struct OpenRequest {
  std::string id;
  std::string secret;
  std::string csrf;
  std::array<unsigned char, 32> public_key{};
  const Bundle* bundle = nullptr;
  std::vector<std::string> names;
  std::string format;
  std::string remote;
  Clock::time_point expires;
  std::chrono::system_clock::time_point expires_wall;
  State state = State::kPending;
  std::string ciphertext_base64;
  bool gone = false;  // taken out of the table: expired, delivered or denial reported
};

}  // namespace

std::string KeyFingerprint(const unsigned char* public_key, size_t size) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, public_key, size);
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, hash, 8);
  std::string out;
  for (size_t i = 0; i < 16; i += 4) {
    if (i) out += ' ';
    out.append(hex + i, 4);
  }
  return out;
}

struct Server::Impl {
  Impl(std::vector<Bundle> b, Options o) : bundles(std::move(b)), options(std::move(o)) {
    if (!options.log) {
      options.log = [](std::string_view line) {
        static std::mutex log_mutex;
        std::lock_guard<std::mutex> lock(log_mutex);
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        FdStream(2).Write("tamrix-service: " + std::string(stamp) + " " + std::string(line) + "\n");
      };
    }
    max_held = options.threads > 16 ? options.threads - 16 : 1;
  }

  void Log(const std::string& line) { options.log(line); }

  // All below with `mutex` held.
  bool Expired(const OpenRequest& r, Clock::time_point now) const { return now >= r.expires; }

  void Retire(const std::shared_ptr<OpenRequest>& r) {
    r->gone = true;
    WipeString(r->ciphertext_base64);
    table.erase(r->id);
    changed.notify_all();
  }

  void Sweep(Clock::time_point now) {
    std::vector<std::shared_ptr<OpenRequest>> expired;
    for (auto& [id, r] : table)
      if (Expired(*r, now)) expired.push_back(r);
    for (auto& r : expired) {
      Log("request " + r->id + " expired");
      Retire(r);
    }
  }

  // Seals the chosen variables to the request's key.
  bool Approve(OpenRequest& r) {
    std::string plaintext;
    size_t estimate = 2;
    for (const auto& name : r.names)
      estimate += 6 * (name.size() + r.bundle->values.at(name).size()) + 8;
    plaintext.reserve(estimate);  // one buffer, wiped below
    plaintext += '{';
    for (size_t i = 0; i < r.names.size(); ++i) {
      if (i) plaintext += ',';
      AppendJsonString(plaintext, r.names[i]);
      plaintext += ':';
      AppendJsonString(plaintext, r.bundle->values.at(r.names[i]));
    }
    plaintext += '}';
    std::vector<unsigned char> sealed(plaintext.size() + crypto_box_SEALBYTES);
    int rc =
        crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), r.public_key.data());
    WipeString(plaintext);
    if (rc != 0) return false;
    std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();  // the terminating NUL
    r.ciphertext_base64 = std::move(b64);
    r.state = State::kApproved;
    changed.notify_all();
    return true;
  }

  void HandleCreate(const httplib::Request& req, httplib::Response& res);
  void HandleWait(const httplib::Request& req, httplib::Response& res);
  void HandlePage(const httplib::Request& req, httplib::Response& res);
  void HandleDecision(const httplib::Request& req, httplib::Response& res);
  void SweepLoop();

  std::vector<Bundle> bundles;
  Options options;
  size_t max_held = 1;
  httplib::Server http;

  std::mutex mutex;
  std::condition_variable changed;  // a request changed state, or the service stops
  std::unordered_map<std::string, std::shared_ptr<OpenRequest>> table;
  size_t held = 0;
  bool stopping = false;
  bool run_done = false;
  std::thread sweeper;
};

void Server::Impl::HandleCreate(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > options.max_body) return SendError(res, 400, "request body too large");
  // The JSON parser would stop quietly at a NUL byte.
  json body = req.body.find('\0') == std::string::npos ? json::parse(req.body, nullptr, false)
                                                       : json(json::value_t::discarded);
  if (body.is_discarded() || !body.is_object()) {
    Log("create refused from " + req.remote_addr + ": malformed JSON");
    return SendError(res, 400, "malformed JSON: the body must be one JSON object");
  }

  auto r = std::make_shared<OpenRequest>();
  if (!body.contains("client_pubkey") || !DecodePublicKey(body["client_pubkey"], r->public_key)) {
    Log("create refused from " + req.remote_addr + ": bad client_pubkey");
    return SendError(res, 400,
                     "client_pubkey must be a 32-byte X25519 public key in standard base64");
  }
  // A key that cannot be sealed to (a low-order point) is refused now rather than at approval.
  std::array<unsigned char, crypto_box_SEALBYTES> probe{};
  if (crypto_box_seal(probe.data(), probe.data(), 0, r->public_key.data()) != 0) {
    Log("create refused from " + req.remote_addr + ": unusable client_pubkey");
    return SendError(res, 400, "client_pubkey is not a usable X25519 public key");
  }

  auto optional_string = [&](const char* key, std::string& out) {
    if (!body.contains(key) || body[key].is_null()) return true;
    if (!body[key].is_string()) return false;
    out = body[key].get<std::string>();
    return true;
  };
  std::string bundle_key;
  if (!optional_string("bundle_id", bundle_key))
    return SendError(res, 400, "bundle_id must be a string");
  if (!optional_string("format", r->format)) return SendError(res, 400, "format must be a string");

  std::vector<std::string> keys;
  if (body.contains("template_keys") && !body["template_keys"].is_null()) {
    const json& list = body["template_keys"];
    if (!list.is_array()) return SendError(res, 400, "template_keys must be an array of strings");
    for (const auto& k : list) {
      if (!k.is_string()) return SendError(res, 400, "template_keys must be an array of strings");
      keys.push_back(k.get<std::string>());
    }
  }

  r->bundle = ResolveBundle(bundles, bundle_key);
  if (!r->bundle) {
    Log("create refused from " + req.remote_addr + ": unknown bundle " + LogSafe(bundle_key));
    return SendError(res, 404, "unknown bundle \"" + bundle_key + "\"");
  }
  if (keys.empty()) {
    r->names = r->bundle->names;
  } else {
    std::unordered_set<std::string> seen;
    json unknown = json::array();
    for (auto& k : keys) {
      if (!seen.insert(k).second) continue;
      if (r->bundle->values.count(k))
        r->names.push_back(k);
      else
        unknown.push_back(k);
    }
    if (!unknown.empty()) {
      Log("create refused from " + req.remote_addr + ": " + std::to_string(unknown.size()) +
          " unknown template key(s) for bundle " + LogSafe(r->bundle->name));
      std::string list;
      for (const auto& k : unknown)
        list += (list.empty() ? "\"" : ", \"") + k.get<std::string>() + "\"";
      return SendJson(
          res, 400,
          json{{"error", "unknown template keys for bundle \"" + r->bundle->name + "\": " + list},
               {"unknown_keys", unknown}});
    }
  }
  r->remote = req.remote_addr;

  std::lock_guard<std::mutex> lock(mutex);
  Clock::time_point now = Clock::now();
  Sweep(now);
  if (table.size() >= options.max_open) {
    Log("create refused from " + req.remote_addr + ": too many open requests");
    return SendError(res, 503, "too many open requests; try again later");
  }
  do r->id = RandomHex(kTokenBytes);
  while (table.count(r->id));
  r->secret = RandomHex(kTokenBytes);
  r->csrf = RandomHex(kTokenBytes);
  r->expires = now + std::chrono::seconds(options.expires);
  r->expires_wall = std::chrono::system_clock::now() + std::chrono::seconds(options.expires);
  table[r->id] = r;
  Log("request " + r->id + " opened from " + r->remote + ": bundle " + LogSafe(r->bundle->name) +
      ", " + std::to_string(r->names.size()) + " variable(s), format " + LogSafe(r->format));
  SendJson(res, 201,
           json{{"id", r->id},
                {"verification_uri_complete", "/approve/" + r->id + "?secret=" + r->secret},
                {"interval", options.interval},
                {"expires_in", options.expires}});
}

void Server::Impl::HandleWait(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  int64_t hold = options.interval;
  if (req.has_param("interval")) {
    const std::string text = req.get_param_value("interval");
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0) hold = v;
  }
  hold = std::clamp<int64_t>(hold, 0, options.max_hold);

  std::unique_lock<std::mutex> lock(mutex);
  auto it = table.find(id);
  if (it == table.end()) return SendError(res, 404, kNotFound);
  std::shared_ptr<OpenRequest> r = it->second;
  Clock::time_point now = Clock::now();
  if (Expired(*r, now)) {
    Log("request " + r->id + " expired");
    Retire(r);
    return SendError(res, 404, kNotFound);
  }
  if (options.auto_approve && r->state == State::kPending) {
    if (Approve(*r)) Log("request " + r->id + " approved automatically (--auto-approve)");
  }

  // Long-poll: hold the call until the request changes, it expires, or the hold is over.
  if (r->state == State::kPending && hold > 0 && held < max_held) {
    Clock::time_point deadline = std::min(now + std::chrono::seconds(hold), r->expires);
    ++held;
    changed.wait_until(lock, deadline,
                       [&] { return r->state != State::kPending || r->gone || stopping; });
    --held;
    if (!r->gone && Expired(*r, Clock::now())) {
      Log("request " + r->id + " expired");
      Retire(r);
    }
  }
  if (r->gone) return SendError(res, 404, kNotFound);

  switch (r->state) {
    case State::kPending:
      return SendJson(res, 200, json{{"status", "pending"}});
    case State::kApproved: {
      json body{{"status", "ready"}, {"ciphertext_base64", r->ciphertext_base64}};
      Log("request " + r->id + " delivered");
      Retire(r);  // delivered once: every later call gets 404
      return SendJson(res, 200, body);
    }
    case State::kDenied:
      // The denial is reported once; the next call gets 404 and the client stops waiting.
      Log("request " + r->id + ": denial reported to the client");
      Retire(r);
      return SendJson(res, 200, json{{"status", "denied"}, {"error", "the request was denied"}});
  }
}

void Server::Impl::HandlePage(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const std::string secret = req.get_param_value("secret");
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(id);
  if (it == table.end() || Expired(*it->second, Clock::now())) return SendGonePage(res);
  OpenRequest& r = *it->second;
  if (!SameSecret(secret, r.secret)) {
    Log("request " + r.id + ": approval page asked for with a wrong secret from " +
        req.remote_addr);
    return SendGonePage(res);
  }
  if (r.state != State::kPending) {
    bool approved = r.state == State::kApproved;
    return SendHtml(res, 200,
                    RenderMessagePage(approved ? "Already approved" : "Already denied",
                                      approved ? "This request has been approved already."
                                               : "This request has been denied already.",
                                      approved ? Tone::kSuccess : Tone::kDenied));
  }

  auto left = std::chrono::duration_cast<std::chrono::seconds>(r.expires - Clock::now()).count();
  ApprovalView view;
  view.request_id = r.id;
  view.secret = r.secret;
  view.csrf = r.csrf;
  view.bundle_name = r.bundle->name;
  view.bundle_id = r.bundle->id;
  view.names = r.names;
  view.format = r.format;
  view.fingerprint = KeyFingerprint(r.public_key.data(), r.public_key.size());
  view.requested_from = r.remote;
  view.expires_at = WallClock(r.expires_wall);
  view.expires_in = left;
  // The form token also travels in a cookie that other sites cannot make the browser send.
  res.set_header("Set-Cookie", "tamrix_csrf_" + r.id + "=" + r.csrf +
                                   "; Max-Age=" + std::to_string(std::max<int64_t>(left, 1)) +
                                   "; HttpOnly; SameSite=Strict");
  Log("request " + r.id + ": approval page shown to " + req.remote_addr);
  SendHtml(res, 200, RenderApprovalPage(view));
}

void Server::Impl::HandleDecision(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(id);
  if (it == table.end() || Expired(*it->second, Clock::now())) return SendGonePage(res);
  std::shared_ptr<OpenRequest> r = it->second;
  if (!SameSecret(req.get_param_value("secret"), r->secret)) {
    Log("request " + r->id + ": decision refused (wrong secret) from " + req.remote_addr);
    return SendGonePage(res);
  }
  if (!SameSecret(req.get_param_value("csrf"), r->csrf) ||
      !SameSecret(CookieValue(req, "tamrix_csrf_" + r->id), r->csrf)) {
    Log("request " + r->id + ": decision refused (form token missing or wrong) from " +
        req.remote_addr);
    return SendHtml(res, 403,
                    RenderMessagePage("This form could not be accepted",
                                      "It did not come from this request's approval page. Open "
                                      "the approval link again and use its buttons.",
                                      Tone::kProblem));
  }
  if (r->state != State::kPending) {
    return SendHtml(res, 409,
                    RenderMessagePage("Already decided", "This request has been decided already.",
                                      Tone::kProblem));
  }
  const std::string decision = req.get_param_value("decision");
  res.set_header("Set-Cookie", "tamrix_csrf_" + r->id + "=; Max-Age=0; HttpOnly; SameSite=Strict");
  if (decision == "approve") {
    if (!Approve(*r)) {
      Log("request " + r->id + ": sealing failed");
      return SendHtml(res, 500,
                      RenderMessagePage("Something went wrong",
                                        "The variables could not be sealed. Nothing was sent.",
                                        Tone::kProblem));
    }
    Log("request " + r->id + " approved from " + req.remote_addr);
    return SendHtml(res, 200,
                    RenderMessagePage("Approved",
                                      "The variables are on their way to your terminal. You can "
                                      "close this page.",
                                      Tone::kSuccess));
  }
  if (decision == "deny") {
    r->state = State::kDenied;
    changed.notify_all();
    Log("request " + r->id + " denied from " + req.remote_addr);
    return SendHtml(res, 200,
                    RenderMessagePage("Denied", "Nothing was sent. The terminal will stop waiting.",
                                      Tone::kDenied));
  }
  SendHtml(res, 400,
           RenderMessagePage("Unknown choice", "Use the Approve or Deny button.", Tone::kProblem));
}

void Server::Impl::SweepLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    changed.wait_for(lock, std::chrono::seconds(1));
    Sweep(Clock::now());
  }
  // A stop that came before the listener was running did nothing: repeat it until Run ends.
  while (!run_done) {
    lock.unlock();
    http.stop();
    lock.lock();
    changed.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Server::Server(std::vector<Bundle> bundles, Options options)
    : impl_(std::make_unique<Impl>(std::move(bundles), std::move(options))) {
  Impl* impl = impl_.get();
  httplib::Server& http = impl->http;
  http.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which lets a second service bind the same port
  // and take half of the calls: a request opened at one would be unknown at the other.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_payload_max_length(impl->options.max_body);
  size_t threads = impl->options.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

  http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!AllowedHost(host, impl->options)) {
      impl->Log("call refused from " + req.remote_addr + ": Host " + LogSafe(host) +
                " is not this service");
      SendError(res, 403, "host not allowed; start the service with --allow-host NAME");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !SameOrigin(req.get_header_value("Origin"), host)) {
      impl->Log("call refused from " + req.remote_addr + ": posted from another site");
      SendError(res, 403, "cross-site request refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.Post("/api/v1/requests", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->HandleCreate(req, res);
  });
  http.Get(
      R"(/api/v1/requests/([^/]+)/wait)",
      [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleWait(req, res); });
  http.Get(R"(/approve/([^/]+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->HandlePage(req, res);
  });
  http.Post(R"(/approve/([^/]+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->HandleDecision(req, res);
  });
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    SendHtml(res, 200,
             RenderMessagePage("tamrix approval service",
                               "This service is running. Approval links come from tamrix get.",
                               Tone::kSuccess));
  });

  // Every error answer has a JSON body; an oversized body is a plain bad request.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413) {
      SendError(res, 400, "request body too large");
    } else if (res.status == 404) {
      SendError(res, 404, "not found");
    } else {
      SendError(res, res.status, "HTTP error " + std::to_string(res.status));
    }
  });
  http.set_exception_handler(
      [impl](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        impl->Log("internal error while answering a call");
        SendError(res, 500, "internal error");
      });
}

Server::~Server() {
  Stop();
  if (impl_->sweeper.joinable()) impl_->sweeper.join();
}

Result<int> Server::Bind() {
  Impl& impl = *impl_;
  int port = impl.options.port;
  if (port == 0) {
    port = impl.http.bind_to_any_port(impl.options.host);
    if (port < 0) return Error("cannot listen on " + impl.options.host + ":0");
  } else if (!impl.http.bind_to_port(impl.options.host, port)) {
    return Error("cannot listen on " + impl.options.host + ":" + std::to_string(port));
  }
  return port;
}

void Server::Run() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->sweeper = std::thread([impl = impl_.get()] { impl->SweepLoop(); });
  }
  impl_->http.listen_after_bind();
  Stop();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->run_done = true;
    impl_->changed.notify_all();
  }
  impl_->sweeper.join();
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->http.stop();
}

}  // namespace tamrix::service
