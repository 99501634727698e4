// The form and query reader on any bytes, and on forms this target encodes itself in every way
// a browser or a hand-written client may ("+" or "%20" for a space, either hex case, bytes left
// plain where they may be): each field reads back as the value that was encoded, the first of
// its name winning.
//
// Input: byte 0 even: a name (up to the first "\n") and an encoded text, read as they are.
// Odd: the fields to encode and the encoder's choices, through FuzzedDataProvider.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/web/urlencoded.hpp"

using tamrix::service::FormField;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "urlencoded oracle: %s\n", what);
  std::abort();
}

bool plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '*';
}

// One byte as a browser or a client might write it; `choice` picks among the ways.
void encodeByte(std::string& out, unsigned char c, unsigned choice) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  if (c == ' ' && choice % 3 == 0) {
    out += '+';
    return;
  }
  if (plain(c) && choice % 2 == 0) {
    out += static_cast<char>(c);
    return;
  }
  const char* hex = choice & 4 ? kLower : kUpper;
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

std::string encode(std::string_view text, FuzzedDataProvider& fdp) {
  std::string out;
  for (unsigned char c : text) encodeByte(out, c, fdp.ConsumeIntegral<uint8_t>());
  return out;
}

void roundTrip(FuzzedDataProvider& fdp) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string form;
  const size_t count = fdp.ConsumeIntegralInRange<size_t>(1, 8);
  for (size_t i = 0; i < count && fdp.remaining_bytes() > 0; ++i) {
    std::string name = fdp.ConsumeRandomLengthString(16);
    std::string value = fdp.ConsumeRandomLengthString(64);
    if (!form.empty()) form += '&';
    form += encode(name, fdp);
    // A field without "=" reads as empty, as does one with an empty value; a field with
    // neither name nor "=" would be no field at all.
    if (!value.empty() || name.empty() || fdp.ConsumeBool()) form += '=' + encode(value, fdp);
    fields.emplace_back(std::move(name), std::move(value));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t first = i;
    for (size_t j = 0; j < i; ++j) {
      if (fields[j].first == fields[i].first) {
        first = j;
        break;
      }
    }
    const std::optional<std::string> got = FormField(form, fields[i].first);
    if (!got) fail("an encoded field is missing");
    if (*got != fields[first].second) fail("a field does not read back as encoded");
  }
}

void anyText(std::string_view input) {
  const size_t nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const std::string_view encoded = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  const std::optional<std::string> got = FormField(encoded, name);
  // Decoding only ever shortens ("%XX" to one byte, "+" to one space).
  if (got && got->size() > encoded.size()) fail("a value longer than the text it came from");
  // The first field of a name wins, whatever follows.
  const std::optional<std::string> again =
      FormField(std::string(encoded) + "&" + std::string(name) + "=later", name);
  if (got && again != got) fail("a later field replaced the first");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  if (data[0] % 2 == 0) {
    anyText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider fdp(data + 1, size - 1);
    roundTrip(fdp);
  }
  return 0;
}
