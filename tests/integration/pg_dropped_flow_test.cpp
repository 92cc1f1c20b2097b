// A database host that vanishes without closing the connection (power lost,
// a firewall dropping the flow): with the settings the README recommends for
// unattended passes, the pass fails within seconds instead of waiting for the
// kernel to give up retransmitting. The flow is dropped with nftables between
// the adapter and a forwarder of the test's own, so no other test's traffic is
// touched; the test skips where nftables cannot be used.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using Clock = std::chrono::steady_clock;

int connect_loopback(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Forwards one connection from its own port to the server's, both ways,
// until either side closes or the test ends.
class Forwarder {
 public:
  explicit Forwarder(const std::string& target) : listener_(loopback_listener(port_)) {
    thread_ = std::thread([this, target] { run(target); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  const std::string& port() const { return port_; }

 private:
  void run(const std::string& target) {
    pollfd accept_wait{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&accept_wait, 1, 100) <= 0) {
    }
    if (stop_) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = connect_loopback(target);
    char buffer[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop_ && client >= 0 && server >= 0) {
      if (::poll(fds, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        closed = n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (closed) break;
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  std::string port_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An nftables table of this test's own that drops every packet to and from
// one loopback port; removed again when the object goes away.
class DroppedFlow {
 public:
  explicit DroppedFlow(const std::string& port) : table_("adapter_flow_" + std::to_string(::getpid())) {
    const std::string rules = "nft add table inet " + table_ + " && nft add chain inet " + table_ +
                              " out '{ type filter hook output priority 0; }' && nft add rule inet " + table_ +
                              " out tcp dport " + port + " drop && nft add rule inet " + table_ + " out tcp sport " +
                              port + " drop";
    armed_ = std::system(rules.c_str()) == 0;
  }
  ~DroppedFlow() {
    const std::string remove = "nft delete table inet " + table_ + " 2>/dev/null";
    (void)std::system(remove.c_str());
  }
  bool armed() const { return armed_; }

 private:
  std::string table_;
  bool armed_ = false;
};

bool nftables_usable() {
  const std::string probe = "nft add table inet adapter_probe_" + std::to_string(::getpid()) +
                            " 2>/dev/null && nft delete table inet adapter_probe_" + std::to_string(::getpid());
  return std::system(probe.c_str()) == 0;
}

TEST(PgDroppedFlow, RecommendedSettingsEndAPassWhoseServerVanished) {
  if (!ready()) return;
  if (!nftables_usable()) GTEST_SKIP() << "nftables is not usable here (needs root and the nft command)";
  // The second fetch waits on a row that sleeps (no cursor column: an order
  // would make the first fetch read every row), so the flow is dropped while
  // the adapter waits for an answer with nothing of its own unacknowledged.
  admin_sql("drop table if exists dropped_rows; create table dropped_rows as "
            "select g as id, 'd' || g as address, 'body' as text from generate_series(1, 3000) g; "
            "grant select on dropped_rows to public");
  Forwarder forwarder(setting("ADAPTER_TEST_PG_PORT"));
  Pass pass{scram_dsn("hostaddr=127.0.0.1 keepalives=1 keepalives_idle=1 keepalives_interval=1 keepalives_count=2 "
                      "tcp_user_timeout=2000",
                      forwarder.port()),
            "select address, text from dropped_rows where id <> 1500 or pg_sleep(6) is not null", std::nullopt,
            std::nullopt, cert("ca.crt")};
  std::unique_ptr<DroppedFlow> dropped;
  Clock::time_point dropped_at{};
  const auto o = run_observed(
      pass,
      [&](const std::string& seen) {
        if (dropped || std::count(seen.begin(), seen.end(), '\n') < 1001) return;
        dropped = std::make_unique<DroppedFlow>(forwarder.port());
        dropped_at = Clock::now();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(dropped && dropped->armed()) << "the flow was never dropped\n" << shown(o);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped_at);
  EXPECT_EQ(o.status, 1) << shown(o);
  EXPECT_EQ(o.err, "adapter-sql: reading: error communicating with the server\n") << shown(o);
  EXPECT_LT(after, std::chrono::seconds(15)) << "the pass took " << after.count() << " ms to notice";
  const auto out = testing_support::lines(o.out);
  EXPECT_EQ(count_prefix(out, "{\"t\":\"doc\""), 1000u) << shown(o);
  EXPECT_EQ(count_prefix(out, "{\"t\":\"done\""), 0u) << shown(o);
}

}  // namespace
