#include "service/metrics/metrics.hpp"

#include <cmath>
#include <cstdio>

namespace tamrix::service::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Exact below 2^53: counts and Unix times print as the integers they are.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
    std::snprintf(buf, sizeof buf, "%.0f", value);
  else
    std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)) {}

void Family::Add(const std::vector<std::string>& labels, double by) {
  if (labels.size() != label_names_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  values_[labels] += by;
}

void Family::Set(const std::vector<std::string>& labels, double value) {
  if (labels.size() != label_names_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  values_[labels] = value;
}

double Family::Get(const std::vector<std::string>& labels) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(labels);
  return it == values_.end() ? 0 : it->second;
}

std::vector<Sample> Family::Samples() const {
  if (read_) return read_();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Sample> out;
  out.reserve(values_.size());
  for (const auto& [labels, value] : values_) out.push_back({labels, value});
  return out;
}

Family& Registry::Add(std::string name, std::string help, Type type,
                      std::vector<std::string> labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::unique_ptr<Family>(
      new Family(std::move(name), std::move(help), type, std::move(labels))));
  return *families_.back();
}

Family& Registry::Counter(std::string name, std::string help,
                          std::vector<std::string> label_names) {
  return Add(std::move(name), std::move(help), Type::kCounter, std::move(label_names));
}

Family& Registry::Gauge(std::string name, std::string help, std::vector<std::string> label_names) {
  return Add(std::move(name), std::move(help), Type::kGauge, std::move(label_names));
}

void Registry::Callback(std::string name, std::string help, Type type,
                        std::vector<std::string> label_names,
                        std::function<std::vector<Sample>()> read) {
  Add(std::move(name), std::move(help), type, std::move(label_names)).read_ = std::move(read);
}

std::string Registry::Render() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name_ + " " + EscapeHelp(f->help_) + "\n";
    out += "# TYPE " + f->name_ + (f->type_ == Type::kCounter ? " counter\n" : " gauge\n");
    for (const Sample& s : f->Samples()) {
      // A sample with the wrong number of label values would be rejected by every scraper.
      if (s.labels.size() != f->label_names_.size()) continue;
      out += f->name_;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += f->label_names_[i] + "=\"" + EscapeLabelValue(s.labels[i]) + "\"";
        }
        out += '}';
      }
      out += ' ' + FormatValue(s.value) + '\n';
    }
  }
  return out;
}

}  // namespace tamrix::service::metrics
