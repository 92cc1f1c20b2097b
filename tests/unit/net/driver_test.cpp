// The driver against loopback peers and a machine of the test's own: it
// reads into the machine until the machine has a step, refuses TLS while the
// machine holds bytes that came before it, says goodbye only while the
// session can take it, and fails a connection whose socket option the kernel
// refuses.

#include "net/driver.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "loopback.hpp"
#include "tls/client_config.hpp"

namespace {

using namespace std::chrono_literals;
using net::Driver;
using net::Failure;
using net_test::Listener;

// A machine whose step is the first `wanted` bytes received.
struct Bytes {
  std::size_t wanted;
  std::string got;
  char room_bytes[4];  // small, so that a step takes several reads

  std::span<char> room() { return room_bytes; }
  void received(std::size_t n) { got.append(room_bytes, n); }
  bool holds_unread() const { return !got.empty(); }
  std::optional<std::string> step() const {
    if (got.size() < wanted) return std::nullopt;
    return got.substr(0, wanted);
  }
};
static_assert(net::Machine<Bytes>);

Driver connected(const Listener& l, const net::TcpOptions& options = {}) {
  auto d = Driver::connect_tcp("127.0.0.1", true, l.port, base::deadline_after(5s), options);
  EXPECT_TRUE(d) << d.error().reason;
  return std::move(*d);
}

// What the peer has received until the driver's side closed, within 5 s.
std::string received_until_closed(const base::Fd& peer) {
  std::string got;
  char buffer[256];
  for (int reads = 0; reads < 100; ++reads) {
    pollfd p{peer.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(Driver, ReadsIntoTheMachineUntilItHasAStep) {
  Listener l;
  Driver d = connected(l);
  base::Fd peer = l.accept();
  std::thread sender([&] {
    (void)::send(peer.get(), "hel", 3, 0);
    std::this_thread::sleep_for(50ms);
    (void)::send(peer.get(), "lo, world", 9, 0);
  });
  Bytes machine{5, {}, {}};
  auto step = d.next(machine, [&] { return machine.step(); });
  sender.join();
  ASSERT_TRUE(step) << step.error().reason;
  EXPECT_EQ(*step, "hello");
  EXPECT_TRUE(d.arrived(machine));
}

TEST(Driver, RefusesTlsWhileTheMachineHoldsBytesThatCameBeforeIt) {
  Listener l;
  Driver d = connected(l);
  base::Fd peer = l.accept();
  ASSERT_EQ(::send(peer.get(), "greeting+forged", 15, 0), 15);
  Bytes machine{8, {}, {}};
  ASSERT_TRUE(d.next(machine, [&] { return machine.step(); }));
  auto config = tls::make_client_config({});
  ASSERT_TRUE(config) << config.error();
  auto s = d.start_tls(machine, "ask for TLS", *config, "localhost");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Failure::Kind::Unprotected);
  EXPECT_FALSE(d.sound());
  d.cut();
  EXPECT_EQ(received_until_closed(peer), "") << "the request for TLS went out";
}

// The goodbye goes out when the driver ends, unless the session cannot take it.
TEST(Driver, SaysGoodbyeOnlyWhileTheSessionCanTakeIt) {
  struct Case {
    const char* name;
    std::string goodbye;
    bool broken_off;
    bool read_failed;
    std::string peer_gets;
  };
  const Case cases[] = {
      {"sound", "bye", false, false, "bye"},
      {"no goodbye set", "", false, false, ""},
      {"broken off by the protocol", "bye", true, false, ""},
      {"a read that failed", "bye", false, true, ""},
  };
  for (const Case& c : cases) {
    Listener l;
    std::optional<Driver> d(connected(l));
    base::Fd peer = l.accept();
    d->set_goodbye(c.goodbye);
    if (c.broken_off) d->break_off();
    if (c.read_failed) {
      d->set_deadline(base::deadline_after(50ms));
      Bytes machine{1, {}, {}};
      EXPECT_FALSE(d->next(machine, [&] { return machine.step(); })) << c.name;
    }
    // A moved-from driver says nothing; the one it moved to does.
    Driver moved(std::move(*d));
    d.reset();
    { Driver last(std::move(moved)); }
    EXPECT_EQ(received_until_closed(peer), c.peer_gets) << c.name;
  }
}

TEST(Driver, ASocketOptionTheKernelRefusesFailsTheConnection) {
  Listener l;
  net::TcpOptions options;
  options.keepalive = true;
  options.keepalive_idle_s = 0;  // TCP_KEEPIDLE takes 1 second at least
  auto d = Driver::connect_tcp("127.0.0.1", true, l.port, base::deadline_after(5s), options);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, Failure::Kind::System);
  EXPECT_EQ(d.error().error, EINVAL);
  EXPECT_EQ(d.error().reason, "Invalid argument");

  options.keepalive_idle_s = 1;
  auto accepted = Driver::connect_tcp("127.0.0.1", true, l.port, base::deadline_after(5s), options);
  EXPECT_TRUE(accepted) << accepted.error().reason;
}

}  // namespace
