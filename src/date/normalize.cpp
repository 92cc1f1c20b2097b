#include "date/normalize.hpp"
