// A failed allocation while a record is encoded: the writer must not leave
// half a line behind for the flush that the entry makes on its way out.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "records/writer.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
// Allocations of at least this many bytes fail while it is not zero.
std::size_t failing_from = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (failing_from != 0 && size >= failing_from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// What was written, or its size alone when that is far more than any expectation.
std::string contents(int fd) {
  const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
  if (size > 4096) return std::to_string(size) + " bytes";
  std::string out(size, '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(WriterAllocation, ARecordCutShortLeavesOnlyWholeLines) {
  const int fd = memfd_create("records", 0);
  ASSERT_GE(fd, 0);
  {
    records::Writer out(fd, records::Writer::Flush::WhenFull);
    ASSERT_TRUE(out.write(records::Delete{"a1"}).has_value());
    // Less than the buffer holds, so it is not handed over in pieces; but each
    // byte takes six escaped, so the buffer has to grow.
    const std::string text(200 << 10, '\x01');
    failing_from = 1 << 20;
    EXPECT_THROW((void)out.write(records::Doc{.address = "a2", .text = text}), std::bad_alloc);
    failing_from = 0;
    ASSERT_TRUE(out.flush().has_value());
    EXPECT_EQ(contents(fd), "{\"t\":\"delete\",\"address\":\"a1\"}\n");

    // The writer goes on as before once memory is there again.
    ASSERT_TRUE(out.write(records::Delete{"a3"}).has_value());
    ASSERT_TRUE(out.flush().has_value());
    EXPECT_EQ(contents(fd), "{\"t\":\"delete\",\"address\":\"a1\"}\n{\"t\":\"delete\",\"address\":\"a3\"}\n");
  }
  ::close(fd);
}

// A text far larger than the buffer is escaped in pieces that the buffer
// takes without growing: not one allocation near the text's size.
TEST(WriterAllocation, AHugeTextNeedsNoRoomOfItsOwnSize) {
  const int fd = memfd_create("records", 0);
  ASSERT_GE(fd, 0);
  {
    records::Writer out(fd, records::Writer::Flush::WhenFull);
    const std::string text(16 << 20, '"');  // 32 MiB escaped
    failing_from = 1 << 20;
    const auto written = out.write(records::Doc{.address = "a", .text = text});
    failing_from = 0;
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(out.flush().has_value());
    EXPECT_EQ(contents(fd), std::to_string(text.size() * 2 + 36) + " bytes");
  }
  ::close(fd);
}

}  // namespace
