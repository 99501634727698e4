// The service's routes on any sequence of HTTP requests, in-process, with a fake clock: first a
// real create opens a request (and, in the passkey mode, a real store holds enrolled approvers
// and an invitation), then the input's requests run, with placeholders standing for the live
// ids, secrets, form tokens, challenges and signed ceremonies, so that every route is reached
// past its checks.
//
// Input: byte 0 sets the mode (bit 0: approvers with passkeys in a store; bit 1: the public URL
// is https and calls come over TLS; bit 2: --auto-approve; bit 3: small limits). The rest is
// split at "~~~" into steps; a step starts with the seconds to move the clock (digits, may be
// none), then raw HTTP/1.1 requests (pipelined, CRLF), parsed by Beast as the server parses
// them. Placeholders, replaced in the target, the header values and the body once a message is
// parsed (so that Content-Length counts them as written):
//   {ID} {SECRET} {CSRF} {COOKIE}        the opened request, its link token, form token, cookie
//   {NEWID} {NEWSECRET} {NEWCSRF}        the same of the latest request the input opened
//   {NEWCOOKIE}
//   {PUBKEY} {BUNDLE} {OTHER}            a terminal's X25519 key; the two bundles' ids
//   {HOST} {ORIGIN}                      the public URL's authority and origin
//   {CHALLENGE} {CDATA} {ADATA} {SIG}    the request's latest passkey challenge, and client
//   {CRED} {BOBCRED}                     data, authenticator data and signature answering it
//                                        with alice's passkey; alice's and bob's ids
//   {RPHASH}                             the relying party's SHA-256, raw
//   {TOKEN} {ECSRF} {ECOOKIE}            carol's invitation, its form token and cookie
//   {ECHALLENGE} {RCDATA} {RADATA}       the last enrollment challenge, and a registration
//   {RKEY} {RCRED}                       answering it with carol's new key
//   {<text>}                             the text (placeholders replaced) in base64url
// {SIG} in a JSON body signs that body's own clientDataJSON and authenticatorData, so that an
// input's own ceremony gets past the signature.
//
// TAMRIX_FUZZ_TRACE=1 prints each call with its answer and the log, for writing seeds.
//
// Whatever the input, every call is answered once the longest hold has passed; a status is
// 100..599; no header holds CR, LF or NUL; JSON bodies parse; no page shows markup or quotes
// from the input; no answer, log line or audit event holds a variable's value; log lines hold
// no control characters; a request is delivered only after its approval, always the same box,
// and no longer than the grace period after its first delivery; with approvers enrolled only
// alice, the one approver with a key and the bundle, approves.

#include <sodium.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/protocol.hpp"
#include "internal/crypto/base64url.hpp"
#include "service/approvals/audit.hpp"
#include "service/bundles/bundle.hpp"
#include "service/store/store.hpp"
#include "service/testing/fake_loop.hpp"
#include "service/testing/passkey_ceremony.hpp"
#include "service/web/guards.hpp"
#include "service/web/routes.hpp"
#include "service/webauthn/passkey.hpp"

using namespace tamrix;
using namespace tamrix::service;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;
namespace protocol = api::protocol;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxSteps = 32;
constexpr size_t kMaxCalls = 64;
constexpr int64_t kMaxStepSeconds = 3600;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "routes oracle: %s\n", what.c_str());
  std::abort();
}

// Values no input can guess (see HoldsValue), so that any trace of one in an answer, a log line
// or the audit came from the bundle.
constexpr std::string_view kValues[] = {"v4lue-9c1e7a0b-db", "v4lue-3b8f2061-token",
                                        "v4lue-55d1aa7e-key"};

