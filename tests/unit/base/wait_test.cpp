// Waiting for a descriptor under a deadline: ready, or timed out once the
// deadline has passed, never a wait past it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "base/wait.hpp"

namespace {

TEST(WaitReady, ReadyTimedOutOrForever) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const base::Deadline passed = base::Clock::now() - std::chrono::seconds(1);
  const base::Deadline soon = base::deadline_after(std::chrono::milliseconds(20));
  EXPECT_EQ(base::wait_ready(fds[0], POLLIN, soon), base::Wait::TimedOut) << "nothing to read before the deadline";
  EXPECT_EQ(base::wait_ready(fds[1], POLLOUT, passed), base::Wait::TimedOut) << "a passed deadline waits for nothing";
  EXPECT_EQ(base::wait_ready(fds[1], POLLOUT, std::nullopt), base::Wait::Ready) << "writable pipe, no deadline";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(base::wait_ready(fds[0], POLLIN, base::deadline_after(std::chrono::seconds(5))), base::Wait::Ready)
      << "a byte to read";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
