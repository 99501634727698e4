#include "service/web/accept.hpp"

#include <cstdlib>
#include <string>

namespace tamrix::service {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The q of one media range's parameters ("; q=0.5; level=1"); 1 when none is given, 0 when
// it cannot be read.
double Quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string value(param.substr(2));
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(q >= 0)) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool WantsHtml(std::string_view accept) {
  bool html = false, json = false;
  // A header of browser size; a longer one is read no further.
  constexpr size_t kMaxRanges = 64;
  for (size_t n = 0; n < kMaxRanges && !accept.empty(); ++n) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semi = range.find(';');
    const std::string type = Lower(Trim(range.substr(0, semi)));
    const bool taken =
        Quality(semi == std::string_view::npos ? std::string_view() : range.substr(semi + 1)) > 0;
    if (!taken) continue;
    if (type == "text/html") html = true;
    if (type == "application/json" || type.ends_with("+json")) json = true;
  }
  return html && !json;
}

}  // namespace tamrix::service
