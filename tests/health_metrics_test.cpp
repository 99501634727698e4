// Health, readiness and metrics of the real tamrix-service on 127.0.0.1: the probes' answers
// as a load balancer sees them, readiness lost for real (no bundle, a deleted database), and
// the metrics listener's counters moving with real calls, judged by promtool.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

using test::kProcessDeadline;

using test::Call;
using Answer = test::HttpAnswer;

// The real service on free ports of 127.0.0.1: its own and, when `args` ask for it, the
// metrics listener's.
class Service : public test::ServiceProcess {
 public:
  Service(const test::TempDir& work, std::vector<std::string> args)
      : ServiceProcess(WithListen(args), work.path() / ("service-" + std::to_string(++runs_))) {
    WaitListening();
    if (std::find(args.begin(), args.end(), "--metrics-listen") != args.end())
      metrics_port_ = WaitMetrics();
  }
  int metrics_port() const { return metrics_port_; }

 private:
  static std::vector<std::string> WithListen(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return args;
  }
  static inline int runs_ = 0;
  int metrics_port_ = 0;
};

// The samples of a scrape by series ("name{labels}"), and the text for promtool.
struct Scrape {
  std::string text;
  std::map<std::string, double> samples;
  double operator[](const std::string& series) const {
    const auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

Scrape ScrapeMetrics(int port) {
  Scrape s;
  const Answer a = Call(port, "GET", "/metrics");
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  s.text = a.body;
  size_t start = 0;
  for (size_t nl; (nl = s.text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = s.text.substr(start, nl - start);
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    s.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return s;
}

void ExpectPromtoolAccepts(const std::string& text) {
  if (!test::HaveProgram("promtool")) {
    if (test::InCI()) ADD_FAILURE() << "promtool (Debian package prometheus) is missing";
    return;
  }
  test::RunOptions options;
  options.input = text;
  const test::RunResult check = test::Run({"promtool", "check", "metrics"}, options);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << text;
  EXPECT_EQ(check.out + check.err, "") << text;
}

// Calls `probe` until it returns true or a minute passed.
bool Eventually(const std::function<bool()>& probe) {
  const auto until = std::chrono::steady_clock::now() + kProcessDeadline;
  for (int i = 0; i < 1200 && std::chrono::steady_clock::now() < until; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(HealthProbes, AnswerAsLoadBalancersExpectAndLeaveNoAuditRow) {
  test::TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path bundle = work.Write("app.env", "API_TOKEN=tok-health-0001\n");
  Service service(work, {"--data", data.string(), bundle.string()});
  ASSERT_GT(service.port(), 0) << service.Log();
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body, length;
  } cases[] = {
      {"GET", "/healthz", {}, 200, "ok\n", "3"},
      {"HEAD", "/healthz", {}, 200, "", "3"},
      {"GET", "/readyz", {}, 200, "ready\n", "6"},
      {"HEAD", "/readyz", {}, 200, "", "6"},
      {"GET", "/readyz?verbose=1", {}, 200, "ready\n", "6"},
      {"POST", "/healthz", {}, 405, "method not allowed\n", "19"},
      {"GET", "/metrics", {}, 404, R"({"error":"not found"})", "21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer a = Call(service.port(), c.method, c.target, "", c.headers);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Content-Length"), c.length);
  }
  // The guards come first, as for every route: this refusal is the audit's one row, so the
  // probes before it wrote none.
  EXPECT_EQ(Call(service.port(), "GET", "/healthz", "", {"Host: evil.example"}).status, 403);
  std::string rows;
  EXPECT_TRUE(Eventually([&] {
    rows = test::RunService({"audit", "--data", data.string(), "--json"}).out;
    return !rows.empty();
  }));
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
  const json row = json::parse(rows);
  EXPECT_EQ(row.value("event", ""), "refused") << rows;
  EXPECT_EQ(row["detail"].value("reason", ""), "host") << rows;
}

TEST(HealthProbes, NotReadyForRealReasons) {
  test::TempDir work;
  {
    SCOPED_TRACE("a bundle directory with nothing in it");
    const fs::path empty = work.path() / "bundles";
    fs::create_directory(empty);
    Service service(work, {"--data", (work.path() / "data1").string(), empty.string()});
    ASSERT_GT(service.port(), 0) << service.Log();
    EXPECT_EQ(Call(service.port(), "GET", "/healthz").status, 200);
    const Answer a = Call(service.port(), "GET", "/readyz");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "not ready: no bundle is loaded\n");
  }
  {
    SCOPED_TRACE("the database deleted under the service");
    const fs::path data = work.path() / "data2";
    const fs::path bundle = work.Write("app.env", "API_TOKEN=tok-health-0002\n");
    Service service(work, {"--data", data.string(), bundle.string()});
    ASSERT_GT(service.port(), 0) << service.Log();
    ASSERT_EQ(Call(service.port(), "GET", "/readyz").status, 200);
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(data / (std::string("tamrix-service.db") + suffix));
    // A request to keep: the store finds the file gone, refuses it and stops counting as
    // writable.
    const std::string create = json{{"client_pubkey", test::ClientKey().Base64()}}.dump();
    EXPECT_EQ(Call(service.port(), "POST", "/api/v1/requests", create).status, 503);
    Answer a;
    EXPECT_TRUE(Eventually([&] {
      a = Call(service.port(), "GET", "/readyz");
      return a.status == 503;
    })) << a.head
        << a.body << service.Log();
    EXPECT_EQ(a.body, "not ready: the audit cannot be written\n");
    EXPECT_EQ(Call(service.port(), "GET", "/healthz").status, 200);  // alive all the same
  }
}

// A request opened, viewed, approved and delivered, and a call refused: each moves its
// counter, and the scrape passes promtool before and after.
TEST(Metrics, CountersMoveWithRealCallsOnTheirOwnListenerOnly) {
  test::TempDir work;
  const fs::path bundle = work.Write("app.env", "API_TOKEN=tok-metrics-0001\n");
  Service service(work, {"--data", (work.path() / "data").string(), "--metrics-listen",
                         "127.0.0.1:0", bundle.string()});
  ASSERT_GT(service.port(), 0) << service.Log();
  ASSERT_GT(service.metrics_port(), 0) << service.Log();
  ASSERT_NE(service.port(), service.metrics_port());

  const Scrape before = ScrapeMetrics(service.metrics_port());
  ExpectPromtoolAccepts(before.text);
  EXPECT_EQ(before["tamrix_service_events_total{event=\"opened\"}"], 0) << before.text;
  EXPECT_EQ(before["tamrix_service_open_requests"], 0);
  EXPECT_EQ(before["tamrix_service_bundles"], 1);
  EXPECT_EQ(before["tamrix_service_audit_writable"], 1);
  EXPECT_TRUE(std::regex_search(
      before.text, std::regex("\ntamrix_service_build_info\\{version=\"v?[0-9][^\"]*\"\\} 1\n")))
      << before.text;
  EXPECT_GT(before["process_start_time_seconds"], 1.6e9);

  const test::ClientKey key;
  const Answer created = Call(service.port(), "POST", "/api/v1/requests",
                              json{{"client_pubkey", key.Base64()}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json c = json::parse(created.body);
  const std::string id = c["id"], uri = c["verification_uri_complete"];
  const Answer page = Call(service.port(), "GET", uri);
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m,
                                std::regex(R"re((?:name="csrf" value|data-csrf)="([^"]+)")re")));
  const std::string csrf = m[1];
  const std::string cookie =
      page.Header("Set-Cookie").substr(0, page.Header("Set-Cookie").find(';'));
  const Answer approved =
      Call(service.port(), "POST", uri, "csrf=" + csrf + "&decision=approve",
           {"Cookie: " + cookie, "Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Answer waited = Call(service.port(), "GET", "/api/v1/requests/" + id + "/wait");
  ASSERT_EQ(waited.status, 200);
  EXPECT_EQ(json::parse(waited.body).value("status", ""), "ready");
  EXPECT_EQ(Call(service.port(), "POST", "/api/v1/requests", "{not json").status, 400);
  // The public listener never serves the metrics.
  EXPECT_EQ(Call(service.port(), "GET", "/metrics").status, 404);

  const Scrape after = ScrapeMetrics(service.metrics_port());
  ExpectPromtoolAccepts(after.text);
  for (const char* event : {"opened", "viewed", "approved", "delivered", "refused"})
    EXPECT_EQ(after[std::string("tamrix_service_events_total{event=\"") + event + "\"}"], 1)
        << event << "\n"
        << after.text;
  EXPECT_EQ(after["tamrix_service_events_total{event=\"denied\"}"], 0);
  EXPECT_EQ(after["tamrix_service_refusals_total{reason=\"bad body\"}"], 1);
  EXPECT_EQ(after["tamrix_service_open_requests"], 1);  // delivered, kept for a second copy
  EXPECT_EQ(after["tamrix_service_held_waits"], 0);
  // Six calls so far, one connection each; the scrapes went to the other listener.
  EXPECT_EQ(after["tamrix_service_connections_accepted_total"], 6) << after.text;
  EXPECT_EQ(after["tamrix_service_http_responses_total{class=\"2xx\"}"], 4);
  EXPECT_EQ(after["tamrix_service_http_responses_total{class=\"4xx\"}"], 2);
  EXPECT_EQ(after["tamrix_service_connections_refused_total{cause=\"address\"}"], 0);

  // Only /metrics on the metrics listener, and nothing else.
  EXPECT_EQ(Call(service.metrics_port(), "GET", "/healthz").status, 404);
  EXPECT_EQ(Call(service.metrics_port(), "POST", "/metrics").status, 405);
  const Answer head = Call(service.metrics_port(), "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Both listeners stop on SIGTERM, a scrape connection left open included.
  test::RawConnection idle(service.metrics_port());
  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

}  // namespace
}  // namespace tamrix
