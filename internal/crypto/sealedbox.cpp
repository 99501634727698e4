#include "internal/crypto/sealedbox.hpp"
