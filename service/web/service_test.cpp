// The service over real sockets: the routes on the event-driven server, on a thread, at a
// free port of 127.0.0.1, called with cpp-httplib's client.

#include "service/web/service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/api/protocol.hpp"
#include "service/approvals/table.hpp"
#include "service/bundles/bundle.hpp"
#include "service/web/guards.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace protocol = api::protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAppEnv =
    "DB_URL=postgres://app:pw-db-0001@localhost/app\n"
    "API_TOKEN=\"tok en-0002 \\\"quoted\\\"\"\n"
    "EMPTY=\n"
    "MULTI=\"first\\nsecond-0003\"";

using ::tamrix::test::ClientKey;

// One running service on a free port, with its log collected.
class Running {
 public:
  explicit Running(Options options = {}, std::vector<std::pair<std::string, std::string>> files = {
                                             {"app.env", kAppEnv}, {"other.env", "OTHER=o-0004"}}) {
    std::vector<std::filesystem::path> paths;
    for (const auto& [name, text] : files) paths.push_back(dir_.Write(name, text));
    Result<std::vector<Bundle>> bundles = LoadBundles(paths);
    if (!bundles) throw std::runtime_error(bundles.error().message());
    options.host = "127.0.0.1";
    options.port = 0;
    options.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ += std::string(line) + "\n";
    };
    server_ = std::make_unique<Service>(std::move(bundles.value()), std::move(options));
    Result<int> port = server_->Listen();
    if (!port) throw std::runtime_error(port.error().message());
    port_ = *port;
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~Running() {
    server_->Stop();
    thread_.join();
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  int port() const { return port_; }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<Service> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex log_mutex_;
  std::string log_;
};

struct Opened {
  int status = 0;
  json body;
  std::string id, link;
};

Opened Create(Running& svc, const json& payload) {
  auto res = svc.Client().Post("/api/v1/requests", payload.dump(), "application/json");
  Opened o;
  if (!res) return o;
  o.status = res->status;
  o.body = json::parse(res->body, nullptr, false);
  if (o.status == 201) {
    o.id = o.body.value("id", "");
    std::string uri = o.body.value("verification_uri_complete", "");
    o.link = uri;
  }
  return o;
}

struct WaitAnswer {
  int status = 0;
  json body;
};

WaitAnswer Wait(Running& svc, const std::string& id, int interval) {
  auto res =
      svc.Client().Get("/api/v1/requests/" + id + "/wait?interval=" + std::to_string(interval));
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

// The approval page's form token and cookie, read as a browser would.
struct PageForm {
  int status = 0;
  std::string html, csrf, cookie;  // cookie as "name=value"
};

PageForm GetPage(Running& svc, const std::string& link) {
  auto res = svc.Client().Get(link);
  PageForm p;
  if (!res) return p;
  p.status = res->status;
  p.html = res->body;
  std::smatch m;
  if (std::regex_search(p.html, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")))
    p.csrf = m[1];
  std::string set_cookie = res->get_header_value("Set-Cookie");
  p.cookie = set_cookie.substr(0, set_cookie.find(';'));
  return p;
}

int Decide(Running& svc, const std::string& link, const std::string& csrf,
           const std::string& cookie, const std::string& decision) {
  httplib::Headers headers;
  if (!cookie.empty()) headers.emplace("Cookie", cookie);
  httplib::Params form{{"csrf", csrf}, {"decision", decision}};
  auto res = svc.Client().Post(link, headers, form);
  return res ? res->status : 0;
}

int Approve(Running& svc, const Opened& o, const std::string& decision = "approve") {
  PageForm p = GetPage(svc, o.link);
  return Decide(svc, o.link, p.csrf, p.cookie, decision);
}

json Payload(const ClientKey& key, json extra = json::object()) {
  json p{{"client_pubkey", key.Base64()}, {"format", "fish"}};
  p.update(extra);
  return p;
}

class ServiceTest : public ::testing::Test {};

TEST_F(ServiceTest, CreateAnswersWithIdApprovalPathIntervalAndLifetime) {
  Options opt;
  opt.interval = 3;
  opt.expires = 120;
  Running svc(opt);
  ClientKey key;
  Opened a = Create(svc, Payload(key));
  Opened b = Create(svc, Payload(key));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body["interval"], 3);
  EXPECT_EQ(a.body["expires_in"], 120);
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{32}"))) << a.id;
  // One token of 128 bits, 22 base64url characters, that carries nothing of the id.
  EXPECT_TRUE(std::regex_match(a.link, std::regex("/a/[A-Za-z0-9_-]{22}"))) << a.link;
  EXPECT_LE(a.link.size(), 30u);
  EXPECT_EQ(a.link.find(a.id.substr(0, 8)), std::string::npos);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.link, b.link);
}

TEST_F(ServiceTest, ApprovedRequestIsSealedToTheClientKeyAndDeliveredToItsWaitCalls) {
  Running svc;
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  ASSERT_EQ(o.status, 201);
  EXPECT_EQ(Wait(svc, o.id, 0).body["status"], "pending");
  ASSERT_EQ(Approve(svc, o), 200);

  WaitAnswer ready = Wait(svc, o.id, 1);
  ASSERT_EQ(ready.status, 200);
  ASSERT_EQ(ready.body["status"], "ready") << ready.body;
  json vars = json::parse(key.Open(ready.body["ciphertext_base64"]), nullptr, false);
  EXPECT_EQ(vars, (json{{"DB_URL", "postgres://app:pw-db-0001@localhost/app"},
                        {"API_TOKEN", "tok en-0002 \"quoted\""},
                        {"EMPTY", ""},
                        {"MULTI", "first\nsecond-0003"}}));

  ClientKey stranger;
  EXPECT_EQ(stranger.Open(ready.body["ciphertext_base64"]), "(does not open)");

  // A later call (the terminal's own, when someone else called first) gets the same box.
  WaitAnswer again = Wait(svc, o.id, 0);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["ciphertext_base64"], ready.body["ciphertext_base64"]);
  // Its link's holder learns it was delivered; there is no form any more.
  PageForm page = GetPage(svc, o.link);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.html.find("<h1>Delivered</h1>"), std::string::npos);
  EXPECT_EQ(page.csrf, "");
}

