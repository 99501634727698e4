// The fish rendering.

#include <algorithm>

#include "internal/format/format.hpp"
#include "internal/format/internal.hpp"

namespace tamrix::format {

namespace {

// Inside fish's single quotes only the backslash and the single quote are special.
std::size_t fishSize(std::string_view value) {
  // The quoted length is the value, plus one backslash for each backslash or single quote, plus
  // the two enclosing quotes. For "it's" that is 4 + 1 + 2 = 7, which is exactly what fishAppend
  // writes, so the reservation made by quoteWith and render stays exact.
  auto special =
      std::count_if(value.begin(), value.end(), [](char c) { return c == '\\' || c == '\''; });
  return value.size() + static_cast<std::size_t>(special) + 2;
}

void fishAppend(std::string& out, std::string_view value) {
  out += '\'';
  for (std::size_t start = 0;;) {
    // Each pass copies the run before the next backslash or quote, then that byte with a backslash
    // in front. Once find returns npos, substr clamps the length and copies the rest.
    std::size_t pos = value.find_first_of("\\'", start);
    out += value.substr(start, pos - start);
    if (pos == std::string_view::npos) break;
    out += '\\';
    out += value[pos];
    start = pos + 1;
  }
  out += '\'';
}

constexpr Quoting kFish{fishSize, fishAppend};

}  // namespace

std::string QuoteFish(std::string_view value) { return quoteWith(kFish, value); }

std::string FormatFishExports(const VariableSet& vars) {
  return render(vars, "set -x ", " ", kFish, true);
}

}  // namespace tamrix::format
