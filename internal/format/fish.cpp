#include "internal/format/format.hpp"
