// The transport against loopback peers of the test's own: what each way of
// failing is reported as, that a deadline bounds every wait, and that a read
// never takes more bytes than it was asked for.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ostream>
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

// The TCP options as the kernel holds them for a socket.
struct Held {
  int keepalive, idle_s, interval_s, count, user_timeout_ms;
  bool operator==(const Held&) const = default;
};

Held held(int fd) {
  const auto get = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  return {get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL),
          get(IPPROTO_TCP, TCP_KEEPCNT), get(IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << "keep-alive " << h.keepalive << ", idle " << h.idle_s << " s, interval " << h.interval_s
             << " s, count " << h.count << ", user time-out " << h.user_timeout_ms << " ms";
}

TEST(Transport, TuningReachesTheSocketOrIsRefused) {
  Listener l;
  const Held system = held(connected(l).fd());  // what an untuned socket has
  struct Case {
    const char* name;
    net::TcpOptions options;
    int refused;  // the errno tune() reports, or 0
    Held expected;
  };
  const net::TcpOptions defaults{true, net::default_keepalive_idle_s, net::default_keepalive_interval_s,
                                 net::default_keepalive_count, net::default_user_timeout_ms};
  const Case cases[] = {
      {"the defaults", defaults, 0, {1, 10, 10, 3, 30000}},
      {"nothing", {}, 0, system},
      {"keep-alive off leaves the probes alone",
       {false, 10, 10, 3, 30000},
       0,
       {0, system.idle_s, system.interval_s, system.count, 30000}},
      {"keep-alive with the system's timing",
       {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       0,
       {1, system.idle_s, system.interval_s, system.count, system.user_timeout_ms}},
      {"the longest user time-out an int holds", {false, {}, {}, {}, INT_MAX}, 0, {0, system.idle_s, system.interval_s, system.count, INT_MAX}},
      {"an idle time past the kernel's range is refused", {true, INT_MAX, 10, 3, 30000}, EINVAL,
       {1, system.idle_s, 10, 3, 30000}},
      {"a count of 0 is refused", {true, 10, 10, 0, 30000}, EINVAL, {1, 10, 10, system.count, 30000}},
  };
  for (const Case& c : cases) {
    Transport t = connected(l);
    base::Fd peer = l.accept();
    EXPECT_EQ(t.tune(c.options), c.refused) << c.name;
    EXPECT_EQ(held(t.fd()), c.expected) << c.name;
  }
}

}  // namespace
