#include "base/os.hpp"

#include <cstring>

namespace base {

std::string os_reason(int error) {
  char buffer[256];
  // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace base
