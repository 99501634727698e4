// Linked into every fuzz target: libsodium is started before the first input, as each
// program's main starts it, and the libraries under test assume it.

#include <cstdio>
#include <cstdlib>

#include "internal/crypto/sealedbox.hpp"

namespace {

[[maybe_unused]] const bool kStarted = [] {
  if (tamrix::Error err = tamrix::crypto::StartSodium()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
  return true;
}();

}  // namespace
