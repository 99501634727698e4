// What a person with a browser sees: the page every unusable link gets, what the approval page
// says about the request, and pages in place of JSON errors for browsers.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/testing/routes_fixture.hpp"
#include "service/web/accept.hpp"

namespace tamrix::service {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr std::string_view kGoneText =
    "<h1>This link is not valid or has expired</h1>\n"
    "<p class=\"lead\">Ask the person at the terminal to start again.</p>\n";

constexpr std::string_view kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
    "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7";

// With the right token, a closed request's link says what became of it and when; the same
// URLs with a wrong token, and unknown, forged or cut links, all get one page, byte for byte:
// the page tells a guesser nothing about which it was.
TEST_F(RoutesTest, ClosedLinksSayWhatHappenedToTheirHolderAndNothingToAGuesser) {
  struct Case {
    const char* name;
    // Takes the request to its state.
    std::function<void(const Opened&)> close;
    int status;
    std::string says;  // in the right link's page
  };
  const std::vector<Case> cases = {
      {"open", [](const Opened&) {}, 200, "<h1>Approve access to"},
      {"expired", [this](const Opened&) { loop_.Advance(301s); }, 200,
       "<h1>Expired</h1>\n<p class=\"lead\">This request expired at "},
      {"approved", [this](const Opened& o) { EXPECT_EQ(Decide(o, "approve").status(), 200); }, 200,
       "<h1>Approved</h1>\n<p class=\"lead\">This request was approved at "},
      {"denied", [this](const Opened& o) { EXPECT_EQ(Decide(o, "deny").status(), 200); }, 200,
       "<h1>Denied</h1>\n<p class=\"lead\">This request was denied at "},
      {"denial reported",
       [this](const Opened& o) {
         EXPECT_EQ(Decide(o, "deny").status(), 200);
         EXPECT_EQ(Wait(o.id).status(), 404);
       },
       200, "<h1>Denied</h1>"},
      {"delivered",
       [this](const Opened& o) {
         EXPECT_EQ(Decide(o, "approve").status(), 200);
         EXPECT_EQ(Wait(o.id).body()["status"], "ready");
       },
       200, "the terminal received its variables at "},
      {"delivery's grace over",
       [this](const Opened& o) {
         EXPECT_EQ(Decide(o, "approve").status(), 200);
         EXPECT_EQ(Wait(o.id).body()["status"], "ready");
         loop_.Advance(60s);
       },
       200, "<h1>Delivered</h1>"},
      {"abandoned",
       [this](const Opened& o) {
         loop_.Advance(11s);  // the interval (5 s) and the slack (5 s) past the last call
         EXPECT_EQ(Decide(o, "approve").status(), 409);
       },
       200, "<h1>The terminal stopped waiting</h1>"},
  };
  const auto wrong = [](const Opened& o) {
    std::vector<std::string> targets;
    std::string flipped = o.link;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    targets.push_back(flipped);
    targets.push_back(o.link.substr(0, o.link.size() - 5));  // cut short
    targets.push_back(std::string(protocol::kApprovePath) + o.id);
    targets.push_back(o.link + "x");
    targets.push_back(std::string(protocol::kApprovePath));
    return targets;
  };
  std::string generic;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Opened o = Create();
    ASSERT_EQ(o.status, 201) << o.body;
    EXPECT_LE(o.link.size(), 30u);
    c.close(o);
    const std::vector<std::pair<std::string, std::string>> browser = {
        {"Accept", std::string(kBrowserAccept)}};
    Answer right = Call("GET", o.link, {}, browser);
    EXPECT_EQ(right.status(), c.status);
    EXPECT_NE(right.text().find(c.says), std::string::npos) << right.text();
    for (const std::string& target : wrong(o)) {
      SCOPED_TRACE(target);
      Answer a = Call("GET", target, {}, browser);
      ASSERT_TRUE(a.sent());
      EXPECT_EQ(a.status(), 404);
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("Set-Cookie"), "");
      EXPECT_NE(a.text().find(kGoneText), std::string::npos) << a.text();
      if (generic.empty()) generic = a.text();
      EXPECT_EQ(a.text(), generic);
    }
  }
}

