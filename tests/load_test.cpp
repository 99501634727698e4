// The service under a team's load, as a real tamrix-service process on 127.0.0.1: a thousand
// held wait calls approved through their pages, dripping headers, a header bomb, a create
// flood, pipelining, an interval bomb and a stop under a slow connection. Sizes are bounded and
// every loop ends by itself; latencies are measured and printed, and asserted only with
// generous bounds (the hard targets are scripts/bench's).

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

using test::StatusKiB;

// VmHWM: peak resident memory in KiB.
long PeakKiB(pid_t pid) { return StatusKiB(pid, "VmHWM"); }

using test::RaiseDescriptorLimit;

using Answer = test::HttpAnswer;
using test::ReadAnswer;

std::string Request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
  if (body.empty() && method != "POST") return test::HttpRequest(method, target);
  return test::HttpRequest(method, target, body, {"Content-Type: application/json"});
}

using Key = test::ClientKey;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A size from the environment (scripts/bench runs larger ones), else `fallback`.
int Size(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

class LoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RaiseDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
  }

  // Starts the service with `flags` over a bundle of `count` variables V0000...; sets port_.
  void Start(std::vector<std::string> flags, int count = 10) {
    std::string env;
    for (int i = 0; i < count; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "V%04d=value-%04d\n", i, i);
      env += line;
    }
    std::vector<std::string> argv{"--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(dir_.Write("load.env", env).string());
    service_ = std::make_unique<test::ServiceProcess>(argv, dir_.path() / "service");
    port_ = service_->WaitListening();
    ASSERT_NE(port_, 0) << service_->Err();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A create call on its own connection: the latency and the answer.
  std::pair<double, int> TimedCreate() {
    Key k;
    test::RawConnection c(port_);
    std::string buf;
    const auto t0 = std::chrono::steady_clock::now();
    c.Send(Request("POST", "/api/v1/requests", json{{"client_pubkey", k.Base64()}}.dump()));
    std::optional<Answer> a = ReadAnswer(c, buf);
    return {Ms(std::chrono::steady_clock::now() - t0).count(), a ? a->status : 0};
  }

  void SetUp() override {
    if (!std::filesystem::exists(test::ServiceBinary()))
      GTEST_SKIP() << test::ServiceBinary() << " is not built";
  }

  test::TempDir dir_;
  std::unique_ptr<test::ServiceProcess> service_;
  int port_ = 0;
};

