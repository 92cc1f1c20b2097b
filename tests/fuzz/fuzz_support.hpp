#pragma once
// What every fuzz target shares: a property check that stops the run with a
// reproducer, the input cut into parts, and a descriptor that keeps the lines
// a records::Writer hands to the operating system.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property violated: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Checked in every build type: a fuzz build is never one where checks are compiled out.
#define FUZZ_CHECK(condition) ((condition) ? void() : ::fuzz::violated(#condition, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as consecutive parts cut at `separator`; after the last part,
// every further part is empty.
class Parts {
 public:
  Parts(std::string_view input, char separator) : rest_(input), separator_(separator) {}
  bool empty() const { return rest_.empty() && !pending_; }
  std::string_view next() {
    const std::size_t at = rest_.find(separator_);
    const std::string_view part = rest_.substr(0, at);
    pending_ = at != std::string_view::npos;
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return part;
  }

 private:
  std::string_view rest_;
  char separator_;
  bool pending_ = false;
};

// A memory file that is emptied before each input and read back after.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("fuzz", 0)) {
    if (fd_ < 0) violated("memfd_create", __FILE__, __LINE__);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  void reset(std::string_view content = {}) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0);
    FUZZ_CHECK(::pwrite(fd_, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
  }
  std::string content() const {
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    FUZZ_CHECK(size >= 0);
    std::string out(static_cast<std::size_t>(size), '\0');
    FUZZ_CHECK(::pread(fd_, out.data(), out.size(), 0) == size);
    return out;
  }

 private:
  int fd_;
};

}  // namespace fuzz
