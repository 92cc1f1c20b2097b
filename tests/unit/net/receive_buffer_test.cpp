// The receive buffer's regions: what each operation leaves where, that kept
// bytes survive the room being made, and that handing them over moves the
// unread bytes and nothing else.

#include "net/receive_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void put(net::ReceiveBuffer& b, std::string_view bytes) {
  const auto room = b.room(bytes.size());
  ASSERT_GE(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  b.received(bytes.size());
}

TEST(ReceiveBuffer, RegionsHoldWhatEachStepLeaves) {
  struct Case {
    const char* name;
    // Received, then: consumed, kept (of the last consumed) — repeated.
    std::string first;
    std::size_t consume_a, keep_a, consume_b, keep_b;
    std::string second;  // received after, with little room: the consumed gap is reclaimed
    std::string kept, unread;
  };
  const Case cases[] = {
      {"kept messages back to back", "AAABBBrest", 3, 3, 3, 3, "", "AAABBB", "rest"},
      {"a dropped message between kept ones", "AAAxxBBBrest", 3, 3, 5, 3, "", "AAABBB", "rest"},
      {"nothing kept", "xxxyyyrest", 3, 0, 3, 0, "", "", "rest"},
      {"more received after a gap", "AAAxxxxpart", 3, 3, 4, 0, "ial-more", "AAA", "partial-more"},
  };
  for (const auto& c : cases) {
    net::ReceiveBuffer b(16);
    put(b, c.first);
    b.consume(c.consume_a);
    if (c.keep_a) b.keep(c.keep_a);
    b.consume(c.consume_b);
    if (c.keep_b) b.keep(c.keep_b);
    if (!c.second.empty()) put(b, c.second);
    EXPECT_EQ(b.kept(), c.kept) << c.name;
    EXPECT_EQ(b.unread(), c.unread) << c.name;
    EXPECT_EQ(b.capacity(), 16u) << c.name << ": grown where the consumed bytes made room";
  }
}

TEST(ReceiveBuffer, KeptBytesSurviveGrowingAndHandingOver) {
  net::ReceiveBuffer b(8);
  put(b, "AAAAxxxx");
  b.consume(4);
  EXPECT_EQ(b.keep(4), 0u);
  b.consume(4);
  put(b, std::string(100, 'u'));  // outgrows the storage
  EXPECT_EQ(b.kept(), "AAAA");
  EXPECT_EQ(b.unread(), std::string(100, 'u'));

  net::ReceiveBuffer batch(8);
  b.hand_over_kept(batch);
  EXPECT_EQ(batch.kept(), "AAAA");
  EXPECT_TRUE(batch.unread().empty());
  EXPECT_TRUE(b.kept().empty());
  EXPECT_EQ(b.unread(), std::string(100, 'u'));

  // Handed over again, each gets the other's storage back.
  b.consume(100);
  put(b, "BBB");
  b.consume(3);
  b.keep(3);
  b.hand_over_kept(batch);
  EXPECT_EQ(batch.kept(), "BBB");
  EXPECT_TRUE(b.unread().empty());
}

TEST(ReceiveBuffer, GoesBackToItsNormalSizeOnlyPastTheIdleLimit) {
  struct Case {
    const char* name;
    std::size_t idle_limit;
    std::size_t capacity_after;
  };
  const Case cases[] = {
      {"past the limit", 64, 16},
      {"without a limit", static_cast<std::size_t>(-1), 256},
  };
  for (const auto& c : cases) {
    net::ReceiveBuffer b(16, c.idle_limit);
    put(b, std::string(256, 'x'));
    b.consume(256);
    (void)b.room(8);
    EXPECT_EQ(b.capacity(), c.capacity_after) << c.name;
  }
}

// One huge message costs about its own size: past 16 MiB the buffer grows by
// an eighth at a time (in place, through realloc), so the room it holds
// beyond the bytes that came stays small. Under AddressSanitizer, whose
// realloc copies, it doubles instead.
TEST(ReceiveBuffer, AHugeMessageTakesAboutItsOwnSize) {
  net::ReceiveBuffer b;
  const std::size_t message = 200u << 20;
  std::size_t got = 0;
  while (got < message) {
    const auto room = b.room(64 * 1024);
    const std::size_t n = std::min(room.size(), message - got);
    std::memset(room.data(), static_cast<int>('a' + got % 26), n);
    b.received(n);
    got += n;
  }
  ASSERT_EQ(b.unread().size(), message);
  EXPECT_EQ(b.unread().front(), 'a');
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(b.capacity(), 2 * message);
#else
  EXPECT_LE(b.capacity(), message + message / 8 + (1u << 20));
#endif
}

}  // namespace
