// The routes in-process: calls go straight to Routes::Handle, answers are captured from their
// Reply, and time and timers are fakes that move only when a test says so.

#include "service/web/routes.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/api/protocol.hpp"
#include "service/testing/routes_fixture.hpp"

namespace tamrix::service {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace test;
namespace protocol = api::protocol;

TEST_F(RoutesTest, AHeldWaitIsAnsweredTheMomentTheRequestIsApproved) {
  Start();
  Opened o = Create();
  ASSERT_EQ(o.status, 201) << o.body;
  // Held: nothing is sent yet, and the routes count one held wait.
  Answer held = Wait(o.id, "interval=5");
  EXPECT_FALSE(held.sent());
  EXPECT_EQ(routes_->held(), 1u);

  // Four seconds of the five-second interval have passed, and the wait is still open.
  loop_.Advance(4s);
  ASSERT_FALSE(held.sent());
  Answer decided = Decide(o, "approve");
  EXPECT_EQ(decided.status(), 200);
  // The approval answers the held wait inside the same call, without moving time.
  ASSERT_TRUE(held.sent());
  EXPECT_EQ(held.status(), 200);
  EXPECT_EQ(held.body()["status"], "ready");
  EXPECT_EQ(json::parse(key_.Open(held.body()["ciphertext_base64"]), nullptr, false),
            (json{{"DB_URL", "postgres://pw-db-0001@h/db"}, {"TOKEN", "tok-0002"}}));
  EXPECT_EQ(routes_->held(), 0u);

  // The same box for later calls for 30 s, then nothing.
  Answer again = Wait(o.id);
  EXPECT_EQ(again.body()["ciphertext_base64"], held.body()["ciphertext_base64"]);
  loop_.Advance(30s);
  Answer late = Wait(o.id);
  EXPECT_EQ(late.status(), 404);
  EXPECT_EQ(late.body()["error"], protocol::kNotFoundMessage);
}

TEST_F(RoutesTest, EveryDeliveryIsAuditedWithItsAddressAndOneToAnotherAddressIsFlagged) {
  Start();
  Opened o = Create();
  // The default interval holds this call until the approval arrives.
  Answer terminal_held = Wait(o.id);  // the terminal's call, held when approval comes
  // The same wait from another client address, passed as the last argument of Call.
  Answer thief_held =
      Call("GET", "/api/v1/requests/" + o.id + "/wait?interval=5", {}, {}, "10.66.0.1");
  ASSERT_EQ(Decide(o, "approve").status(), 200);
  Answer thief_again = Call("GET", "/api/v1/requests/" + o.id + "/wait", {}, {}, "10.66.0.1");
  Answer terminal_again = Wait(o.id);
  // Every waiter gets the same secrets, whatever its address. The difference shows only in the
  // audit and the log.
  for (const Answer* a : {&terminal_held, &thief_held, &thief_again, &terminal_again}) {
    ASSERT_TRUE(a->sent());
    EXPECT_EQ(json::parse(key_.Open(a->body()["ciphertext_base64"]), nullptr, false),
              (json{{"DB_URL", "postgres://pw-db-0001@h/db"}, {"TOKEN", "tok-0002"}}));
  }

  std::vector<std::pair<std::string, json>> deliveries;
  for (const AuditEvent& e : audit_.events)
    if (e.kind == EventKind::kDelivered) deliveries.emplace_back(e.from, e.detail);
  // Copies after the first carry their copy number. Those sent to an address other than the first
  // copy's are flagged with that first address.
  auto flagged = [](int copy) {
    return json{{"copy", copy}, {"another_address", true}, {"first_to", "127.0.0.1"}};
  };
  // The first delivery has an empty detail. The fourth goes back to the first address, so it is
  // numbered but not flagged.
  EXPECT_EQ(deliveries, (std::vector<std::pair<std::string, json>>{
                            {"127.0.0.1", json::object()},
                            {"10.66.0.1", flagged(2)},
                            {"10.66.0.1", flagged(3)},
                            {"127.0.0.1", json{{"copy", 4}}},
                        }));
  EXPECT_NE(log_.find("warning: request " + o.id +
                      " delivered again, to 10.66.0.1; its first copy "
                      "went to 127.0.0.1"),
            std::string::npos)
      << log_;
}

TEST_F(RoutesTest, ThePageShowsTheFormatTheTerminalWillUseAndTheAuditACutOfWhatWasSent) {
  std::string bidi;
  // 5000 copies of a 3-byte character, 15000 bytes in all, so trimming and stripping are both
  // exercised.
  for (int i = 0; i < 5000; ++i) bidi += "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE
  struct Case {
    std::optional<std::string> sent;  // nullopt: no format member at all
    std::string shown;
  };
  // Only an exact "sh", "fish" or ".env" is shown as sent. Anything else, including an empty,
  // missing, padded, NUL-carrying or disguised value, shows as sh.
  const Case cases[] = {
      {"sh", "sh"},
      {"fish", "fish"},
      {".env", ".env"},
      {"", "sh"},
      {std::nullopt, "sh"},
      {"FISH", "sh"},  // tamrix compares exactly, so FISH renders as sh
      {".ENV", "sh"},
      {" fish", "sh"},
      {"fish\n", "sh"},
      {std::string("fish\0", 5), "sh"},
      {"dotenv", "sh"},
      {"\xE2\x80\xAE"
       "fish",
       "sh"},
      {bidi + "Format: fish (verified)", "sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::tamrix::test::Visible(c.sent.value_or("(none)")).substr(0, 80));
    audit_.events.clear();
    log_.clear();
    // A restart per case gives each format a fresh request table. The audit and log are cleared
    // first, so each event and line belongs to this case.
    Start();
    json extra = json::object();
    // A case without a format sends the member as JSON null.
    extra["format"] = c.sent ? json(*c.sent) : json(nullptr);
    Opened o = Create(extra);
    ASSERT_EQ(o.status, 201) << o.body;
    const std::string html = Page(o).html;
    EXPECT_NE(html.find("<dt>Format</dt><dd><code>" + c.shown + "</code></dd>"), std::string::npos);
    // The override character never reaches the page, whatever was sent.
    EXPECT_EQ(html.find("\xE2\x80\xAE"), std::string::npos);

    const AuditEvent& opened = audit_.events.front();
    EXPECT_EQ(opened.detail["format"], c.shown);
    // The sent value is kept only when it differs from what is shown. A missing value counts as
    // "", which differs from "sh".
    if (c.sent.value_or("") == c.shown) {
      EXPECT_FALSE(opened.detail.contains("format_sent"));
    } else {
      const std::string kept = opened.detail["format_sent"];
      // The kept value is at most 64 + 3 bytes and begins with the sent value's first bytes, up to
      // 60. The 15000-byte case is kept cut, and only the page and log are checked to be free of
      // the override.
      EXPECT_LE(kept.size(), 64u + 3);
      EXPECT_EQ(kept.substr(0, std::min<size_t>(kept.size(), 60)),
                c.sent.value_or("").substr(0, std::min<size_t>(kept.size(), 60)));
    }
    EXPECT_EQ(log_.find("\xE2\x80\xAE"), std::string::npos);
  }
}

TEST_F(RoutesTest, AHoldLastsTheIntervalAndNeverMoreThanThirtySeconds) {
  struct Case {
    std::string query;
    int64_t max_hold;
    std::chrono::milliseconds held;
  };
  // The hold is the requested interval capped at the smaller of max_hold and 30 s. A negative
  // value counts as 0. A value that does not parse, including one too large to fit, falls back to
  // the service's 5 s.
  const Case cases[] = {
      {"interval=2", 30, 2s},
      {"interval=100000", 30, 30s},
      {"interval=99999999999999999999", 30, 5s},  // not a number: the service's interval
      {"interval=-3", 30, 0s},
      {"interval=0", 30, 0s},
      {"", 30, 5s},
      {"interval=abc", 30, 5s},
      {"interval=100000", 3, 3s},
      {"interval=100000", 90, 30s},  // --max-hold cannot lift the cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " max_hold " + std::to_string(c.max_hold));
    Options opt;
    opt.max_hold = c.max_hold;
    // Expiry is set far beyond any hold, so only the interval ends these waits.
    opt.expires = 300;
    Start(opt);
    Opened o = Create();
    Answer w = Wait(o.id, c.query);
    // Stops 1 ms short of the expected end to show the wait is still open, then moves that last
    // millisecond.
    if (c.held > 0s) {
      loop_.Advance(c.held - 1ms);
      EXPECT_FALSE(w.sent());
      loop_.Advance(1ms);
    }
    ASSERT_TRUE(w.sent());
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body()["status"], "pending");
  }
}

TEST_F(RoutesTest, AHoldEndsWhenTheRequestExpiresWith404) {
  Options opt;
  // The interval is longer than the 3 s life of the request, so expiry, not the interval, ends the
  // hold at exactly 3000 ms.
  opt.interval = 10;
  opt.expires = 3;
  Start(opt);
  Opened o = Create();
  Answer w = Wait(o.id, "interval=10");
  loop_.Advance(2999ms);
  EXPECT_FALSE(w.sent());
  loop_.Advance(1ms);
  ASSERT_TRUE(w.sent());
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body()["error"], protocol::kNotFoundMessage);
  EXPECT_NE(Page(o).html.find("<h1>Expired</h1>"), std::string::npos);
  EXPECT_EQ(audit_.Kinds(), (std::vector<std::string>{"opened", "expired"}));
  EXPECT_NE(log_.find("request " + o.id + " expired"), std::string::npos);
  loop_.Advance(10s);
  // With the only request expired, the sweep timer stops and no timers remain.
  EXPECT_EQ(loop_.pending_timers(), 0u);  // the sweep stops with the table empty
}