TEST_F(LoadTest, AThousandHeldWaitsAreEachApprovedThroughTheirPageAndGetTheirOwnVariables) {
  const int kTotal = Size("TAMRIX_LOAD_WAITS", 1000);
  const int kProcesses = std::min(kTotal, Size("TAMRIX_LOAD_PROCESSES", 20));
  const int kRaw = kTotal - kProcesses;
  const std::string room = std::to_string(2 * kTotal + 100);
  Start({"--interval", "30", "--expires", "600", "--max-open", room, "--max-open-per-client", room,
         "--max-open-per-network", room, "--max-connections-per-address", room,
         "--max-connections-per-network", room},
        kTotal);

  // Real tamrix get processes, each asking for its own variable.
  std::vector<std::unique_ptr<test::Process>> gets;
  for (int i = 0; i < kProcesses; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "V%04d", i);
    gets.push_back(std::make_unique<test::Process>(
        std::vector<std::string>{test::TamrixBinary().string(), "get", "--api-base", Url(),
                                 "--keys", name},
        dir_.path() / ("get" + std::to_string(i))));
  }

  // The rest from raw connections: a create, then a wait held on the same connection.
  struct Raw {
    std::unique_ptr<test::RawConnection> conn;
    std::string buf, id, link, name;
    Key key;
  };
  std::vector<Raw> raws(kRaw);
  std::vector<double> create_ms;
  for (int i = 0; i < kRaw; ++i) {
    Raw& r = raws[i];
    char name[16];
    std::snprintf(name, sizeof name, "V%04d", kProcesses + i);
    r.name = name;
    r.conn = std::make_unique<test::RawConnection>(port_);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.conn->Send(
        Request("POST", "/api/v1/requests",
                json{{"client_pubkey", r.key.Base64()}, {"template_keys", {r.name}}}.dump())));
    std::optional<Answer> a = ReadAnswer(*r.conn, r.buf);
    create_ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(a && a->status == 201) << i << ": " << (a ? a->body : "no answer");
    json body = json::parse(a->body);
    r.id = body["id"];
    r.link = body["verification_uri_complete"];
    ASSERT_TRUE(r.conn->Send(Request("GET", "/api/v1/requests/" + r.id + "/wait?interval=30")));
  }
  // The processes' links, from their prompts.
  std::vector<std::string> links;
  for (int i = 0; i < kProcesses; ++i) {
    std::string link;
    for (int tries = 0; tries < 3000 && link.empty(); ++tries) {
      std::smatch m;
      const std::string out = test::ReadFile(dir_.path() / ("get" + std::to_string(i) + ".out"));
      if (std::regex_search(out, m, std::regex(R"((/a/[A-Za-z0-9_-]+))")))
        link = m[1].str();
      else
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(link.empty()) << "tamrix get " << i << " printed no link";
    links.push_back(link);
  }

  // While all of them wait: new create calls.
  std::vector<double> loaded_create_ms;
  for (int i = 0; i < 50; ++i) {
    auto [ms, status] = TimedCreate();
    EXPECT_EQ(status, 201);
    loaded_create_ms.push_back(ms);
  }

  // Every request approved through its page, the way a browser does it.
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(60, 0);
  std::vector<double> page_ms;
  auto approve = [&](const std::string& link) {
    const auto t0 = std::chrono::steady_clock::now();
    auto page = browser.Get(link);
    page_ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    if (!page || page->status != 200) return false;
    std::smatch m;
    if (!std::regex_search(page->body, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")))
      return false;
    const std::string cookie = page->get_header_value("Set-Cookie");
    auto res = browser.Post(link, {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                            httplib::Params{{"csrf", m[1].str()}, {"decision", "approve"}});
    return res && res->status == 200;
  };
  for (const std::string& link : links) EXPECT_TRUE(approve(link)) << link;
  for (Raw& r : raws) EXPECT_TRUE(approve(r.link)) << r.id;

  // Every raw waiter gets its own variable; one whose hold ended before asks again.
  int delivered = 0;
  for (Raw& r : raws) {
    for (int round = 0; round < 3; ++round) {
      std::optional<Answer> a = ReadAnswer(*r.conn, r.buf);
      if (!a) break;
      json body = json::parse(a->body, nullptr, false);
      if (body.value("status", "") == "pending") {
        r.conn->Send(Request("GET", "/api/v1/requests/" + r.id + "/wait?interval=30"));
        continue;
      }
      EXPECT_EQ(body.value("status", ""), "ready") << a->body;
      json vars = json::parse(r.key.Open(body.value("ciphertext_base64", "")), nullptr, false);
      EXPECT_EQ(vars, (json{{r.name, "value-" + r.name.substr(1)}}));
      delivered += vars == json{{r.name, "value-" + r.name.substr(1)}};
      break;
    }
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::optional<int> status = gets[i]->Wait(120s);
    ASSERT_TRUE(status) << "tamrix get " << i << " still runs";
    EXPECT_EQ(*status, 0) << gets[i]->Err();
    char want[40];
    std::snprintf(want, sizeof want, "export V%04d=value-%04d\n", i, i);
    const std::string out = test::ReadFile(dir_.path() / ("get" + std::to_string(i) + ".out"));
    EXPECT_NE(out.find(want), std::string::npos)
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    delivered += out.find(want) != std::string::npos;
  }
  EXPECT_EQ(delivered, kTotal);

  const long peak = PeakKiB(service_->pid());
  std::printf(
      "load: %d held waits (%d tamrix get, %d raw), %d delivered\n"
      "load: create p50 %.1f ms p99 %.1f ms (filling); %.1f / %.1f ms with all waiting\n"
      "load: approval page p50 %.1f ms p99 %.1f ms; service peak RSS %.1f MiB\n",
      kTotal, kProcesses, kRaw, delivered, Percentile(create_ms, 0.5), Percentile(create_ms, 0.99),
      Percentile(loaded_create_ms, 0.5), Percentile(loaded_create_ms, 0.99),
      Percentile(page_ms, 0.5), Percentile(page_ms, 0.99), peak / 1024.0);
  // Generous bounds: the 200 ms targets are measured by scripts/bench.
  EXPECT_LT(Percentile(page_ms, 0.99), 5000);
  EXPECT_LT(Percentile(loaded_create_ms, 0.99), 5000);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024);
}

// What one held wait call costs the service in user space: its connection, its parked
// answer and its timer, with no read buffer and no parser while it waits.
TEST_F(LoadTest, AHeldWaitCostsTheServiceAtMostTwoKiB) {
  if (test::kSanitized) GTEST_SKIP() << "the memory bound holds for the normal build only";
  const int kWaits = Size("TAMRIX_LOAD_HELD", 2000);
  const std::string room = std::to_string(kWaits + 100);
  Start({"--interval", "30", "--expires", "600", "--max-open", room, "--max-open-per-client", room,
         "--max-open-per-network", room, "--max-connections-per-address", room,
         "--max-connections-per-network", room});
  // The requests first, on one connection, so that what follows is the waits' own cost.
  std::vector<std::string> ids;
  {
    test::RawConnection c(port_);
    std::string buf;
    for (int i = 0; i < kWaits; ++i) {
      Key k;
      c.Send(Request("POST", "/api/v1/requests", json{{"client_pubkey", k.Base64()}}.dump()));
      std::optional<Answer> a = ReadAnswer(c, buf);
      ASSERT_TRUE(a && a->status == 201) << i;
      ids.push_back(json::parse(a->body)["id"]);
    }
  }
  // Resident memory once it no longer changes: two equal samples a second apart, or 20 s.
  auto settled = [&] {
    long last = StatusKiB(service_->pid(), "VmRSS");
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(1s);  // sampling a settling value, not a timing bound
      const long now = StatusKiB(service_->pid(), "VmRSS");
      if (now == last) break;
      last = now;
    }
    return last;
  };
  const long before = settled();
  std::vector<std::unique_ptr<test::RawConnection>> waits;
  for (const std::string& id : ids) {
    waits.push_back(std::make_unique<test::RawConnection>(port_));
    ASSERT_TRUE(waits.back()->Send(Request("GET", "/api/v1/requests/" + id + "/wait?interval=30")));
  }
  const long after = settled();
  const double per_wait = static_cast<double>(after - before) / kWaits;
  std::printf("load: %d held waits: resident %.1f MiB -> %.1f MiB, %.2f KiB per held wait\n",
              kWaits, before / 1024.0, after / 1024.0, per_wait);
  // None of them was answered: they are all still held.
  std::string buf;
  EXPECT_FALSE(waits.back()->ReadUntil(
      &buf, [](std::string_view b) { return !b.empty(); }, 100ms));
  EXPECT_GT(after, before);
  EXPECT_LE(per_wait, 2.0);
}

TEST_F(LoadTest, DrippingHeadersAreCutAtTheDeadlineWhileOtherCallsAreServed) {
  const int kDrips = Size("TAMRIX_LOAD_DRIPS", 200);
  Start({"--max-connections-per-address", std::to_string(kDrips + 100),
         "--max-connections-per-network", std::to_string(kDrips + 100)});
  struct Drip {
    std::unique_ptr<test::RawConnection> conn;
    std::string buf;
    std::optional<std::chrono::steady_clock::time_point> cut;
  };
  std::vector<Drip> drips(kDrips);
  const auto start = std::chrono::steady_clock::now();
  for (Drip& d : drips) {
    d.conn = std::make_unique<test::RawConnection>(port_);
    ASSERT_TRUE(d.conn->Send("GET / HTTP/1.1\r\nX-Slow: "));
  }
  std::vector<double> other_ms;
  // One byte per connection about every second; each round also times a create call. Ends
  // when every connection is cut, or after 60 s.
  while (std::chrono::steady_clock::now() - start < 60s) {
    size_t open = 0;
    for (Drip& d : drips) {
      if (d.cut) continue;
      const bool sent = d.conn->Send("a");
      d.conn->ReadUntil(
          &d.buf, [](std::string_view b) { return !b.empty(); }, 1ms);
      if (!sent || d.conn->closed())
        d.cut = std::chrono::steady_clock::now();
      else
        ++open;
    }
    if (open == 0) break;
    auto [ms, status] = TimedCreate();
    EXPECT_EQ(status, 201);
    other_ms.push_back(ms);
    std::this_thread::sleep_for(800ms);  // the drip rate, not a wait for an outcome
  }
  double first = 1e9, last = 0;
  for (Drip& d : drips) {
    ASSERT_TRUE(d.cut) << "a dripping connection was never cut";
    const double s = std::chrono::duration<double>(*d.cut - start).count();
    first = std::min(first, s);
    last = std::max(last, s);
    if (!d.buf.empty()) {
      EXPECT_EQ(d.buf.rfind("HTTP/1.1 408", 0), 0u) << d.buf;
    }
  }
  std::printf(
      "load: %d dripping connections cut between %.1f s and %.1f s; other calls p50 "
      "%.1f ms p99 %.1f ms (%zu calls)\n",
      kDrips, first, last, Percentile(other_ms, 0.5), Percentile(other_ms, 0.99), other_ms.size());
  EXPECT_GE(first, 9.0);  // the header deadline is 10 s
  EXPECT_LT(Percentile(other_ms, 0.99), 5000);
  EXPECT_LT(PeakKiB(service_->pid()), 64 * 1024);
}

TEST_F(LoadTest, AbuseIsAnsweredByItsLimitAndMemoryStaysSmall) {
  Start({"--max-hold", "2"});

  // A header bomb: a million headers, sent until the service stops reading.
  {
    test::RawConnection c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += "X-Bomb-" + std::to_string(i) + ": b\r\n";
    for (int i = 0; i < 1000 && c.Send(chunk); ++i) {
    }
    const std::string got = c.ReadToEnd(30s);
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 431", 0) == 0) << got.substr(0, 200);
    EXPECT_TRUE(c.closed());
  }

  // An interval bomb is held for the service's longest hold (2 s here), not for the request's
  // lifetime.
  {
    Key k;
    test::RawConnection c(port_);
    std::string buf;
    c.Send(Request("POST", "/api/v1/requests", json{{"client_pubkey", k.Base64()}}.dump()));
    std::optional<Answer> created = ReadAnswer(c, buf);
    ASSERT_TRUE(created && created->status == 201);
    const std::string id = json::parse(created->body)["id"];
    const auto t0 = std::chrono::steady_clock::now();
    c.Send(Request("GET", "/api/v1/requests/" + id + "/wait?interval=100000"));
    std::optional<Answer> a = ReadAnswer(c, buf, 60s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(a);
    EXPECT_EQ(json::parse(a->body)["status"], "pending");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 25s);
  }

  // A create flood from one address: it fills its share of 20, the rest is 429 with a reason.
  {
    test::RawConnection c(port_);
    std::string buf;
    int opened = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
      Key k;
      c.Send(Request("POST", "/api/v1/requests", json{{"client_pubkey", k.Base64()}}.dump()));
      std::optional<Answer> a = ReadAnswer(c, buf);
      ASSERT_TRUE(a) << i;
      if (a->status == 201) ++opened;
      if (a->status == 429) {
        ++refused;
        EXPECT_EQ(json::parse(a->body)["error"],
                  "too many open requests from this address; try again later");
      }
    }
    EXPECT_EQ(opened, 19);  // the interval bomb's request holds the 20th place
    EXPECT_EQ(refused, 1981);
  }

  // Three pipelined calls on one connection: three answers, in order.
  {
    test::RawConnection c(port_);
    c.Send(Request("GET", "/") + Request("GET", "/nothing") + Request("GET", "/"));
    std::string buf;
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i)
      if (std::optional<Answer> a = ReadAnswer(c, buf)) statuses.push_back(a->status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));
  }

  const long peak = PeakKiB(service_->pid());
  std::printf(
      "load: after header bomb, interval bomb, create flood, pipelining: service peak RSS %.1f "
      "MiB\n",
      peak / 1024.0);
  EXPECT_LT(peak, 64 * 1024);
}

