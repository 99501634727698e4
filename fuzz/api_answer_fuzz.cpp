// Any bytes as the body of a create or a wait answer: a record or a clear error.
// The first byte picks the answer; the rest is the body. Where nlohmann's parser can judge a
// body, the decoder must agree with it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/api/answer_json.hpp"
#include "internal/api/client.hpp"
#include "internal/utf8.hpp"

using namespace tamrix;
using json = nlohmann::json;

namespace {

/// nlohmann's reading of the first value: 1 parsed (into `value`), 0 a syntax error, -1 no
/// verdict (what it refuses and the decoder takes on purpose: lone surrogate escapes and
/// numbers out of the range of a double; or a NUL byte, which it reads as the end).
int reference(std::string_view body, json& value) {
  if (body.find('\0') != std::string_view::npos) return -1;
  if (body.find("\\ud") != std::string_view::npos || body.find("\\uD") != std::string_view::npos)
    return -1;
  const std::string text = utf8::Repaired(body, utf8::Replace::kMaximalSubpart);
  try {
    value = json::parse(text.begin(), text.end(), nullptr, true, false);
    return 1;
  } catch (const json::parse_error& e) {
    // Only the first value counts: trailing text is the parser's complaint, not ours.
    (void)e;
  } catch (const json::out_of_range&) {
    return -1;
  } catch (const std::exception&) {
    return -1;
  }
  // Cut the text after the first value as the decoder would see it, and parse again.
  struct Sax : nlohmann::json_sax<json> {
    bool null() override { return Scalar(); }
    bool boolean(bool) override { return Scalar(); }
    bool number_integer(number_integer_t) override { return Scalar(); }
    bool number_unsigned(number_unsigned_t) override { return Scalar(); }
    bool number_float(number_float_t, const string_t&) override { return Scalar(); }
    bool string(string_t&) override { return Scalar(); }
    bool binary(binary_t&) override { return Scalar(); }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth, Scalar(); }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, Scalar(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
      overflow = e.id == 406;
      return false;
    }
    bool Scalar() {
      if (depth == 0) done = true;
      return depth != 0;  // stop once the first value is complete
    }
    int depth = 0;
    bool done = false;
    bool overflow = false;
  } sax;
  json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (sax.overflow) return -1;
  if (!sax.done) return 0;
  return -1;  // well-formed first value followed by other text: the decoder alone decides
}

/// True when `key` appears once at most in the body, so that the parsed value's member is the
/// one the decoder saw last.
bool atMostOnce(std::string_view body, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  const size_t first = body.find(quoted);
  return first == std::string_view::npos || body.find(quoted, first + 1) == std::string_view::npos;
}

bool sameText(const json& object, const char* key, const std::string& got) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return got.empty();
  return object[key].is_string() && object[key].get<std::string>() == got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  json value;
  const int verdict = reference(body, value);
  if (data[0] & 1) {
    Result<api::WaitResponse> r = api::DecodeWaitResponse(body);
    if (!r && r.error().message().empty()) std::abort();  // a failure must say why
    if (verdict == 0 && r.ok()) std::abort();
    if (verdict == 1 && (value.is_object() || value.is_null())) {
      bool typed = true, once = true;
      for (const char* k : {"status", "ciphertext_base64", "error"}) {
        if (value.is_object() && value.contains(k) && !value[k].is_string() && !value[k].is_null())
          typed = false;
        once = once && atMostOnce(body, k);
      }
      if (once && typed != r.ok()) std::abort();
      if (once && r.ok() &&
          (!sameText(value, "status", r->Status) ||
           !sameText(value, "ciphertext_base64", r->CiphertextBase64) ||
           !sameText(value, "error", r->Error))) {
        std::abort();
      }
    }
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
    if (verdict == 0 && r.ok()) std::abort();
    if (verdict == 1 && value.is_object() && r.ok()) {
      const bool once = atMostOnce(body, "id") && atMostOnce(body, "interval") &&
                        atMostOnce(body, "expires_in") &&
                        atMostOnce(body, "verification_uri_complete");
      if (once && (!sameText(value, "id", r->ID) ||
                   !sameText(value, "verification_uri_complete", r->VerificationURIComplete))) {
        std::abort();
      }
      if (once && value.contains("interval") && value["interval"].is_number_integer() &&
          value["interval"].get<int64_t>() != r->Interval) {
        std::abort();
      }
    }
  }
  return 0;
}