// What every input shares: the bundles, the passkeys' keys, the terminal's key, a directory.
struct World {
  World() {
    Bundle app;
    app.name = "app";
    app.id = BundleId("app");
    app.names = {"DB_URL", "TOKEN"};
    app.values = {{"DB_URL", kValues[0]}, {"TOKEN", kValues[1]}};
    Bundle other;
    other.name = "other";
    other.id = BundleId("other");
    other.names = {"KEY"};
    other.values = {{"KEY", kValues[2]}};
    bundles.push_back(std::move(app));
    bundles.push_back(std::move(other));

    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    pubkey = b64;

    // tmpfs where there is one: the store writes every input's audit.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string name = (base / "tamrix-fuzz-routes-XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    root = name;
  }
  // At exit: the store closes first, then its directory goes.
  ~World() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  static World& Get() {
    static World world;
    return world;
  }

  // One store for the process, opened at the first passkey input: a store per input would
  // cost more than the rest of the input.
  Store& GetStore() {
    if (!store) {
      StoreOptions options;
      options.log = [](std::string_view line) { fail("store: " + std::string(line)); };
      Result<std::unique_ptr<Store>> opened = Store::Open(root / "data", options);
      if (!opened) fail("store: " + opened.error().message());
      store = std::move(opened.value());
    }
    return *store;
  }

  std::vector<Bundle> bundles;
  test::Signer alice = test::Signer::Make(kCoseEs256);
  test::Signer carol = test::Signer::Make(kCoseEdDsa);
  std::string pubkey;
  std::filesystem::path root;
  std::unique_ptr<Store> store;
};

bool Tracing() {
  static const bool kTrace = std::getenv("TAMRIX_FUZZ_TRACE") != nullptr;
  return kTrace;
}

// Whether `text` holds one of the values. By rolling hashes, not by comparing bytes: libFuzzer
// watches memcmp and string searches and would hand the values it saw to its mutations, and an
// input that holds a value would then find it echoed back.
bool HoldsValue(std::string_view text) {
  constexpr uint64_t kBase = 1'000'003;
  struct Sought {
    size_t size;
    uint64_t hash, top;  // top: kBase^(size-1)
  };
  static const std::vector<Sought> kSought = [] {
    std::vector<Sought> out;
    for (std::string_view v : kValues) {
      Sought s{v.size(), 0, 1};
      for (unsigned char c : v) s.hash = s.hash * kBase + c;
      for (size_t i = 1; i < v.size(); ++i) s.top *= kBase;
      out.push_back(s);
    }
    return out;
  }();
  for (const Sought& s : kSought) {
    if (text.size() < s.size) continue;
    uint64_t h = 0;
    for (size_t i = 0; i < s.size; ++i) h = h * kBase + static_cast<unsigned char>(text[i]);
    for (size_t i = s.size;; ++i) {
      if (h == s.hash) return true;
      if (i == text.size()) break;
      h = (h - static_cast<unsigned char>(text[i - s.size]) * s.top) * kBase +
          static_cast<unsigned char>(text[i]);
    }
  }
  return false;
}

bool TokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Every event checked, then passed on to the store when there is one.
class CheckingSink : public AuditSink {
 public:
  void Record(AuditEvent e) override {
    const std::string detail = e.detail.dump(-1, ' ', false, json::error_handler_t::replace);
    for (std::string_view field :
         {std::string_view(e.request), std::string_view(e.bundle), std::string_view(e.who),
          std::string_view(e.from), std::string_view(detail)})
      if (HoldsValue(field)) fail("an audit event holds a variable's value");
    if (e.kind == EventKind::kApproved) {
      if (passkeys_only && (e.who != "alice" || e.bundle != "app"))
        fail("approved by \"" + e.who + "\" for \"" + e.bundle + "\" while passkeys are needed");
      approved.insert(e.request);
    }
    if (e.kind == EventKind::kDelivered && !approved.count(e.request))
      fail("delivered without an approval");
    if (next) next->Record(std::move(e));
  }

  AuditSink* next = nullptr;
  bool passkeys_only = false;
  std::set<std::string> approved;
};

