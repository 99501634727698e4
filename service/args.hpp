#pragma once
// The service's command line: a few flags and the bundle files.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/errors.hpp"
#include "service/options.hpp"

namespace tamrix::service {

/// What the command line asked for.
struct Args {
  Options options;
  std::vector<std::filesystem::path> bundles;
  bool help = false;
};

/// Parses the arguments after the program name.
Result<Args> ParseArgs(const std::vector<std::string>& args);

/// The --help text.
std::string UsageText();

}  // namespace tamrix::service
