#include "internal/api/client.hpp"
