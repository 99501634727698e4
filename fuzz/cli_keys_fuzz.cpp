// The --keys record parser on any bytes: a list of names or a clear error. A parsed list,
// written back with every name quoted, must parse to the same list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.hpp"

using namespace tamrix;

namespace {

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  Result<std::vector<std::string>> names = cli::ParseRecord(value);
  if (!names) {
    if (names.error().message().empty()) std::abort();
    return 0;
  }
  // Only an empty value, or one that is nothing but a line terminator, gives no names.
  const bool blank = value.empty() || value == "\n" || value == "\r\n";
  if (blank != names->empty()) std::abort();
  std::string record;
  for (size_t i = 0; i < names->size(); ++i) {
    if (i > 0) record += ',';
    record += quoted((*names)[i]);
  }
  Result<std::vector<std::string>> again = cli::ParseRecord(record);
  if (!again || *again != *names) std::abort();
  return 0;
}
