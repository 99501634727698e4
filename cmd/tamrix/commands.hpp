#pragma once
// The command tree of tamrix: the root, `get` with its five flags, bound to the process-wide
// flag variables. The records are complete before main runs.

#include <string>

#include "internal/cli/cli.hpp"

namespace tamrix {

/// The release, set by the build.
extern std::string version;

/// The root command `tamrix`, with `get` as its child.
cli::Command& rootCommand();

}  // namespace tamrix
