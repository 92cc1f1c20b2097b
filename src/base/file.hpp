#pragma once
// Reading a whole file: the configuration file and certificate files.

#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace base {

// A configuration or certificate file is small; the limit only stops a path
// like /dev/zero from taking all memory.
inline constexpr std::size_t max_file_size = 64 * 1024 * 1024;

// The whole file at `path`, read to its end (the size the system reports is
// not trusted: a pipe or a file under /proc reports none, a growing file more).
// The error is the operating system's reason alone, without the path, or
// "the file is larger than 64 MiB" once more than `limit` bytes have arrived.
Result<std::string> read_file(const std::string& path, std::size_t limit = max_file_size);

}  // namespace base
