// The main of every test binary: libsodium is started once here, as each program's main does,
// and the code under test assumes it.

#include <cstdio>
#include <cstdlib>

#include "gtest/gtest.h"
#include "internal/crypto/sealedbox.hpp"

int main(int argc, char** argv) {
  // Every tamrix-service a test starts reads no configuration file unless the test names one:
  // never the machine's /etc/tamrix-service/config.toml.
  setenv("TAMRIX_SERVICE_DEFAULT_CONFIG", "", 0);
  if (tamrix::Error err = tamrix::crypto::StartSodium()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
