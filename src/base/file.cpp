/*
 * Reads a file in blocks of up to 64 KiB until the system reports its end, and turns a failed
 * open, a failed read or too much data into an error text. A failure part way returns no partial
 * content.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/os.hpp"

namespace base {
namespace {

// The limit in MiB when it is a whole number of them, else in bytes.
std::string larger_than(std::size_t limit) {
  constexpr std::size_t mib = 1024 * 1024;
  if (limit % mib == 0) return "the file is larger than " + std::to_string(limit / mib) + " MiB";
  return "the file is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_reason(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_reason(errno));
    }
    if (n == 0) break;
    // The text never exceeds the limit, so this subtraction cannot wrap; a file of exactly the
    // limit is accepted.
    if (static_cast<std::size_t>(n) > limit - text.size()) return fail(larger_than(limit));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace base