TEST_F(ServiceTest, HeldWaitReturnsAsSoonAsTheRequestIsApproved) {
  Options opt;
  opt.max_hold = 20;
  Running svc(opt);
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  ASSERT_EQ(o.status, 201);

  WaitAnswer answer;
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { answer = Wait(svc, o.id, 20); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Approve(svc, o), 200);
  waiter.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.body["status"], "ready");
  // Without the wake-up the call would have been held for all of its 20 seconds.
  EXPECT_LT(took, 10s);
}

TEST_F(ServiceTest, PendingWaitIsHeldForTheIntervalOnly) {
  Running svc;
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  auto start = std::chrono::steady_clock::now();
  WaitAnswer held = Wait(svc, o.id, 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body["status"], "pending");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 15s);
}

TEST_F(ServiceTest, ADenialEndsTheHeldWaitAtOnceWith404) {
  Running svc;
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  WaitAnswer answer;
  std::thread waiter([&] { answer = Wait(svc, o.id, 10); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Approve(svc, o, "deny"), 200);
  waiter.join();
  // The held call ends at once, with the 404 that stops the terminal.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, (json{{"error", protocol::kDeniedMessage}}));
  WaitAnswer after = Wait(svc, o.id, 0);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body["error"], "request expired or not found");
}

TEST_F(ServiceTest, ExpiredRequestsAreGoneAndSweptFromTheTable) {
  Options opt;
  opt.interval = 1;
  opt.expires = 5;  // room for the second call to land while the first request is open
  opt.max_open = 1;
  Running svc(opt);
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  ASSERT_EQ(o.status, 201);
  EXPECT_EQ(Create(svc, Payload(key)).status, 503);
  // Until the request expires, however long the machine takes to get there (bounded).
  PageForm page = GetPage(svc, o.link);
  for (int i = 0; i < 600 && page.status != 404; ++i) {
    std::this_thread::sleep_for(100ms);
    page = GetPage(svc, o.link);
  }
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(page.csrf.empty());
  WaitAnswer w = Wait(svc, o.id, 0);
  EXPECT_EQ(w.status, 404);
  EXPECT_TRUE(w.body.contains("error"));
  EXPECT_EQ(Create(svc, Payload(key)).status, 201);
  EXPECT_NE(svc.Log().find("request " + o.id + " expired"), std::string::npos);
}

