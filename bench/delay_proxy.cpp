// A TCP forwarder on loopback that holds every chunk for a fixed time in each
// direction, so that a client and a server on this machine talk as if a
// network with that round trip lay between them (the kernel here has no
// netem). Each direction keeps its bytes in order; a direction that holds
// more than a window's worth stops reading from its sender, as a TCP window
// would, so throughput is bounded by window / round trip as on a real link.
//
//   bench_delay_proxy TARGET_PORT ONE_WAY_MS [WINDOW_MIB]    (ONE_WAY_MS may be 0.5)
//
// Listens on 127.0.0.1 on a free port, prints it on a line of its own, and
// forwards every connection to 127.0.0.1:TARGET_PORT until it is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender's end of stream
  std::size_t sent = 0;
};

// One direction of one connection: bytes read from `from`, written to `to`
// once they are due.
struct Direction {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  std::size_t held = 0;
  bool from_done = false;  // the sender closed; its end of stream is queued
  bool done = false;       // the end of stream reached the receiver
};

struct Link {
  Direction up, down;
  bool finished() const { return up.done && down.done; }
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "delay-proxy: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) die("fcntl");
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_target(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  non_blocking(fd);
  return fd;
}

long number(const char* text) {
  long value = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) {
    std::fprintf(stderr, "delay-proxy: not a number: %s\n", text);
    std::exit(2);
  }
  return value;
}

// Moves what is due from one direction's queue to its receiver; false when
// the receiver is gone.
bool deliver(Direction& d, Clock::time_point now) {
  while (!d.queue.empty() && d.queue.front().due <= now) {
    Chunk& c = d.queue.front();
    if (c.bytes.empty()) {
      ::shutdown(d.to, SHUT_WR);
      d.queue.pop_front();
      d.done = true;
      continue;
    }
    const ssize_t n = ::send(d.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      return false;
    }
    c.sent += static_cast<std::size_t>(n);
    if (c.sent < c.bytes.size()) return true;
    d.held -= c.bytes.size();
    d.queue.pop_front();
  }
  return true;
}

// Reads what the sender has and queues it to be due after the delay.
void take_in(Direction& d, Clock::time_point now, Clock::duration delay, std::vector<char>& buffer) {
  const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    d.from_done = true;
    d.queue.push_back({now + delay, {}, 0});
    return;
  }
  d.queue.push_back({now + delay, std::string(buffer.data(), static_cast<std::size_t>(n)), 0});
  d.held += static_cast<std::size_t>(n);
}

}  // namespace

// Milliseconds with an optional fraction ("0.5"), so that a round trip of
// 1 ms can be split into its two halves.
std::chrono::microseconds milliseconds(const char* text) {
  double value = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !(value >= 0) || value > 60'000) {
    std::fprintf(stderr, "delay-proxy: not a number of milliseconds: %s\n", text);
    std::exit(2);
  }
  return std::chrono::microseconds(static_cast<long>(value * 1000 + 0.5));
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: bench_delay_proxy TARGET_PORT ONE_WAY_MS [WINDOW_MIB]\n");
    return 2;
  }
  const int target = static_cast<int>(number(argv[1]));
  const auto delay = std::chrono::duration_cast<Clock::duration>(milliseconds(argv[2]));
  const std::size_t window = static_cast<std::size_t>(argc == 4 ? number(argv[3]) : 16) << 20;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    die("listen");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::list<Link> links;
  std::vector<char> buffer(256 * 1024);
  std::vector<pollfd> fds;
  std::vector<Direction*> readers;  // the direction a pollfd reads for, if any
  for (;;) {
    const auto now = Clock::now();
    fds.assign(1, pollfd{listener, POLLIN, 0});
    readers.assign(1, nullptr);
    auto next_due = Clock::time_point::max();
    for (Link& link : links) {
      for (Direction* d : {&link.up, &link.down}) {
        if (!d->from_done && d->held < window) {
          fds.push_back({d->from, POLLIN, 0});
          readers.push_back(d);
        }
        if (!d->queue.empty()) {
          const Chunk& head = d->queue.front();
          if (head.due <= now) {
            fds.push_back({d->to, POLLOUT, 0});
            readers.push_back(nullptr);
          } else {
            next_due = std::min(next_due, head.due);
          }
        }
      }
    }
    int timeout = -1;
    if (next_due != Clock::time_point::max()) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_due - now).count());
      timeout = std::max(timeout, 0);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    const auto after = Clock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i == 0) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = connect_target(target);
        if (server < 0) {
          ::close(client);
          continue;
        }
        non_blocking(client);
        Link& link = links.emplace_back();
        link.up.from = link.down.to = client;
        link.up.to = link.down.from = server;
      } else if (readers[i] != nullptr) {
        take_in(*readers[i], after, delay, buffer);
      }
    }
    for (auto it = links.begin(); it != links.end();) {
      const bool alive = deliver(it->up, after) && deliver(it->down, after);
      if (!alive || it->finished()) {
        ::close(it->up.from);
        ::close(it->up.to);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }
}
