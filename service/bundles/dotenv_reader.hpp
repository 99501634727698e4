#pragma once
// Reading a .env file: what tamrix's own .env writer produces, plus the few hand-written forms
// that cannot be confused with it (comments, blank lines, single quotes, CRLF line ends).

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.hpp"
#include "internal/varset.hpp"

namespace tamrix::service {

/// The variables of one .env file.
struct DotEnv {
  std::vector<std::string> names;  ///< each name once, in order of first appearance
  VariableSet values;              ///< name to value; a later line wins
};

/// Parses .env text. Errors name the 1-based line and never quote a value.
Result<DotEnv> ParseDotEnv(std::string_view text);

}  // namespace tamrix::service
