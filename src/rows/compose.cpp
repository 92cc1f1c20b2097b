#include "rows/compose.hpp"
