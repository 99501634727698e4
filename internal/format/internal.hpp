#pragma once
// Package-internal pieces of the renderings, shared by the three sources, the tests and the
// fuzz targets.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/varset.hpp"

namespace tamrix::format {

/// True when any byte of `value` is a tab, LF, CR, space, '"', '#', '$' or '\''.
bool needsDotEnvQuoting(std::string_view value);
/// A value as it stands on the right of "=" in a .env line.
std::string quoteDotEnv(std::string_view value);

/// True for a non-empty name of ASCII letters, digits and '_' that does not start with a digit.
bool isShellName(std::string_view name);

/// One quoting, split in two so that a rendering can reserve its exact size up front: the
/// buffer then never grows, and no copy of a secret value is left behind in freed memory.
struct Quoting {
  std::size_t (*size)(std::string_view value);               ///< length of the quoted form
  void (*append)(std::string& out, std::string_view value);  ///< appends the quoted form
};

/// Quotes `value` into a new string of exactly the right capacity.
std::string quoteWith(const Quoting& quoting, std::string_view value);

/// The set's entries, in its order, as "<prefix><name><separator><quoted value>" joined by LF, with none at the
/// end. With `checkNames`, names that fail isShellName give no entry.
std::string render(const VariableSet& vars, std::string_view prefix, std::string_view separator,
                   const Quoting& quoting, bool checkNames);

}  // namespace tamrix::format