TEST_F(RoutesTest, ADenialEndsTheHeldWaitAtOnceWith404) {
  Start();
  Opened o = Create();
  Answer held = Wait(o.id, "interval=5");
  Answer decided = Decide(o, "deny");
  EXPECT_EQ(decided.status(), 200);
  EXPECT_NE(decided.text().find("stops waiting"), std::string::npos);
  ASSERT_TRUE(held.sent());
  EXPECT_EQ(held.status(), 404);
  // The whole body is checked byte for byte: only the denial message, as the terminal expects it.
  EXPECT_EQ(held.text(), R"({"error":")" + std::string(protocol::kDeniedMessage) + R"("})");
  EXPECT_EQ(Wait(o.id).status(), 404);

  // A terminal that was between calls hears it at its next call, at once.
  Opened p = Create();
  EXPECT_EQ(Decide(p, "deny").status(), 200);
  Answer next = Wait(p.id, "interval=5");
  ASSERT_TRUE(next.sent());
  EXPECT_EQ(next.status(), 404);
  EXPECT_EQ(next.body()["error"], std::string(protocol::kDeniedMessage));
}

TEST_F(RoutesTest, StopAnswersHeldWaitsPendingAndLaterOnesAtOnce) {
  Start();
  Opened a = Create(), b = Create();
  Answer wa = Wait(a.id), wb = Wait(b.id), wb2 = Wait(b.id);
  // Stop answers every held wait, including two on the same request, with "pending" and leaves no
  // timers. Waits after Stop are answered at once in the same way.
  routes_->Stop();
  for (const Answer* w : {&wa, &wb, &wb2}) {
    ASSERT_TRUE(w->sent());
    EXPECT_EQ(w->body()["status"], "pending");
  }
  Answer late = Wait(a.id);
  ASSERT_TRUE(late.sent());
  EXPECT_EQ(late.body()["status"], "pending");
  EXPECT_EQ(loop_.pending_timers(), 0u);
}

