// Any bytes as the body of a create or a wait answer: a record or a clear error.
// The first byte picks the answer; the rest is the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/client.hpp"

using namespace tamrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Result<api::WaitResponse> r = api::DecodeWaitResponse(body);
    if (!r && r.error().message().empty()) std::abort();  // a failure must say why
    // Plain objects are taken apart directly; a leading byte order mark sends the same body
    // through the full decoder, which must agree on the fields.
    if (body.empty() || static_cast<unsigned char>(body[0]) != 0xEF) {
      const std::string marked = "\xEF\xBB\xBF" + std::string(body);
      Result<api::WaitResponse> full = api::DecodeWaitResponse(marked);
      if (r.ok() != full.ok()) std::abort();
      if (r.ok() && (r->Status != full->Status || r->CiphertextBase64 != full->CiphertextBase64 ||
                     r->Error != full->Error)) {
        std::abort();
      }
    }
  } else {
    Result<api::CreateRequestResponse> r = api::DecodeCreateRequestResponse(body);
    if (!r && r.error().message().empty()) std::abort();
  }
  return 0;
}
