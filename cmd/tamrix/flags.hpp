#pragma once
// The process-wide flag variables of `tamrix get`, filled by the command-line layer.

#include <string>
#include <vector>

namespace tamrix {

extern std::string apiBaseFlag;
extern std::string bundleFlag;
extern std::vector<std::string> keysFlag;
extern std::string formatFlag;
extern std::string writeFlag;

}  // namespace tamrix
