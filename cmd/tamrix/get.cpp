#include "cmd/tamrix/get.hpp"

namespace tamrix {

Error runGet(const std::vector<std::string>&) { return Error("get: not implemented yet"); }

}  // namespace tamrix
