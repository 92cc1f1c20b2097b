#pragma once
// A database host that vanishes without closing the connection (power lost,
// a firewall dropping the flow), played on loopback: the pass connects through
// a forwarder of the test's own, and once it is in the middle of a reply every
// packet to and from the forwarder's port is dropped with nftables, so no
// other test's traffic is touched. Needs root and the nft command; a test
// skips where nftables cannot be used.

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

#include "integration/pg_servers.hpp"
#include "support/process.hpp"

namespace dropped_flow {

using Clock = std::chrono::steady_clock;

inline int connect_loopback(const std::string& port) {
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
  explicit Forwarder(const std::string& target) : listener_(pg_servers::loopback_listener(port_)) {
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
  explicit DroppedFlow(const std::string& port) : table_("adapter_flow_" + std::to_string(::getpid()) + "_" + port) {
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

inline bool nftables_usable() {
  const std::string probe = "nft add table inet adapter_probe_" + std::to_string(::getpid()) +
                            " 2>/dev/null && nft delete table inet adapter_probe_" + std::to_string(::getpid());
  return std::system(probe.c_str()) == 0;
}

struct Dropped {
  testing_support::Outcome outcome;
  bool armed = false;              // the flow was dropped
  std::chrono::milliseconds after{};  // from the drop to the end of the pass
};

// Runs a pass with `config`, its connection text `dsn` in ADAPTER_DSN, that
// reaches its server through `forwarder`; once standard output holds `lines`
// lines the flow is dropped. The pass is killed after `timeout`.
inline Dropped pass_then_drop(const std::string& config, const std::string& dsn, const Forwarder& forwarder,
                              std::size_t lines, std::chrono::milliseconds timeout) {
  testing_support::TempDir dir;
  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config)};
  launch.env = {{"ADAPTER_DSN", dsn}};
  launch.timeout = timeout;
  std::unique_ptr<DroppedFlow> dropped;
  Clock::time_point dropped_at{};
  launch.on_output = [&](const std::string& seen) {
    if (dropped || static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) < lines) return;
    dropped = std::make_unique<DroppedFlow>(forwarder.port());
    dropped_at = Clock::now();
  };
  Dropped d;
  d.outcome = testing_support::run_adapter(launch);
  d.armed = dropped && dropped->armed();
  if (dropped) d.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped_at);
  return d;
}

// The replies a drop interrupts, each as SQL for one kind. "Stalled": row
// 1500 sleeps after the rows before it were sent, so the adapter waits with
// nothing of its own unacknowledged (on PostgreSQL, no cursor column: an
// order would make the first fetch read every row). "Streaming": rows as
// fast as they come; a PostgreSQL pass keeps sending fetches, a MySQL pass
// sends nothing after its query.
struct Scenario {
  const char* name;
  std::string pg_sql, my_sql;
  std::size_t drop_after_lines;
};

inline Scenario stalled(int sleep_s) {
  const std::string s = std::to_string(sleep_s);
  return {"server working on a reply",
          "select g::text as address, repeat('x', 200) as text from generate_series(1, 3000) g "
          "where g <> 1500 or pg_sleep(" + s + ") is not null",
          "select seq as address, repeat('x', 200) as text from seq_1_to_3000 where seq <> 1500 or sleep(" + s + ") = 0",
          1001};
}

inline Scenario streaming() {
  return {"rows streaming", "select g::text as address, repeat('x', 200) as text from generate_series(1, 2000000) g",
          "select seq as address, repeat('x', 200) as text from seq_1_to_2000000", 20001};
}

}  // namespace dropped_flow
