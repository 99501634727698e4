#pragma once
// Reading a .env file: what FormatDotEnv writes, plus the few hand-written forms that cannot be
// confused with it (comments, blank lines, "export NAME=", single quotes, CRLF line ends).

#include <functional>
#include <span>
#include <string_view>

#include "internal/errors.hpp"

namespace tamrix::format {

/// Called for each variable line with its name and unquoted value.
using DotEnvEntry = std::function<void(std::string_view name, std::string_view value)>;

/// Reads .env `text`, writing each name and value into `block` back to back and calling
/// `entry` with views into it, in file order (a name may come more than once: the later line
/// is meant to win). `block` holds at least text.size() bytes, which is enough since unquoting
/// only ever shortens; the caller chooses the memory (a bundle's is locked). Errors name the
/// 1-based line and never quote a value.
[[nodiscard]] Error ReadDotEnv(std::string_view text, std::span<char> block,
                               const DotEnvEntry& entry);

}  // namespace tamrix::format
