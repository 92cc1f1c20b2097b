#include "tls/tls.hpp"