class Session {
 public:
  explicit Session(uint8_t mode)
      : world_(World::Get()), passkeys_(mode & 1), https_(mode & 2), auto_approve_(mode & 4) {
    Options options;
    options.port = 8888;
    options.auto_approve = auto_approve_;
    if (https_) options.public_url = "https://approve.example.test";
    if (mode & 8) {
      options.max_open = 3;
      options.max_open_per_client = 2;
      options.expires = 40;
      options.interval = 2;
      options.max_hold = 3;
      options.max_body = 2048;
    }
    options.log = [](std::string_view line) {
      for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) fail("a log line holds a control character");
      if (HoldsValue(line)) fail("a log line holds a variable's value");
      if (Tracing())
        std::fprintf(stderr, "  log: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    max_body_ = options.max_body;
    // As the routes give it: two intervals, and 30 s at least.
    grace_ = std::max<std::chrono::seconds>(30s, std::chrono::seconds(2 * options.interval));
    host_ = https_ ? "approve.example.test" : "localhost:8888";
    origin_ = https_ ? "https://approve.example.test" : "http://localhost:8888";
    rp_id_ = https_ ? "approve.example.test" : "localhost";
    Store* store = passkeys_ ? &world_.GetStore() : nullptr;
    if (store) ResetApprovers();
    sink_.next = store;
    sink_.passkeys_only = passkeys_ && !auto_approve_;
    routes_ = std::make_unique<Routes>(world_.bundles, options, loop_.clock(), loop_.timers(),
                                       &sink_, store);
    OpenFirst();
    if (passkeys_) ShowInvitation();
  }

  void Run(std::string_view text) {
    size_t steps = 0;
    while (steps++ < kMaxSteps) {
      const size_t end = text.find("~~~");
      Step(text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 3);
    }
  }

  // The longest hold passes: every call must have its answer by then.
  void Finish() {
    loop_.Advance(31s);
    for (const auto& [what, answers] : calls_) {
      if (*answers != 1) fail(what + ": answered " + std::to_string(*answers) + " times");
    }
    if (routes_->held() != 0) fail("wait calls still held");
    routes_->Stop();
  }

 private:
  // The approvers as every input finds them, whatever the last one did (a sign count moved,
  // a passkey enrolled, a token spent): alice may approve "app" with her key; bob may approve
  // "other" only, and nobody here holds his key; carol has an invitation for "other".
  void ResetApprovers() {
    Store& store = world_.GetStore();
    const TimePoint now = loop_.clock()().wall;
    for (const char* name : {"alice", "bob", "carol"}) {
      Result<size_t> removed = store.RemoveApprover(name, now);
      (void)removed;  // unknown the first time
    }
    auto invite = [&](const char* name, const char* bundle) {
      Result<Invitation> inv = store.CreateEnrollment(name, false, {bundle}, now);
      if (!inv) fail("invite: " + inv.error().message());
      return inv->token;
    };
    auto enroll = [&](const char* name, const char* bundle, const test::Signer& key,
                      uint32_t count) {
      StoredCredential c;
      c.id = std::string("cred-") + name;
      c.public_key = key.Spki();
      c.algorithm = key.algorithm;
      c.sign_count = count;
      c.approver = name;
      Result<Enrollment> done = store.CompleteEnrollment(invite(name, bundle), c, now);
      if (!done) fail("enroll: " + done.error().message());
    };
    enroll("alice", "app", world_.alice, 0);
    enroll("bob", "other", world_.carol, 7);
    token_ = invite("carol", "other");
  }

  // Setup calls go straight in; their answers are checked like any other.
  http::Response Direct(std::string method, std::string target, std::string body) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = target.substr(target.find('?') + 1);
    r.body = std::move(body);
    r.remote = "127.0.0.1";
    r.tls = https_;
    std::shared_ptr<http::Response> got;
    routes_->Handle(std::move(r), Track(target, [&got](const http::Response& res) {
                      got = std::make_shared<http::Response>(res);
                    }));
    if (!got) fail("a setup call got no answer");
    return *got;
  }

  void OpenFirst() {
    const json create{{"client_pubkey", world_.pubkey}, {"format", "sh"}};
    http::Response res = Direct("POST", std::string(protocol::kRequestsPath), create.dump());
    const json body = json::parse(res.body, nullptr, false);
    if (res.status != 201 || !body.is_object()) fail("setup: create answered " + res.body);
    id_ = body.value("id", "");
    const std::string uri = body.value("verification_uri_complete", "");
    secret_ = uri.substr(protocol::kApprovePath.size());
    csrf_ = routes_->approvals().Find(id_)->csrf;
    new_id_ = id_;
    new_secret_ = secret_;
    new_csrf_ = csrf_;
  }