TEST_F(ServiceTest, UnknownIdsAndPathsAnswer404WithJson) {
  Running svc;
  for (std::string path : {"/api/v1/requests/00000000000000000000000000000000/wait?interval=1",
                           "/api/v1/requests/x%2Fy/wait", "/api/v1/nothing"}) {
    auto res = svc.Client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    json body = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << path << ": " << res->body;
  }
}

TEST_F(ServiceTest, KnowingTheIdIsNotEnoughToSeeOrDecide) {
  Running svc;
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  PageForm good = GetPage(svc, o.link);
  ASSERT_EQ(good.status, 200);
  ASSERT_FALSE(good.csrf.empty());

  std::string wrong = o.link;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  for (const std::string& link : {"/a/" + o.id, wrong, o.link.substr(0, o.link.size() - 1),
                                  o.link + "0", std::string("/approve/") + o.id}) {
    PageForm page = GetPage(svc, link);
    EXPECT_EQ(page.status, 404) << link;
    EXPECT_TRUE(page.csrf.empty());
    EXPECT_EQ(page.html.find(good.csrf), std::string::npos);
    EXPECT_EQ(Decide(svc, link, good.csrf, good.cookie, "approve"), 404) << link;
  }
  EXPECT_EQ(Wait(svc, o.id, 0).body["status"], "pending");
}

TEST_F(ServiceTest, DecisionsNeedTheFormTokenInBothFieldAndCookie) {
  Running svc;
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  PageForm page = GetPage(svc, o.link);
  ASSERT_FALSE(page.csrf.empty());
  std::string cookie_name = CsrfCookieName(o.link.substr(protocol::kApprovePath.size()));
  ASSERT_EQ(page.cookie, cookie_name + "=" + page.csrf);

  std::string other = page.csrf;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string field, cookie;
  };
  const Case cases[] = {
      {"no token, no cookie", "", ""},
      {"token without the cookie", page.csrf, ""},
      {"cookie without the token", "", page.cookie},
      {"wrong token", other, page.cookie},
      {"wrong cookie", page.csrf, cookie_name + "=" + other},
      {"another request's cookie name", page.csrf, "tamrix_csrf_x=" + page.csrf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(svc, o.link, c.field, c.cookie, "approve"), 403) << c.what;
    EXPECT_EQ(Wait(svc, o.id, 0).body["status"], "pending") << c.what;
  }
  EXPECT_EQ(Decide(svc, o.link, page.csrf, "a=b; " + page.cookie + "; c=d", "approve"), 200);
  EXPECT_EQ(Wait(svc, o.id, 0).body["status"], "ready");
}

