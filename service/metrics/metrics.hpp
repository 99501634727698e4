#pragma once
// Counters and gauges with fixed label names, and their exposition in the Prometheus text
// format (version 0.0.4): HELP and TYPE lines, one sample per line, label values escaped.
// Standard library only, so that any layer may count without pulling in another.
//
// Counters and set gauges may be changed from any thread; a family read at scrape time calls
// its callback on the thread that renders.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::service::metrics {

/// What a family's samples mean to Prometheus.
enum class Type { kCounter, kGauge };

/// One sample of a family: its label values, in the family's label order, and its value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

/// A counter or a gauge, one value per combination of label values.
class Family {
 public:
  /// Adds `by` to the sample of these label values (one per label name), made at 0 if new.
  void Add(const std::vector<std::string>& labels, double by = 1);
  /// Sets the sample of these label values.
  void Set(const std::vector<std::string>& labels, double value);
  /// The value of the sample of these label values; 0 when there is none.
  double Get(const std::vector<std::string>& labels) const;
  /// Adds to, sets or reads the sample of a family without labels.
  void Add(double by = 1) { Add({}, by); }
  void Set(double value) { Set({}, value); }
  double Get() const { return Get({}); }

 private:
  friend class Registry;
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names);
  std::vector<Sample> Samples() const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> label_names_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, double> values_;
  std::function<std::vector<Sample>()> read_;  ///< set: the samples come from here
};

/// The families of one process, rendered in the order they were added.
class Registry {
 public:
  /// A counter; its name ends in "_total".
  Family& Counter(std::string name, std::string help, std::vector<std::string> label_names = {});
  /// A gauge whose value is set.
  Family& Gauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  /// A family whose samples `read` gives each time it is rendered.
  void Callback(std::string name, std::string help, Type type, std::vector<std::string> label_names,
                std::function<std::vector<Sample>()> read);
  /// Every family in the text format, each with its HELP and TYPE line; a family without
  /// samples shows only those.
  std::string Render() const;

 private:
  Family& Add(std::string name, std::string help, Type type, std::vector<std::string> labels);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_;
};

/// The content type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

/// A label value as the text format writes it between quotes: backslash, double quote and
/// line feed escaped.
std::string EscapeLabelValue(std::string_view value);
/// A HELP text as the text format writes it: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
/// A sample's value: whole numbers without a fraction, NaN and +Inf/-Inf by name.
std::string FormatValue(double value);

}  // namespace tamrix::service::metrics
