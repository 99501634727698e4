#include <cstdio>

#include "cmd/tamrix/flags.hpp"
#include "cmd/tamrix/get.hpp"

namespace tamrix {
std::string apiBaseFlag = "http://localhost:8888";
std::string bundleFlag;
std::vector<std::string> keysFlag;
std::string formatFlag = "sh";
std::string writeFlag;
}  // namespace tamrix

int main() {
  std::printf("tamrix version %s\n", TAMRIX_VERSION);
  return 0;
}