TEST_F(ServiceTest, ForeignHostNamesAndCrossSitePostsAreRefused) {
  // A web page can reach a loopback service through a name of its own that resolves to
  // 127.0.0.1; only addresses, localhost and names the service was given are answered.
  Options opt;
  opt.allowed_hosts = {"devbox.lan"};
  Running svc(opt);
  const std::string port = ":" + std::to_string(svc.port());
  struct HostCase {
    std::string host;
    int status;
  };
  const HostCase hosts[] = {
      {"127.0.0.1" + port, 200},
      {"localhost" + port, 200},
      {"LocalHost", 200},
      {"[::1]" + port, 200},
      {"app.localhost" + port, 200},
      {"DevBox.LAN" + port, 200},
      {"10.1.2.3", 200},
      {"evil.example" + port, 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example", 403},
      {"devbox.lan.evil.example", 403},
  };
  for (const HostCase& c : hosts) {
    auto res = svc.Client().Get("/", httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
  }
  ClientKey key;
  auto rebound = svc.Client().Post("/api/v1/requests", httplib::Headers{{"Host", "evil.example"}},
                                   Payload(key).dump(), "text/plain");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(json::parse(rebound->body)["error"],
            "host not allowed; start the service with --allow-host NAME");

  struct OriginCase {
    std::string origin;
    int status;
  };
  const OriginCase origins[] = {
      {"http://127.0.0.1" + port, 201},
      {"null", 201},
      {"http://evil.example" + port, 403},
      {"http://127.0.0.1:1", 403},
  };
  for (const OriginCase& c : origins) {
    auto res = svc.Client().Post("/api/v1/requests", httplib::Headers{{"Origin", c.origin}},
                                 Payload(key).dump(), "application/json");
    ASSERT_TRUE(res) << c.origin;
    EXPECT_EQ(res->status, c.status) << c.origin;
  }

  // The approval form, posted from another site with the right token and cookie.
  Opened o = Create(svc, Payload(key));
  PageForm page = GetPage(svc, o.link);
  httplib::Params form{{"csrf", page.csrf}, {"decision", "approve"}};
  auto cross = svc.Client().Post(
      o.link, httplib::Headers{{"Cookie", page.cookie}, {"Origin", "http://evil.example"}}, form);
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  EXPECT_EQ(Wait(svc, o.id, 0).body["status"], "pending");
  EXPECT_NE(svc.Log().find("posted from another site"), std::string::npos);
}

TEST_F(ServiceTest, ApprovalPageShowsNamesNeverValuesAndProtectsItself) {
  Running svc({}, {{"app.env", kAppEnv}, {"<b>odd&.env", "X=\"<script>x-0005</script>\""}});
  ClientKey key;
  Opened o = Create(svc, Payload(key, {{"template_keys", {"DB_URL", "EMPTY"}},
                                       {"format", "<img src=x onerror=alert(1)>"}}));
  ASSERT_EQ(o.status, 201);
  auto res = svc.Client().Get(o.link);
  ASSERT_TRUE(res);
  const std::string& html = res->body;
  EXPECT_NE(html.find("DB_URL"), std::string::npos);
  EXPECT_NE(html.find("EMPTY"), std::string::npos);
  EXPECT_EQ(html.find("API_TOKEN"), std::string::npos);
  EXPECT_EQ(html.find("pw-db-0001"), std::string::npos);
  // Not a format tamrix knows: the terminal renders sh, so the page says sh.
  EXPECT_NE(html.find("<dd><code>sh</code></dd>"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("onerror"), std::string::npos);
  EXPECT_NE(html.find(KeyFingerprint(key.pk.data(), key.pk.size())), std::string::npos);
  EXPECT_NE(html.find("<form method=\"post\""), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_NE(res->get_header_value("Set-Cookie").find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);

  Opened odd = Create(svc, Payload(key, {{"bundle_id", "<b>odd&"}}));
  ASSERT_EQ(odd.status, 201);
  std::string odd_html = GetPage(svc, odd.link).html;
  EXPECT_NE(odd_html.find("&lt;b&gt;odd&amp;"), std::string::npos);
  EXPECT_EQ(odd_html.find("<b>"), std::string::npos);
  EXPECT_EQ(odd_html.find("x-0005"), std::string::npos);
}

TEST_F(ServiceTest, BundlesResolveByIdOrNameAndKeysPickNames) {
  Running svc;
  ClientKey key;
  struct Case {
    const char* what;
    json extra;
    json want;
  };
  const Case cases[] = {
      {"default bundle",
       json::object(),
       {{"DB_URL", "postgres://app:pw-db-0001@localhost/app"},
        {"API_TOKEN", "tok en-0002 \"quoted\""},
        {"EMPTY", ""},
        {"MULTI", "first\nsecond-0003"}}},
      {"by name", {{"bundle_id", "other"}}, {{"OTHER", "o-0004"}}},
      {"by id", {{"bundle_id", BundleId("other")}}, {{"OTHER", "o-0004"}}},
      {"empty bundle_id is the default",
       {{"bundle_id", ""}, {"template_keys", {"EMPTY"}}},
       {{"EMPTY", ""}}},
      {"keys, repeated",
       {{"template_keys", {"MULTI", "DB_URL", "MULTI"}}},
       {{"MULTI", "first\nsecond-0003"}, {"DB_URL", "postgres://app:pw-db-0001@localhost/app"}}},
      {"null fields",
       {{"bundle_id", nullptr}, {"template_keys", nullptr}, {"format", nullptr}},
       {{"DB_URL", "postgres://app:pw-db-0001@localhost/app"},
        {"API_TOKEN", "tok en-0002 \"quoted\""},
        {"EMPTY", ""},
        {"MULTI", "first\nsecond-0003"}}},
  };
  for (const auto& c : cases) {
    Opened o = Create(svc, Payload(key, c.extra));
    ASSERT_EQ(o.status, 201) << c.what << ": " << o.body;
    ASSERT_EQ(Approve(svc, o), 200) << c.what;
    WaitAnswer w = Wait(svc, o.id, 0);
    ASSERT_EQ(w.body["status"], "ready") << c.what;
    EXPECT_EQ(json::parse(key.Open(w.body["ciphertext_base64"]), nullptr, false), c.want) << c.what;
  }
}

TEST_F(ServiceTest, UnknownBundlesAndKeysAreRefusedWithJsonErrors) {
  Running svc;
  ClientKey key;
  Opened bundle = Create(svc, Payload(key, {{"bundle_id", "nope"}}));
  EXPECT_EQ(bundle.status, 404);
  EXPECT_EQ(bundle.body["error"], "unknown bundle \"nope\"");

  Opened keys = Create(svc, Payload(key, {{"template_keys", {"DB_URL", "NOPE", "", "OTHER"}}}));
  EXPECT_EQ(keys.status, 400);
  EXPECT_EQ(keys.body["error"],
            "unknown template keys for bundle \"app\": \"NOPE\", \"\", \"OTHER\"");
  EXPECT_EQ(keys.body["unknown_keys"], (json{"NOPE", "", "OTHER"}));
}

TEST_F(ServiceTest, BadCreateBodiesAreRefusedWith400AndJson) {
  Options opt;
  opt.max_body = 4096;
  Running svc(opt);
  ClientKey key;
  std::string pk = key.Base64();
  std::string url_safe = pk;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (url_safe == pk) url_safe[0] = '-';
  unsigned char short_key[31] = {1};
  char short_b64[sodium_base64_ENCODED_LEN(31, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(short_b64, sizeof short_b64, short_key, 31, sodium_base64_VARIANT_ORIGINAL);
  const std::string zero_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

  auto with_key = [&](const std::string& k) { return "{\"client_pubkey\":\"" + k + "\"}"; };
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"not JSON", "client_pubkey=x"},
      {"truncated", "{\"client_pubkey\":"},
      {"not an object", "[\"" + pk + "\"]"},
      {"trailing garbage", with_key(pk) + " {}"},
      {"NUL before garbage", with_key(pk) + std::string("\0{", 2)},
      {"invalid UTF-8", "{\"client_pubkey\":\"" + pk + "\",\"format\":\"\xff\"}"},
      {"no key", "{\"format\":\"sh\"}"},
      {"key is a number", "{\"client_pubkey\":5}"},
      {"key too short", with_key(short_b64)},
      {"key unpadded", with_key(pk.substr(0, 43))},
      {"key url-safe", with_key(url_safe)},
      {"key with a line break", with_key(pk.substr(0, 20) + "\\n" + pk.substr(20, 23))},
      {"key of low order", with_key(zero_key)},
      {"key of low order, top bit set", with_key("7v////////////////////////////////////////8=")},
      {"bundle_id not a string", "{\"client_pubkey\":\"" + pk + "\",\"bundle_id\":1}"},
      {"template_keys not a list", "{\"client_pubkey\":\"" + pk + "\",\"template_keys\":\"A\"}"},
      {"template_keys with a number", "{\"client_pubkey\":\"" + pk + "\",\"template_keys\":[1]}"},
      {"format not a string", "{\"client_pubkey\":\"" + pk + "\",\"format\":true}"},
  };
  for (const auto& c : cases) {
    auto res = svc.Client().Post("/api/v1/requests", c.body, "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what << ": " << res->body;
    json body = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.what << ": " << res->body;
  }
  // A body over the cap is refused by the server before the routes see it.
  auto big = svc.Client().Post(
      "/api/v1/requests",
      "{\"client_pubkey\":\"" + pk + "\",\"format\":\"" + std::string(5000, 'x') + "\"}",
      "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_TRUE(json::parse(big->body, nullptr, false)["error"].is_string()) << big->body;
  EXPECT_EQ(Create(svc, Payload(key)).status, 201);
}

TEST_F(ServiceTest, OpenRequestsAreBounded) {
  Options opt;
  opt.max_open = 3;
  Running svc(opt);
  ClientKey key;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Create(svc, Payload(key)).status, 201);
  Opened full = Create(svc, Payload(key));
  EXPECT_EQ(full.status, 503);
  EXPECT_TRUE(full.body["error"].is_string());
}

TEST_F(ServiceTest, AutoApproveAnswersTheFirstWaitWithReady) {
  Options opt;
  opt.auto_approve = true;
  Running svc(opt);
  ClientKey key;
  Opened o = Create(svc, Payload(key, {{"template_keys", {"DB_URL"}}}));
  WaitAnswer w = Wait(svc, o.id, 5);
  ASSERT_EQ(w.body["status"], "ready");
  EXPECT_EQ(json::parse(key.Open(w.body["ciphertext_base64"]), nullptr, false),
            (json{{"DB_URL", "postgres://app:pw-db-0001@localhost/app"}}));
  EXPECT_EQ(Wait(svc, o.id, 0).body["ciphertext_base64"], w.body["ciphertext_base64"]);
  EXPECT_NE(svc.Log().find("--auto-approve"), std::string::npos);
}

TEST_F(ServiceTest, TheLogHasOneLinePerEventAndNoSecrets) {
  Running svc;
  ClientKey key;
  Opened o = Create(svc, Payload(key));
  PageForm page = GetPage(svc, o.link);
  ASSERT_EQ(Decide(svc, o.link, page.csrf, page.cookie, "approve"), 200);
  WaitAnswer w = Wait(svc, o.id, 0);
  ASSERT_EQ(w.body["status"], "ready");
  std::string log = svc.Log();
  for (const std::string& s :
       {std::string("pw-db-0001"), std::string("en-0002"), std::string("nd-0003"), o.link.substr(3),
        page.csrf, w.body["ciphertext_base64"].get<std::string>()}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
  for (const char* event : {" opened ", "approval page shown", " approved ", " delivered"})
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
}

TEST_F(ServiceTest, ASecondServiceCannotTakeTheSamePort) {
  Running first;
  Options opt;
  opt.host = "127.0.0.1";
  opt.port = first.port();
  opt.log = [](std::string_view) {};
  Service second({}, opt);
  Result<int> bound = second.Listen();
  EXPECT_FALSE(bound.ok());
}

}  // namespace
}  // namespace tamrix::service