TEST_F(LoadTest, SigtermUnderASlowConnectionAnswersHeldWaitsAndExitsZero) {
  Start({"--interval", "30"});
  Key k;
  test::RawConnection waiter(port_);
  std::string buf;
  waiter.Send(Request("POST", "/api/v1/requests", json{{"client_pubkey", k.Base64()}}.dump()));
  std::optional<Answer> created = ReadAnswer(waiter, buf);
  ASSERT_TRUE(created && created->status == 201);
  const std::string id = json::parse(created->body)["id"];
  waiter.Send(Request("GET", "/api/v1/requests/" + id + "/wait?interval=30"));

  test::RawConnection slow(port_);
  slow.Send("GET / HTTP/1.1\r\nX-Slow: a");
  // The held wait is parked once a second call on another connection is answered after it.
  ASSERT_EQ(TimedCreate().second, 201);

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(service_->pid(), SIGTERM), 0);
  slow.Send("b");
  std::optional<int> status = service_->Wait(20s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(status) << "still running after 20 s";
  EXPECT_EQ(*status, 0) << service_->Err();
  std::optional<Answer> held = ReadAnswer(waiter, buf, 10s);
  ASSERT_TRUE(held);
  EXPECT_EQ(json::parse(held->body)["status"], "pending");
  std::printf("load: SIGTERM with a dripping connection and a held wait: exit %d after %.2f s\n",
              *status, took);
}

}  // namespace
}  // namespace tamrix