  void ShowInvitation() {
    http::Response res = Direct("GET", "/enroll/" + token_, "");
    for (const auto& [name, value] : res.headers) {
      if (name == "Set-Cookie" && value.rfind("tamrix_enroll=", 0) == 0)
        ecsrf_ = value.substr(14, value.find(';') - 14);
    }
    if (res.status != 200 || ecsrf_.empty())
      fail("setup: the enrollment page answered " + std::to_string(res.status));
  }

  http::Reply Track(std::string what, std::function<void(const http::Response&)> also = {}) {
    auto answers = std::make_shared<int>(0);
    calls_.emplace_back(what, answers);
    return http::Reply([this, answers, what, also](http::Response res) {
      ++*answers;
      if (Tracing())
        std::fprintf(stderr, "%s -> %d %.300s\n", what.c_str(), res.status, res.body.c_str());
      Check(what, res);
      if (also) also(res);
    });
  }

  void Check(const std::string& what, const http::Response& res) {
    if (res.status < 100 || res.status > 599) fail(what + ": status " + std::to_string(res.status));
    std::string type;
    int types = 0;
    for (const auto& [name, value] : res.headers) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return TokenChar(static_cast<unsigned char>(c));
          }))
        fail(what + ": a header name that is no token");
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        fail(what + ": header " + name + " holds CR, LF or NUL");
      if (HoldsValue(value)) fail(what + ": a header holds a variable's value");
      if (Lower(name) == "content-type") {
        type = Lower(value);
        ++types;
      }
    }
    if (types != 1) fail(what + ": " + std::to_string(types) + " Content-Type headers");
    if (HoldsValue(res.body)) fail(what + ": the body holds a variable's value");
    if (type.rfind("application/json", 0) == 0) {
      if (res.body.find('\0') != std::string::npos || !json::accept(res.body))
        fail(what + ": a JSON body that does not parse");
      const json body = json::parse(res.body);
      if (!body.is_object()) fail(what + ": a JSON body that is no object");
      if (body.value("status", "") == protocol::kReady)
        Delivered(what, body.value(std::string(protocol::kCiphertextBase64), ""));
      if (res.status == 201 && body.contains("id") && body["id"].is_string()) {
        new_id_ = body["id"];
        const std::string uri = body.value("verification_uri_complete", "");
        new_secret_ = uri.substr(protocol::kApprovePath.size());
      }
      if (body.contains("challenge") && body["challenge"].is_string() &&
          what.find("/enroll/") != std::string::npos)
        echallenge_ = body["challenge"];
    } else if (type.rfind("text/html", 0) == 0) {
      // The markers: a tag the service never writes, and quotes before a character that none of
      // its attribute values (words, hex, base64url, paths) starts with.
      const std::string html = Lower(res.body);
      if (html.find("<fz") != std::string::npos || html.find("\"^fz") != std::string::npos ||
          html.find("'^fz") != std::string::npos)
        fail(what + ": the page shows markup or a quote from the input");
    }
  }

  // A "ready" answer: only after its approval, always the same box (sealed once), and no
  // longer than the grace period after the first.
  void Delivered(const std::string& what, const std::string& box) {
    const std::string prefix = std::string(protocol::kRequestsPath) + "/";
    std::string_view path = std::string_view(what).substr(what.find(' ') + 1);
    path = path.substr(0, path.find('?'));
    while (path.size() >= 2 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
    if (path.rfind(prefix, 0) != 0) fail(what + ": a delivery outside a wait call");
    std::string_view id = path.substr(prefix.size());
    id = id.substr(0, id.find('/'));
    if (!sink_.approved.count(std::string(id))) fail(what + ": delivered without an approval");
    const auto now = loop_.clock()().steady;
    auto [first, fresh] = delivered_.try_emplace(std::string(id), box, now);
    if (fresh) return;
    if (first->second.first != box) fail(what + ": another box than the first delivery's");
    if (now - first->second.second > grace_) fail(what + ": delivered past the grace period");
  }

  // The values of the placeholders as things stand now.
  std::map<std::string, std::string> Placeholders() {
    std::map<std::string, std::string> p;
    p["{ID}"] = id_;
    p["{SECRET}"] = secret_;
    p["{CSRF}"] = csrf_;
    p["{COOKIE}"] = CsrfCookieName(secret_) + "=" + csrf_;
    if (const OpenRequest* r = routes_->approvals().Find(new_id_)) new_csrf_ = r->csrf;
    p["{NEWID}"] = new_id_;
    p["{NEWSECRET}"] = new_secret_;
    p["{NEWCSRF}"] = new_csrf_;
    p["{NEWCOOKIE}"] = CsrfCookieName(new_secret_) + "=" + new_csrf_;
    p["{PUBKEY}"] = world_.pubkey;
    p["{BUNDLE}"] = world_.bundles[0].id;
    p["{OTHER}"] = world_.bundles[1].id;
    p["{HOST}"] = host_;
    p["{ORIGIN}"] = origin_;
    if (const OpenRequest* r = routes_->approvals().Find(id_); r && !r->challenges.empty())
      challenge_ = r->challenges.back();
    test::Ceremony get{.type = "webauthn.get"};
    get.challenge = challenge_;
    get.origin = origin_;
    get.rp_id = rp_id_;
    const std::string cdata = test::ClientData(get), adata = test::AuthData(get, false);
    p["{CHALLENGE}"] = crypto::Base64UrlEncode(challenge_);
    p["{CDATA}"] = crypto::Base64UrlEncode(cdata);
    p["{ADATA}"] = crypto::Base64UrlEncode(adata);
    signed_ = crypto::Base64UrlEncode(world_.alice.Sign(adata + test::Sha256(cdata)));
    p["{RPHASH}"] = test::Sha256(rp_id_);
    p["{CRED}"] = crypto::Base64UrlEncode("cred-alice");
    p["{BOBCRED}"] = crypto::Base64UrlEncode("cred-bob");
    p["{TOKEN}"] = token_;
    p["{ECSRF}"] = ecsrf_;
    p["{ECOOKIE}"] = "tamrix_enroll=" + ecsrf_;
    test::Ceremony create{.type = "webauthn.create"};
    Result<std::string> echallenge = crypto::Base64UrlDecode(echallenge_);
    create.challenge = echallenge ? *echallenge : "";
    create.origin = origin_;
    create.rp_id = rp_id_;
    create.credential_id = "cred-carol";
    p["{ECHALLENGE}"] = echallenge_;
    p["{RCDATA}"] = crypto::Base64UrlEncode(test::ClientData(create));
    p["{RADATA}"] = crypto::Base64UrlEncode(test::AuthData(create, true));
    p["{RKEY}"] = crypto::Base64UrlEncode(world_.carol.Spki());
    p["{RCRED}"] = crypto::Base64UrlEncode("cred-carol");
    return p;
  }

  // The placeholders replaced; then "{<text>}" becomes the base64url of the text, so that an
  // input can write its own client data or authenticator data.
  std::string Expand(std::string_view text) {
    if (text.find('{') == std::string_view::npos) return std::string(text);
    if (!placeholders_) placeholders_ = Placeholders();
    const std::map<std::string, std::string>& p = *placeholders_;
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '{') {
        const size_t close = text.find('}', i);
        if (close != std::string_view::npos && close - i < 16) {
          auto it = p.find(std::string(text.substr(i, close - i + 1)));
          if (it != p.end()) {
            out += it->second;
            i = close + 1;
            continue;
          }
        }
      }
      out += text[i++];
    }
    for (size_t open = out.find("{<"); open != std::string::npos; open = out.find("{<", open)) {
      const size_t close = out.find(">}", open + 2);
      if (close == std::string::npos) break;
      const std::string encoded =
          crypto::Base64UrlEncode(std::string_view(out).substr(open + 2, close - open - 2));
      out.replace(open, close + 2 - open, encoded);
      open += encoded.size();
    }
    return out;
  }

  // "{SIG}" in a JSON body: alice's signature over the body's own client data and
  // authenticator data, whatever they say, so that an input's own ceremony gets past the
  // signature; where the body names none, over those of {CDATA} and {ADATA}.
  std::string SignBody(std::string body) {
    const size_t at = body.find("{SIG}");
    if (at == std::string::npos) return body;
    const json parsed = json::parse(body, nullptr, false);
    std::string signature = signed_;
    if (parsed.is_object() && parsed.contains("clientDataJSON") &&
        parsed["clientDataJSON"].is_string() && parsed.contains("authenticatorData") &&
        parsed["authenticatorData"].is_string()) {
      Result<std::string> cdata =
          crypto::Base64UrlDecode(parsed["clientDataJSON"].get<std::string>());
      Result<std::string> adata =
          crypto::Base64UrlDecode(parsed["authenticatorData"].get<std::string>());
      if (cdata && adata)
        signature = crypto::Base64UrlEncode(world_.alice.Sign(*adata + test::Sha256(*cdata)));
    }
    body.replace(at, 5, signature);
    return body;
  }

  void Step(std::string_view step) {
    int64_t seconds = 0;
    size_t digits = 0;
    while (digits < step.size() && digits < 6 && step[digits] >= '0' && step[digits] <= '9')
      seconds = seconds * 10 + (step[digits++] - '0');
    if (seconds > 0) loop_.Advance(std::chrono::seconds(std::min(seconds, kMaxStepSeconds)));
    const std::string_view bytes = step.substr(digits);

    // Pipelined requests, as one connection would carry them; a message the server would
    // refuse before the routes (malformed, too large, cut short) ends the connection. The
    // placeholders are replaced once a message is parsed, so that its framing is the input's.
    size_t at = 0;
    while (at < bytes.size() && calls_.size() < kMaxCalls) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.eager(true);
      parser.header_limit(16 * 1024);
      parser.body_limit(max_body_);  // the server's limit, from the same option
      boost::beast::error_code ec;
      for (int i = 0; i < 8 && !parser.is_done() && at < bytes.size(); ++i) {
        at += parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
        if (ec == bhttp::error::need_more) {
          if (at < bytes.size()) continue;
          parser.put_eof(ec);
        }
        if (ec) return;
      }
      if (!parser.is_done()) return;
      const auto& msg = parser.get();
      if (std::distance(msg.begin(), msg.end()) > 100) return;
      placeholders_.reset();  // computed again for each message, as things stand then
      http::Request req;
      req.method = std::string(msg.method_string());
      req.target = Expand(View(msg.target()));
      const size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), Expand(View(f.value())));
      req.body = SignBody(Expand(msg.body()));
      req.remote = "127.0.0.1";
      req.tls = https_;
      const std::string what = req.method + " " + req.target;
      routes_->Handle(std::move(req), Track(what));
    }
  }

  World& world_;
  const bool passkeys_, https_, auto_approve_;
  test::FakeLoop loop_;
  CheckingSink sink_;
  std::unique_ptr<Routes> routes_;
  size_t max_body_ = 0;
  std::string host_, origin_, rp_id_;
  std::string id_, secret_, csrf_, new_id_, new_secret_, new_csrf_, token_, ecsrf_, echallenge_,
      challenge_;
  std::vector<std::pair<std::string, std::shared_ptr<int>>> calls_;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>>
      delivered_;  ///< by id: the first box and when it went
  std::chrono::seconds grace_{0};
  std::optional<std::map<std::string, std::string>> placeholders_;
  std::string signed_;  ///< over {CDATA} and {ADATA}
};

}  // namespace

// Every input churns through more memory than AddressSanitizer's default quarantine (256 MiB)
// keeps cheaply: a smaller one still catches a use after a recent free, at several times the
// inputs per second.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 100'000) return 0;
  Session session(data[0]);
  session.Run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  session.Finish();
  return 0;
}