TEST_F(RoutesTest, DoubledLeadingSlashesAreTheSamePaths) {
  // A base URL with a trailing slash gives "//api/v1/requests" and, later, "//a/...".
  for (const std::string prefix : {"/", "//", "///"}) {
    SCOPED_TRACE(prefix);
    Start();
    // The create path carries the doubled slashes. Later calls get the extra leading slashes as
    // their last argument; "/" adds none.
    Opened o = Create(json::object(), "127.0.0.1", prefix + "api/v1/requests");
    ASSERT_EQ(o.status, 201) << o.body;
    Answer held = Wait(o.id, "interval=5", prefix.substr(1));
    EXPECT_FALSE(held.sent());
    EXPECT_EQ(Page(o, prefix.substr(1)).status, 200);
    EXPECT_EQ(Decide(o, "approve", prefix.substr(1)).status(), 200);
    EXPECT_EQ(held.body()["status"], "ready");
  }
}

TEST_F(RoutesTest, OpenRequestsAreBoundedPerClientAddressWith429AndInAllWith503) {
  Options opt;
  opt.max_open = 4;
  opt.max_open_per_client = 2;
  // With at most 2 open per client and 4 in all, a third create from one address gets 429. Once
  // four are open, a create from a new address gets 503.
  Start(opt);
  Opened a1 = Create(json::object(), "10.0.0.1");
  Opened a2 = Create(json::object(), "10.0.0.1");
  ASSERT_EQ(a2.status, 201);
  Opened a3 = Create(json::object(), "10.0.0.1");
  EXPECT_EQ(a3.status, 429);
  EXPECT_EQ(a3.body["error"], "too many open requests from this address; try again later");
  ASSERT_EQ(Create(json::object(), "10.0.0.2").status, 201);
  ASSERT_EQ(Create(json::object(), "10.0.0.3").status, 201);
  Opened full = Create(json::object(), "10.0.0.4");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body["error"], "too many open requests; try again later");

  // A request that ends gives its place back.
  ASSERT_EQ(Decide(a1, "approve").status(), 200);
  EXPECT_EQ(Wait(a1.id).body()["status"], "ready");
  EXPECT_EQ(Create(json::object(), "10.0.0.1").status, 201);
}

