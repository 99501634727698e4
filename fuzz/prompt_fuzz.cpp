// The approval prompt for any URL bytes: never a crash or a throw, and the URL always shown
// whole on its own line after the code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/display/qr.hpp"

using namespace tamrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string prompt = display::ApprovalPrompt(url);
  static const std::string head = display::ApprovalPrompt("").substr(0, 20);
  const std::string tail =
      "\n\U0001F517 " + std::string(url) + "\n\n\u23F3 Waiting for approval...\n\n";
  if (prompt.compare(0, head.size(), head) != 0) std::abort();
  if (prompt.size() < tail.size() ||
      prompt.compare(prompt.size() - tail.size(), tail.size(), tail) != 0) {
    std::abort();
  }
  StringStream out;
  display::ShowApprovalPrompt(url, out);
  if (out.str() != prompt) std::abort();
  return 0;
}
