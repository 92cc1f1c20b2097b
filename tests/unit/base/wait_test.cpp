// Waiting for a descriptor under a deadline: ready, or timed out once the
// deadline has passed, never a wait past it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/wait.hpp"

namespace {

// The order of the steps matters: the read end must time out while the pipe is empty, and is ready
// only after the byte is written.
TEST(WaitReady, ReadyTimedOutOrForever) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const base::Deadline passed = base::Clock::now() - std::chrono::seconds(1);
  const base::Deadline soon = base::deadline_after(std::chrono::milliseconds(20));
  EXPECT_EQ(base::wait_ready(fds[0], POLLIN, soon), base::Wait::TimedOut) << "nothing to read before the deadline";
  // The write end of an empty pipe could take bytes at once, so TimedOut here shows that a passed
  // deadline outranks a ready descriptor.
  EXPECT_EQ(base::wait_ready(fds[1], POLLOUT, passed), base::Wait::TimedOut) << "a passed deadline waits for nothing";
  EXPECT_EQ(base::wait_ready(fds[1], POLLOUT, std::nullopt), base::Wait::Ready) << "writable pipe, no deadline";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(base::wait_ready(fds[0], POLLIN, base::deadline_after(std::chrono::seconds(5))), base::Wait::Ready)
      << "a byte to read";
  ::close(fds[0]);
  ::close(fds[1]);
}

// Spans and deadlines at the edges of what the clock and poll's int can hold:
// saturated, never wrapped round into the past or to a negative wait.
TEST(Deadline, SpansAndWaitsSaturate) {
  using std::chrono::milliseconds;
  // Taken before the deadlines below are made, so that they can be compared with it.
  const auto now = base::Clock::now();
  const auto far = base::Clock::time_point::max();
  EXPECT_EQ(base::deadline_after(milliseconds::max()), far) << "the longest span";
  // 2^62 ms times a million is far beyond 64 bits of nanoseconds; a wrapped product could land in
  // the past.
  EXPECT_EQ(base::deadline_after(milliseconds(std::int64_t{1} << 62)), far) << "a span whose nanoseconds overflow";
  // 2^40 ms is about 1.1e18 ns, still under the 64-bit limit of about 9.2e18, so this span must be
  // added and not saturated.
  EXPECT_GT(*base::deadline_after(milliseconds(std::int64_t{1} << 40)), now + std::chrono::hours(24 * 365 * 30))
      << "34 years is still a sum";
  const auto soon = *base::deadline_after(milliseconds(0));
  EXPECT_GE(soon, now);
  EXPECT_LT(soon, now + std::chrono::seconds(60)) << "no span is now";

  struct Case {
    const char* name;
    base::Deadline deadline;
    // Upper bound of the timeout in milliseconds; a range is needed because time passes between
    // building the row and checking it.
    std::optional<int> expected_max;  // nullopt: expected to have passed
    int expected_min;
  };
  // With no deadline both bounds are -1, which poll takes as waiting without end. A second ahead
  // may have shrunk to 900 by the time it is checked.
  const Case cases[] = {
      {"none", std::nullopt, -1, -1},
      {"passed", now - std::chrono::seconds(1), std::nullopt, 0},
      {"50 ms ahead", base::Clock::now() + std::chrono::milliseconds(50), 50, 1},
      {"a second ahead", base::Clock::now() + std::chrono::seconds(1), 1000, 900},
      {"the clock's last point", far, std::numeric_limits<int>::max(), 1},
      {"a year ahead", now + std::chrono::hours(24 * 365), std::numeric_limits<int>::max(), 1},
  };
  for (const Case& c : cases) {
    const auto t = base::poll_timeout(c.deadline);
    // A passed deadline gives no timeout at all, so there is no number to compare.
    if (!c.expected_max) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    // A year is 31,536,000,000 ms, beyond the int limit of 2,147,483,647, so the wait has to be
    // cut to fit.
    EXPECT_LE(*t, *c.expected_max) << c.name;
    // A deadline still ahead must give at least 1: with 0, poll would return without waiting.
    EXPECT_GE(*t, c.expected_min) << c.name;
  }

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // With the byte already there, the wait under the furthest deadline ends at once.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(base::wait_ready(fds[0], POLLIN, far), base::Wait::Ready) << "the furthest deadline";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
