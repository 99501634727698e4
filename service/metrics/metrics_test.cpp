#include "service/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "tests/support/support.hpp"

namespace tamrix::service::metrics {
namespace {

TEST(MetricsText, LabelValuesHelpAndValuesAreWrittenAsTheFormatReadsThem) {
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},
      {"tab\there", "tab\there", "tab\there"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << test::Visible(c.in);
    EXPECT_EQ(EscapeHelp(c.in), c.help) << test::Visible(c.in);
  }
  const struct {
    double value;
    std::string text;
  } values[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {1767225600, "1767225600"},  // a Unix time stays whole
      {0.1, "0.10000000000000001"},
      {1e300, "1.0000000000000001e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& v : values) EXPECT_EQ(FormatValue(v.value), v.text) << v.text;
}

TEST(MetricsText, FamiliesRenderInOrderWithTheirHelpTypeAndSamples) {
  Registry r;
  Family& calls = r.Counter("app_calls_total", "Calls answered, by class.", {"class"});
  Family& up = r.Gauge("app_up", "One while it runs.");
  r.Callback("app_open", "Open things, read when scraped.", Type::kGauge, {"kind", "where"}, [] {
    return std::vector<Sample>{{{"a", "x"}, 3}, {{"b", "y\"z"}, 4}};
  });
  r.Counter("app_never_total", "Nothing yet.");
  calls.Add({"2xx"});
  calls.Add({"2xx"}, 2);
  calls.Add({"4xx"});
  calls.Add({"too", "many"});  // the wrong number of label values changes nothing
  up.Set(1);
  EXPECT_EQ(calls.Get({"2xx"}), 3);
  EXPECT_EQ(calls.Get({"5xx"}), 0);
  EXPECT_EQ(r.Render(),
            "# HELP app_calls_total Calls answered, by class.\n"
            "# TYPE app_calls_total counter\n"
            "app_calls_total{class=\"2xx\"} 3\n"
            "app_calls_total{class=\"4xx\"} 1\n"
            "# HELP app_up One while it runs.\n"
            "# TYPE app_up gauge\n"
            "app_up 1\n"
            "# HELP app_open Open things, read when scraped.\n"
            "# TYPE app_open gauge\n"
            "app_open{kind=\"a\",where=\"x\"} 3\n"
            "app_open{kind=\"b\",where=\"y\\\"z\"} 4\n"
            "# HELP app_never_total Nothing yet.\n"
            "# TYPE app_never_total counter\n");
}

TEST(MetricsText, CountsFromManyThreadsAddUp) {
  Registry r;
  Family& events = r.Counter("app_events_total", "Events.", {"event"});
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        events.Add({t % 2 ? "odd" : "even"});
        if (i % 1000 == 0) (void)r.Render();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(events.Get({"odd"}) + events.Get({"even"}), kThreads * kEach);
}

// promtool is the judge of what Prometheus accepts, hostile label values and HELP texts
// included.
TEST(MetricsText, PromtoolFindsNothingToComplainAbout) {
  if (!test::HaveProgram("promtool")) {
    if (test::InCI()) FAIL() << "promtool (Debian package prometheus) is missing";
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  }
  Registry r;
  Family& refused =
      r.Counter("app_refusals_total", "Refused calls\\by \"reason\"\nsecond line.", {"reason"});
  refused.Add({"quote \" back \\ line \n end"});
  refused.Add({"ünïcode"});
  refused.Add({""});
  r.Gauge("app_queue_bytes", "Bytes queued.").Set(1234);
  r.Gauge("app_expiry_timestamp_seconds", "When.").Set(1767225600);
  r.Gauge("app_ratio", "A fraction.").Set(0.25);
  r.Callback("app_build_info", "The build.", Type::kGauge, {"version"}, [] {
    return std::vector<Sample>{{{"v1.2.3"}, 1}};
  });
  test::RunOptions options;
  options.input = r.Render();
  const test::RunResult check = test::Run({"promtool", "check", "metrics"}, options);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << options.input;
  EXPECT_EQ(check.out + check.err, "") << options.input;
}

}  // namespace
}  // namespace tamrix::service::metrics