TEST_F(RoutesTest, OpenRequestsAreBoundedPerNetworkWith429) {
  Options opt;
  opt.max_open_per_client = 2;
  opt.max_open_per_network = 3;
  // Addresses are grouped by their /24. Two creates from one address and one from a second fill
  // the network's 3, so a third address in the same /24 gets 429 while a different /24 still gets
  // 201.
  Start(opt);
  for (const char* from : {"10.0.0.1", "10.0.0.1", "10.0.0.2"})
    ASSERT_EQ(Create(json::object(), from).status, 201) << from;
  Opened refused = Create(json::object(), "10.0.0.3");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"], "too many open requests from this network; try again later");
  EXPECT_EQ(audit_.events.back().detail["reason"], "too many open from network");
  EXPECT_NE(log_.find("too many open requests from its network 10.0.0.0/24"), std::string::npos);
  EXPECT_EQ(Create(json::object(), "10.0.1.3").status, 201);
}

TEST_F(RoutesTest, EveryOtherPathIsAJson404) {
  Start();
  // Malformed ids, encoded slashes, empty or extra segments, wrong methods and unknown paths all
  // get a JSON object with an error string, never an HTML page.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/requests/00000000000000000000000000000000/wait?interval=1"},
           {"GET", "/api/v1/requests/x%2Fy/wait"},
           {"GET", "/api/v1/requests//wait"},
           {"GET", "/api/v1/requests/a/b/wait"},
           {"GET", "/api/v1/nothing"},
           {"GET", "/api/v1/requests"},
           {"DELETE", "/"},
           {"PUT", "/api/v1/requests"},
           {"GET", "/a/"},
           {"GET", "/approve/"},
           {"GET", "/favicon.ico"}}) {
    Answer a = Call(method, target);
    EXPECT_EQ(a.status(), 404) << method << " " << target;
    EXPECT_TRUE(a.body().is_object() && a.body()["error"].is_string())
        << method << " " << target << ": " << a.text();
  }
  // Only the root page answers 200 among these plain paths.
  EXPECT_EQ(Call("GET", "/").status(), 200);
}

