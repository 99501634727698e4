// The main of every test binary: libsodium is started once here, as each program's main does,
// and the code under test assumes it.

#include <cstdio>

#include "gtest/gtest.h"
#include "internal/crypto/sealedbox.hpp"

int main(int argc, char** argv) {
  if (tamrix::Error err = tamrix::crypto::StartSodium()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
