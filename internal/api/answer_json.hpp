#pragma once
// Decoding of the service's JSON answers into records. Only the first JSON value of a body
// counts; it must be an object or null. Listed keys need their exact type; every other key is
// skipped, whatever it holds, without converting it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::api::internal {

/// One listed key of a record and where its value goes: a text field or an integer field.
struct Field {
  const char* key;
  std::string* text;
  int64_t* integer;
};

/// Decodes the first JSON value of `body` into `fields`. Returns the failure text, empty on
/// success. Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD; a leading
/// byte order mark is skipped; nothing after the first value is looked at.
std::string DecodeRecord(std::string_view body, const char* record,
                         const std::vector<Field>& fields);

/// True when `body` has a syntax error before its end: what arrived of a cut answer already
/// shows that it is not JSON. False when it is well-formed or merely incomplete.
bool FailsBeforeEnd(std::string_view body);

}  // namespace tamrix::api::internal