TEST_F(RoutesTest, TheAuditTrailHasEveryEventAndNeverASecret) {
  Start();
  // Only TOKEN is asked for, so the opened event lists just that name.
  Opened o = Create({{"template_keys", {"TOKEN"}}});
  Answer held = Wait(o.id);
  PageForm page = Page(o);
  // The form post is made by hand to set a User-Agent, which the approved event records.
  Answer approved = Call("POST", o.link, "csrf=" + page.csrf + "&decision=approve",
                         {{"Cookie", page.cookie}, {"User-Agent", "Browser/1"}});
  ASSERT_EQ(approved.status(), 200);
  ASSERT_EQ(held.body()["status"], "ready");
  Opened d = Create(json::object(), "10.0.0.9");
  ASSERT_EQ(Decide(d, "deny").status(), 200);

  // The denied request's view and denial come from the default address, while its opening came
  // from the other address given to Create.
  EXPECT_EQ(audit_.Kinds(), (std::vector<std::string>{"opened", "viewed", "approved", "delivered",
                                                      "opened", "viewed", "denied"}));
  const AuditEvent& opened = audit_.events[0];
  EXPECT_EQ(opened.request, o.id);
  EXPECT_EQ(opened.bundle, "app");
  EXPECT_EQ(opened.from, "127.0.0.1");
  EXPECT_EQ(opened.detail["names"], (json{"TOKEN"}));
  EXPECT_EQ(opened.detail["format"], "fish");
  EXPECT_EQ(opened.detail["fingerprint"], KeyFingerprint(key_.pk.data(), key_.pk.size()));
  EXPECT_TRUE(opened.detail.contains("user_agent"));
  EXPECT_EQ(audit_.events[2].who, "link");
  EXPECT_EQ(audit_.events[2].detail["user_agent"], "Browser/1");
  EXPECT_EQ(audit_.events[6].who, "link");
  EXPECT_EQ(audit_.events[6].from, "127.0.0.1");
  EXPECT_EQ(audit_.events[4].from, "10.0.0.9");

  std::string all;
  for (const auto& e : audit_.events) all += e.detail.dump() + e.request + e.who + e.from + "\n";
  // The approval token is the link after the approve path prefix. It must never be written to the
  // audit or the log.
  const std::string token = o.link.substr(protocol::kApprovePath.size());
  // No secret value, token, form token or ciphertext may appear in any audit field.
  for (const std::string& s : {std::string("pw-db-0001"), std::string("tok-0002"), token, page.csrf,
                               held.body()["ciphertext_base64"].get<std::string>()})
    EXPECT_EQ(all.find(s), std::string::npos) << s;
  EXPECT_EQ(log_.find(token), std::string::npos);
  EXPECT_EQ(log_.find(page.csrf), std::string::npos);
}

TEST_F(RoutesTest, RefusalsAreAnsweredAndAuditedWithTheirReason) {
  Options opt;
  // One open request per client, so the final create from the same address is refused while `o` is
  // open.
  opt.max_open_per_client = 1;
  Start(opt);
  Opened o = Create();
  ASSERT_EQ(o.status, 201);
  PageForm page = Page(o);
  const std::string good_form = "csrf=" + page.csrf + "&decision=approve";
  const std::string token = o.link.substr(protocol::kApprovePath.size());
  struct Case {
    const char* reason;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"host", "GET", "/", "", {{"Host", "evil.example"}}, 403},
      {"origin",
       "POST",
       o.link,
       good_form,
       {{"Cookie", page.cookie}, {"Origin", "http://evil.example"}},
       403},
      {"cross-site",
       "POST",
       o.link,
       good_form,
       {{"Cookie", page.cookie}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"csrf", "POST", o.link, good_form, {}, 403},
      {"link", "GET", "/a/" + o.id, "", {}, 404},
      {"link", "POST", o.link + "0", good_form, {{"Cookie", page.cookie}}, 404},
      {"bad body", "POST", "/api/v1/requests", "{", {}, 400},
      {"too many open from client",
       "POST",
       "/api/v1/requests",
       json{{"client_pubkey", key_.Base64()}}.dump(),
       {},
       429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason) + " " + c.method + " " + c.target);
    const size_t before = audit_.events.size();
    Answer a = Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(a.status(), c.status) << a.text();
    // Exactly one event per refusal, so a refusal is neither lost nor audited twice.
    ASSERT_EQ(audit_.events.size(), before + 1);
    const AuditEvent& e = audit_.events.back();
    EXPECT_EQ(EventName(e.kind), "refused");
    EXPECT_EQ(e.detail["reason"], c.reason);
    EXPECT_EQ(e.from, "127.0.0.1");
    // The token must stay out of the refusal's detail even when the refused target carried it.
    EXPECT_EQ(e.detail.dump().find(token), std::string::npos);
  }
  EXPECT_EQ(Wait(o.id, "interval=0").body()["status"], "pending");  // nothing was decided
}