// The page says whether the terminal is still there: held, or between two wait calls within
// its interval, it is waiting; after its interval and the slack, or once its held wait hung
// up, it stopped, and approving is refused and closes the request.
TEST_F(RoutesTest, ThePageSaysWhetherTheTerminalIsWaiting) {
  struct Case {
    const char* name;
    std::function<void(const Opened&)> then;
    std::string says;
    int approve_status;
  };
  const std::vector<Case> cases = {
      {"just opened", [](const Opened&) {}, "The terminal is waiting.", 200},
      {"between two calls",
       [this](const Opened& o) {
         EXPECT_EQ(Wait(o.id, "interval=0").body()["status"], "pending");
         loop_.Advance(9s);
       },
       "The terminal is waiting.", 200},
      {"held",
       [this](const Opened& o) {
         EXPECT_FALSE(Wait(o.id, "interval=30").sent());
         loop_.Advance(20s);
       },
       "The terminal is waiting.", 200},
      {"silent past its interval",
       [this](const Opened& o) {
         EXPECT_EQ(Wait(o.id, "interval=0").body()["status"], "pending");
         loop_.Advance(11s);
       },
       "The terminal stopped waiting 11 seconds ago.", 409},
      {"hung up while held",
       [this](const Opened& o) {
         http::Request r;
         r.method = "GET";
         r.path =
             std::string(protocol::kRequestsPath) + "/" + o.id + std::string(protocol::kWaitSuffix);
         r.query = "interval=30";
         r.remote = "127.0.0.1";
         std::function<void()> closed;
         routes_->Handle(std::move(r), http::Reply([](http::Response) {}, [] { return true; },
                                                   [&closed](std::function<void()> fn) {
                                                     closed = std::move(fn);
                                                   }));
         loop_.Advance(2s);
         ASSERT_TRUE(closed);
         closed();
         EXPECT_EQ(routes_->held(), 0u);
         loop_.Advance(1s);
       },
       "The terminal stopped waiting 1 second ago.", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audit_.events.clear();
    Start();
    Opened o = Create();
    c.then(o);
    EXPECT_NE(Page(o).html.find(c.says), std::string::npos) << Page(o).html;
    Answer approved = Decide(o, "approve");
    EXPECT_EQ(approved.status(), c.approve_status) << approved.text();
    if (c.approve_status != 409) continue;
    EXPECT_NE(approved.text().find("The terminal stopped waiting"), std::string::npos);
    EXPECT_EQ(audit_.Kinds().back(), "abandoned");
    EXPECT_EQ(Wait(o.id, "interval=0").status(), 404);  // closed for the terminal too
    EXPECT_NE(Page(o).html.find("<h1>The terminal stopped waiting</h1>"), std::string::npos);
  }
}

// A reload that changes the interval changes what later creates are told: each terminal is
// judged by the interval it was told, whichever side of the reload its request opened on.
TEST_F(RoutesTest, ATerminalIsJudgedByTheIntervalItWasTold) {
  struct Case {
    const char* name;
    int64_t at_start, reloaded;
    bool opened_after_reload;
    std::chrono::seconds silent;
    int approve_status;
  };
  const Case cases[] = {
      {"raised, opened after, sleeping its interval", 5, 20, true, 22s, 200},
      {"raised, opened after, silent past it", 5, 20, true, 26s, 409},
      {"raised, opened before, silent past its own", 5, 20, false, 11s, 409},
      {"lowered, opened before, sleeping its interval", 20, 5, false, 22s, 200},
      {"lowered, opened after, silent past it", 20, 5, true, 11s, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.interval = c.at_start;
    Start(options);
    Options reloaded = options;
    reloaded.interval = c.reloaded;
    Opened o;
    if (!c.opened_after_reload) o = Create();
    routes_->Reconfigure(reloaded);
    if (c.opened_after_reload) o = Create();
    ASSERT_EQ(o.status, 201);
    EXPECT_EQ(o.body["interval"], c.opened_after_reload ? c.reloaded : c.at_start);
    EXPECT_EQ(Wait(o.id, "interval=0").body()["status"], "pending");
    loop_.Advance(c.silent);
    Answer approved = Decide(o, "approve");
    EXPECT_EQ(approved.status(), c.approve_status) << approved.text();
  }
}

// The bundle by its name alone, and what asked (the create call's User-Agent) under
// "Requested by", escaped, made inert and cut; the audit keeps what was sent.
TEST_F(RoutesTest, TheApprovalPageShowsTheBundleByNameAndWhatAsked) {
  const std::string long_agent(5000, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> agent;  // nullopt: no User-Agent header
    std::string shown;
  };
  const Case cases[] = {
      {"tamrix", "tamrix/v0.1.0", "<dd>tamrix/v0.1.0</dd>"},
      {"none", std::nullopt, "<dd><em class=\"empty\">not given</em></dd>"},
      {"markup", "<b>\"x\" & 'y'</b>",
       "<dd>&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;</dd>"},
      {"bidi and controls",
       "a\xE2\x80\xAE"
       "b\x1b[2J",
       "<dd>a\\u202eb\\u001b[2J</dd>"},
      {"long", long_agent, "<dd>" + std::string(197, 'x') + "\xE2\x80\xA6</dd>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audit_.events.clear();
    Start();
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.agent) headers.emplace_back("User-Agent", *c.agent);
    Answer created = Call("POST", std::string(protocol::kRequestsPath),
                          json{{"client_pubkey", key_.Base64()}}.dump(), headers);
    ASSERT_EQ(created.status(), 201) << created.text();
    Opened o;
    o.id = created.body()["id"];
    o.link = created.body()["verification_uri_complete"];
    const std::string html = Page(o).html;
    EXPECT_NE(html.find("<dt>Requested by</dt>" + c.shown + "\n<dt>Requested from</dt>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<dt>Bundle</dt><dd>app</dd>"), std::string::npos);
    EXPECT_EQ(html.find(bundles_[0].id), std::string::npos) << "the bundle's id is on the page";
    ASSERT_FALSE(audit_.events.empty());
    EXPECT_EQ(audit_.events[0].kind, EventKind::kOpened);
    EXPECT_EQ(audit_.events[0].detail.value("user_agent", "?"), c.agent.value_or(""));
  }
}

// A browser (its Accept prefers HTML and takes no JSON) gets a page with the status the JSON
// would have had; API clients keep the JSON bytes.
TEST_F(RoutesTest, BrowsersGetPagesWhereApiClientsGetJson) {
  struct Case {
    const char* method;
    std::string target;  // "{id}" stands for an open request's id
    std::string accept;  // empty: no Accept header
    std::string type;
    int status;
    std::string text;  // in the page, or the whole JSON body
    std::string body = {};
  };
  const std::string html = "text/html; charset=utf-8", json_type = "application/json";
  const std::string not_found = "<h1>Not found</h1>";
  const std::string gone(kGoneText);
  const Case cases[] = {
      {"GET", "/nope", std::string(kBrowserAccept), html, 404, not_found},
      {"GET", "/nope", "text/html", html, 404, not_found},
      {"GET", "/nope", "TEXT/HTML;q=0.5", html, 404, not_found},
      {"GET", "/nope", "application/json;q=0, text/html", html, 404, not_found},
      {"GET", "/nope", "", json_type, 404, R"({"error":"not found"})"},
      {"GET", "/nope", "*/*", json_type, 404, R"({"error":"not found"})"},
      {"GET", "/nope", "text/html, application/json", json_type, 404, R"({"error":"not found"})"},
      {"GET", "/nope", "text/html, application/problem+json", json_type, 404,
       R"({"error":"not found"})"},
      {"GET", "/nope", "text/html;q=0, */*", json_type, 404, R"({"error":"not found"})"},
      {"GET", "/api/v1/requests/zz/wait", "text/html", html, 404, not_found},
      {"GET", "/api/v1/requests/zz/wait", "*/*", json_type, 404,
       R"({"error":"request expired or not found"})"},
      {"GET", "/a/zz/passkey", "text/html", html, 404, gone},
      {"POST", "/a/zz/passkey", "text/html", html, 404, gone},
      {"POST", "/a/zz/passkey", "application/json", json_type, 404,
       R"({"error":"This link is not valid or has expired. Ask the person at the terminal to )"
       R"(start again."})"},
      {"POST", "{link}/passkey", "text/html", html, 400,
       "<p class=\"lead\">Malformed JSON: the body must be one JSON object</p>", "{"},
      {"POST", "{link}", "text/html", html, 400, "<p class=\"lead\">Request body too large</p>",
       std::string(70 * 1024, 'x')},
      {"POST", "/api/v1/requests", "text/html", html, 400, "Malformed JSON", "{"},
      {"POST", "/api/v1/requests", "*/*", json_type, 400,
       R"({"error":"malformed JSON: the body must be one JSON object"})", "{"},
      // Answers that are not errors stay as they are.
      {"GET", "/", "text/html", html, 200, "This service is running."},
      {"GET", "/api/v1/requests/{id}/wait?interval=0", "text/html", json_type, 200,
       R"({"status":"pending"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " Accept: " + c.accept);
    Start();
    Opened o = Create();
    ASSERT_EQ(o.status, 201);
    std::string target = c.target;
    if (size_t at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, o.id);
    if (size_t at = target.find("{link}"); at != std::string::npos) target.replace(at, 6, o.link);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.accept.empty()) headers.emplace_back("Accept", c.accept);
    Answer a = Call(c.method, target, c.body, headers);
    ASSERT_TRUE(a.sent());
    EXPECT_EQ(a.status(), c.status);
    EXPECT_EQ(a.header("Content-Type"), c.type);
    if (c.type == json_type) {
      EXPECT_EQ(a.text(), c.text);
    } else {
      EXPECT_NE(a.text().find(c.text), std::string::npos) << a.text();
      EXPECT_EQ(a.text().find("{\"error\""), std::string::npos);
    }
  }
}

TEST(WantsHtml, OnlyWhenHtmlIsTakenAndJsonIsNot) {
  const std::pair<std::string_view, bool> cases[] = {
      {kBrowserAccept, true},
      {"text/html", true},
      {" text/html ; q=1 ", true},
      {"text/html;level=1;q=0.1", true},
      {"", false},
      {"*/*", false},
      {"text/*", false},
      {"application/json", false},
      {"text/html,application/json", false},
      {"application/json;q=0.1,text/html", false},
      {"application/json;q=0,text/html", true},
      {"text/html;q=0", false},
      {"text/html;q=zero", false},
      {"text/html;q=-1", false},
      {"application/vnd.api+json,text/html", false},
      {"text/htmlx", false},
  };
  for (const auto& [accept, want] : cases) EXPECT_EQ(WantsHtml(accept), want) << accept;
}

}  // namespace
}  // namespace tamrix::service
