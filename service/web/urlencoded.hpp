#pragma once
// Query strings and form bodies (application/x-www-form-urlencoded).

#include <optional>
#include <string>
#include <string_view>

namespace tamrix::service {

/// The decoded value of the first field `name` in `encoded` ("a=1&b=2"); "+" is a space and
/// %XX a byte. Nullopt when the field is absent.
std::optional<std::string> FormField(std::string_view encoded, std::string_view name);

}  // namespace tamrix::service