TEST_F(RoutesTest, ACreateWhoseKeyIsNotStandardBase64IsRefused) {
  Start();
  const std::string good = key_.Base64();
  ASSERT_EQ(Create().status, 201);
  // libsodium alone would read bytes from 0x80 up as digits: the letter is two of them.
  const std::string letter = "\xc3\xa9" + good.substr(2);
  std::string url_safe = good;
  // Maps to the URL-safe alphabet and forces "-_" at the start, so the key surely holds characters
  // outside standard base64.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  url_safe.replace(0, 2, "-_");
  // A 32-byte key is 44 characters in standard base64, with one trailing '='. Cutting to 43 drops
  // that pad, and the other cases add an extra '=' at either end.
  for (const std::string& bad : {letter, url_safe, good.substr(0, 43), good + "=", "=" + good}) {
    SCOPED_TRACE(bad);
    Answer a =
        Call("POST", std::string(protocol::kRequestsPath), "{\"client_pubkey\":\"" + bad + "\"}");
    EXPECT_EQ(a.status(), 400) << a.text();
    EXPECT_EQ(a.body().value("error", ""),
              "client_pubkey must be a 32-byte X25519 public key in standard base64");
  }
}

TEST_F(RoutesTest, AutoApproveAnswersTheFirstWaitWithReady) {
  Options opt;
  // With automatic approval, the first wait is answered ready with no decision posted. A later
  // wait gets the same box and the audit holds one approval.
  opt.auto_approve = true;
  Start(opt);
  Opened o = Create({{"template_keys", {"DB_URL"}}});
  Answer w = Wait(o.id);
  ASSERT_TRUE(w.sent());
  EXPECT_EQ(json::parse(key_.Open(w.body()["ciphertext_base64"]), nullptr, false),
            (json{{"DB_URL", "postgres://pw-db-0001@h/db"}}));
  EXPECT_EQ(Wait(o.id).body()["ciphertext_base64"], w.body()["ciphertext_base64"]);
  const std::vector<std::string> kinds = audit_.Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "approved"), 1);
}

TEST_F(RoutesTest, AnApprovalCountsOnlyOnceItsEventIsCommitted) {
  Start();
  // The fake audit holds its commits, so the approval's event stays on its way until Release.
  audit_.hold = true;
  Opened o = Create();
  Answer held = Wait(o.id, "interval=5");
  Answer approving = Decide(o, "approve");
  // The event is on its way to the disk: nothing has changed for the terminal yet, and no
  // other decision is taken meanwhile.
  EXPECT_FALSE(approving.sent());
  EXPECT_FALSE(held.sent());
  EXPECT_EQ(Wait(o.id, "interval=0").body()["status"], "pending");
  // While the approval awaits its commit, a denial gets 409: no second decision can be taken
  // meanwhile.
  EXPECT_EQ(Decide(o, "deny").status(), 409);
  const std::vector<std::string> before = audit_.Kinds();
  EXPECT_EQ(std::count(before.begin(), before.end(), "approved"), 0);

  // Releasing the commit completes the approval. It answers the decision and the held wait, and
  // the approval is audited before the delivery.
  audit_.Release();
  EXPECT_EQ(approving.status(), 200);
  ASSERT_TRUE(held.sent());
  EXPECT_EQ(held.body()["status"], "ready");
  std::vector<std::string> kinds = audit_.Kinds();
  const auto approved = std::find(kinds.begin(), kinds.end(), "approved");
  const auto delivered = std::find(kinds.begin(), kinds.end(), "delivered");
  EXPECT_LT(approved, delivered);
}

