#pragma once
// The three renderings of a variable set, and the writing of a .env file.

#include <string>
#include <string_view>

#include "internal/errors.hpp"
#include "internal/varset.hpp"

namespace tamrix::format {

/// One "export NAME=VALUE" line per variable with a valid shell name, sorted by name.
std::string FormatShellExports(const VariableSet& vars);
/// One "set -x NAME 'VALUE'" line per variable with a valid shell name, sorted by name.
std::string FormatFishExports(const VariableSet& vars);
/// One "NAME=VALUE" line per variable, sorted by name.
std::string FormatDotEnv(const VariableSet& vars);
/// Writes the .env rendering as the whole content of `path` (created with mode 0600).
[[nodiscard]] Error WriteDotEnv(const std::string& path, const VariableSet& vars);

/// A value as one word for a POSIX shell (and zsh).
std::string QuotePOSIX(std::string_view value);
/// A value as one word for fish.
std::string QuoteFish(std::string_view value);

}  // namespace tamrix::format
