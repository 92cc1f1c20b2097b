#pragma once
// A loopback listener for the transport's and the driver's tests.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/fd.hpp"

namespace net_test {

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

// This process's descriptor of the client end of the connection `peer`
// accepted (the socket whose local address is the peer's remote one), or -1:
// how a test looks at the socket a transport holds without asking it.
inline int client_end_of(const base::Fd& peer) {
  sockaddr_in remote{};
  socklen_t len = sizeof remote;
  if (::getpeername(peer.get(), reinterpret_cast<sockaddr*>(&remote), &len) != 0) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (fd == peer.get() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.sin_family == AF_INET && local.sin_port == remote.sin_port) return fd;
  }
  return -1;
}

}  // namespace net_test