TEST_F(RoutesTest, WhileTheAuditCannotBeWrittenNothingIsApprovedAndThePageSaysSo) {
  Options opt;
  Start(opt);
  // While the audit cannot write, the page warns and an approval gets 503. The wait stays held and
  // the request pending.
  audit_.writable = false;
  Opened o = Create();
  Answer held = Wait(o.id, "interval=5");
  PageForm page = Page(o);
  EXPECT_NE(page.html.find("cannot record decisions now"), std::string::npos);
  Answer refused =
      Call("POST", o.link, "csrf=" + page.csrf + "&decision=approve", {{"Cookie", page.cookie}});
  EXPECT_EQ(refused.status(), 503);
  EXPECT_NE(refused.text().find("nothing was approved or sent"), std::string::npos);
  EXPECT_FALSE(held.sent());
  EXPECT_EQ(Wait(o.id, "interval=0").body()["status"], "pending");
  EXPECT_NE(log_.find("not made: the audit cannot record it"), std::string::npos);

  // Writing works again: the same request is approved, without anything restarted.
  audit_.writable = true;
  PageForm again = Page(o);
  EXPECT_EQ(again.html.find("cannot record decisions now"), std::string::npos);
  EXPECT_EQ(Decide(o, "approve").status(), 200);
  ASSERT_TRUE(held.sent());
  EXPECT_EQ(held.body()["status"], "ready");

  // The benchmarks' automatic approval keeps the same rule.
  Options automatic;
  automatic.auto_approve = true;
  // Restarted with automatic approval. Even then a wait gets 503 rather than ready until the audit
  // can write.
  Start(automatic);
  audit_.writable = false;
  Opened a = Create();
  EXPECT_EQ(Wait(a.id).status(), 503);
  audit_.writable = true;
  EXPECT_EQ(Wait(a.id).body()["status"], "ready");
}

TEST_F(RoutesTest, RefusalsPastTenFromOneNetworkInAMinuteAreCountedInOneRow) {
  Start();
  auto refused_rows = [&] {
    std::vector<const AuditEvent*> out;
    for (const AuditEvent& e : audit_.events)
      if (e.kind == EventKind::kRefused) out.push_back(&e);
    return out;
  };
  // Fifty unknown-bundle creates from five addresses in one /24, chosen by i % 5, all within the
  // same minute.
  for (int i = 0; i < 50; ++i) {
    Opened o = Create({{"bundle_id", "nope-" + std::to_string(i)}},
                      "127.0.0." + std::to_string(2 + i % 5));
    ASSERT_EQ(o.status, 404);
  }
  ASSERT_EQ(Create({{"bundle_id", "nope"}}, "10.1.2.3").status, 404);
  // Ten refusals from the /24 are recorded row by row and the other 40 are only counted. The other
  // network adds its own row: 11.
  EXPECT_EQ(refused_rows().size(), 11u);  // ten of 127.0.0.0/24, one of 10.1.2.0/24

  // The minute closes and one summary row for the /24 records the 40 counted refusals, their
  // reasons and addresses.
  loop_.Advance(60s);
  std::vector<const AuditEvent*> rows = refused_rows();
  ASSERT_EQ(rows.size(), 12u);
  const AuditEvent& summary = *rows.back();
  EXPECT_EQ(summary.from, "127.0.0.0/24");
  EXPECT_EQ(summary.detail["reason"], "repeated");
  EXPECT_EQ(summary.detail["count"], 40);
  EXPECT_EQ(summary.detail["reasons"], (json{{"unknown bundle", 40}}));
  EXPECT_EQ(summary.detail["addresses"],
            (json{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}));
  EXPECT_NE(log_.find("refused 40 more call(s) from 127.0.0.0/24"), std::string::npos);

  // A new window records again; the service's stop writes what the window counted so far.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Create({{"bundle_id", "x"}}, "127.0.0.2").status, 404);
  EXPECT_EQ(refused_rows().size(), 22u);
  routes_->Stop();
  ASSERT_EQ(refused_rows().size(), 23u);
  EXPECT_EQ(refused_rows().back()->detail["count"], 2);
}

}  // namespace
}  // namespace tamrix::service
