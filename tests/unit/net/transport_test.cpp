// The transport against loopback peers of the test's own: what each way of
// failing is reported as, that a deadline bounds every wait, that a read
// never takes more bytes than it was asked for and that the flush before a
// wait runs exactly before waits.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "net/transport.hpp"

namespace {

using namespace std::chrono_literals;
using net::Failure;
using net::Transport;

// A listening socket on 127.0.0.1 and the port the kernel gave it.
struct Listener {
  base::Fd fd;
  std::uint16_t port = 0;

  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(addr.sin_port);
  }
  base::Fd accept() const { return base::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A port nothing listens on: one that was just given up.
std::uint16_t closed_port() {
  Listener l;
  return l.port;
}

Transport connected(const Listener& l, base::Deadline deadline = base::deadline_after(5s)) {
  auto t = Transport::connect_tcp("127.0.0.1", true, l.port, deadline);
  EXPECT_TRUE(t) << t.error().reason;
  return std::move(*t);
}

TEST(Transport, ConnectFailuresSayWhy) {
  struct Case {
    const char* name;
    net::Result<Transport> (*connect)();
    Failure::Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"a port nobody listens on",
       [] { return Transport::connect_tcp("127.0.0.1", true, closed_port(), base::deadline_after(5s)); },
       Failure::Kind::System, "Connection refused"},
      {"a numeric address that is none",
       [] { return Transport::connect_tcp("not-an-address", true, 5432, base::deadline_after(5s)); },
       Failure::Kind::Resolve, "Name or service not known"},
      {"a socket file that does not exist",
       [] { return Transport::connect_unix("/nonexistent/.s.socket", base::deadline_after(5s)); },
       Failure::Kind::System, "No such file or directory"},
      {"a socket path longer than the kernel takes",
       [] { return Transport::connect_unix("/" + std::string(200, 'x'), base::deadline_after(5s)); },
       Failure::Kind::System, "the socket's path is too long"},
  };
  for (const Case& c : cases) {
    auto t = c.connect();
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().kind, c.kind) << c.name;
    EXPECT_EQ(t.error().reason, c.reason) << c.name;
  }
}

TEST(Transport, AReadTakesNoMoreThanItIsAskedFor) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();
  ASSERT_EQ(::send(peer.get(), "Sxyz", 4, 0), 4);
  char one = 0;
  auto n = t.read({&one, 1});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(one, 'S');
  // The rest is still the kernel's, for whatever reads next.
  EXPECT_TRUE(t.readable_now());
  char rest[16];
  n = t.read(rest);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(rest, *n), "xyz");
  EXPECT_FALSE(t.readable_now());
}

TEST(Transport, TheDeadlineBoundsReadsAndWrites) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();  // accepts, and then neither reads nor writes

  t.set_deadline(base::deadline_after(200ms));
  const auto start = std::chrono::steady_clock::now();
  char buffer[64];
  auto n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::TimedOut);
  EXPECT_EQ(n.error().reason, "Connection timed out");

  // More than the kernel's buffers on both sides hold.
  t.set_deadline(base::deadline_after(200ms));
  const std::string lots(64 << 20, 'x');
  auto w = t.write(lots);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Failure::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Without a deadline a wait lasts until something happens.
  t.set_deadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    peer.reset();
  });
  n = t.read(buffer);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().kind, Failure::Kind::TimedOut);
}

TEST(Transport, ThePeerClosingIsClosedNotAnError) {
  Listener l;
  Transport t = connected(l);
  l.accept().reset();
  char buffer[8];
  auto n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::Closed);
}

TEST(Transport, CuttingEndsAWaitOfTheSameProcess) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();
  t.cut();
  char buffer[8];
  auto n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::Closed);
}

// What runs before a wait runs before every wait and only then: a read of
// bytes that are there does not call it, a read that must wait calls it
// first, and when it fails the read ends with its failure instead of waiting.
TEST(Transport, TheFlushBeforeAWaitRunsBeforeEveryWaitAndOnlyThen) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();
  int flushes = 0;
  bool fail = false;
  t.set_before_wait([&]() -> base::Status {
    ++flushes;
    if (fail) return base::fail("the host went away");
    return {};
  });

  ASSERT_EQ(::send(peer.get(), "ab", 2, 0), 2);
  for (int tries = 0; tries < 100 && !t.readable_now(); ++tries) std::this_thread::sleep_for(10ms);
  char buffer[8];
  auto n = t.read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(flushes, 0) << "flushed although nothing was waited for";

  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    (void)::send(peer.get(), "c", 1, 0);
  });
  n = t.read(buffer);
  late.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(flushes, 1);

  fail = true;
  t.set_deadline(base::deadline_after(5s));
  const auto start = std::chrono::steady_clock::now();
  n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::Flush);
  EXPECT_EQ(n.error().reason, "the host went away");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited after the flush failed";
}

}  // namespace
