#include "internal/display/qr.hpp"
