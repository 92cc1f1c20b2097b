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

// Reads every byte of `view` where the compiler cannot drop the reads.
std::size_t read_all(std::string_view view) {
  volatile std::size_t sum = 0;
  for (const char c : view) sum = sum + static_cast<unsigned char>(c);
  return sum;
}

// A view kept past its time fails in the test build where it is read, not
// later as wrong bytes: each case takes a view, does what ends its time, and
// reads it; AddressSanitizer must stop the process there.
TEST(ReceiveBuffer, AViewKeptPastItsTimeIsCaught) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer sees a view used past its time";
#else
  using View = std::string_view (*)(const net::ReceiveBuffer&);
  const View unread = [](const net::ReceiveBuffer& b) { return b.unread(); };
  const View kept = [](const net::ReceiveBuffer& b) { return b.kept(); };
  // The 64 bytes consumed last, right before the unread ones.
  const View consumed = [](const net::ReceiveBuffer& b) { return std::string_view(b.unread().data() - 64, 64); };
  const std::string m(64, 'm');
  struct Case {
    const char* name;
    std::size_t normal_size;
    std::string received;
    std::size_t consumed, kept;  // of the last consumed
    View view;
    void (*then)(net::ReceiveBuffer&);
  };
  const Case cases[] = {
      {"a consumed message after the next read", 1024, m + m, 64, 0, consumed,
       [](net::ReceiveBuffer& b) { (void)b.room(16); }},
      {"a consumed message after the buffer is emptied and read into", 1024, m, 64, 0, consumed,
       [](net::ReceiveBuffer& b) { put(b, "more"); }},
      {"unread bytes after they slide down over consumed ones", 256, m + m + m, 128, 0, unread,
       [](net::ReceiveBuffer& b) { (void)b.room(200); }},
      {"unread bytes after the buffer grows", 128, m, 0, 0, unread, [](net::ReceiveBuffer& b) { (void)b.room(1024); }},
      {"kept bytes after the buffer grows", 128, m, 64, 64, kept, [](net::ReceiveBuffer& b) { (void)b.room(1024); }},
      {"a kept message where it lay before it slid down", 1024, m + m + "rest", 128, 64, consumed,
       [](net::ReceiveBuffer& b) { (void)b.room(16); }},
      {"kept bytes after they are dropped", 1024, m, 64, 64, kept, [](net::ReceiveBuffer& b) { b.drop_kept(); }},
      {"unread bytes after the kept ones are handed over", 1024, m + m, 64, 64, unread,
       [](net::ReceiveBuffer& b) {
         net::ReceiveBuffer to(1024);
         b.hand_over_kept(to);
       }},
      {"bytes of a cleared buffer", 1024, m, 64, 64, kept, [](net::ReceiveBuffer& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    net::ReceiveBuffer b(c.normal_size);
    put(b, c.received);
    b.consume(c.consumed);
    if (c.kept) b.keep(c.kept);
    const std::string_view view = c.view(b);
    ASSERT_EQ(read_all(view), read_all(m)) << c.name << ": readable in its time";
    EXPECT_DEATH(
        {
          c.then(b);
          read_all(view);
        },
        "use-after-poison|heap-use-after-free")
        << c.name;
  }
#endif
}

// What the buffer does vouch for is readable in the test build too: a
// message just consumed until the next room(), kept bytes across growth by
// their offset, the handed-over bytes in their new owner.
TEST(ReceiveBuffer, AViewInItsTimeIsReadable) {
  const std::string m(64, 'm');
  net::ReceiveBuffer b(128), to(128);
  put(b, m + m);
  const std::string_view first = b.unread().substr(0, m.size());
  b.consume(m.size());
  EXPECT_EQ(read_all(first), read_all(m)) << "consumed, before the next room()";
  b.consume(m.size());
  EXPECT_EQ(b.keep(m.size()), 0u);
  put(b, std::string(1000, 'u'));  // grows
  EXPECT_EQ(b.kept(), m);
  b.hand_over_kept(to);
  EXPECT_EQ(to.kept(), m);
  EXPECT_EQ(b.unread(), std::string(1000, 'u'));
  b.consume(1000);
  put(b, "more");
  EXPECT_EQ(b.unread(), "more");
}

}  // namespace
