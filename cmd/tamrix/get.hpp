#pragma once
// The get flow: one approval request from start to delivery.

#include <string>
#include <vector>

#include "internal/errors.hpp"

namespace tamrix {

/// The action of `tamrix get`: reads the flag variables; ignores its arguments.
Error runGet(const std::vector<std::string>& args);

}  // namespace tamrix
