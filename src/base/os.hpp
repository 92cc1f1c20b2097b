#pragma once
// The operating system's words for an errno value.

#include <string>

namespace base {

// strerror's text, without its thread-unsafe static buffer.
std::string os_reason(int error);

}  // namespace base
