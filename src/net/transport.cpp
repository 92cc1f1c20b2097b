/*
 * Connects a non-blocking TCP or Unix socket and moves bytes over it, in plain text or through a
 * TLS session once start_tls has set one up. Reading and writing try the socket or the TLS session
 * first; when that would block, they go through wait(), which runs the caller's hook and then
 * polls up to deadline_. Connecting polls directly, with the deadline passed in, since no hook can
 * be set yet. Name lookups made by resolve_ahead sit in one process-wide list that connect_tcp
 * searches before it asks the resolver.
 */
#include "net/transport.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/os.hpp"
#include "base/wait.hpp"

namespace net {
namespace {

// Callers pass errno as the argument, so it is read before os_reason or a string allocation could
// change it.
Failure system_failure(int error) { return Failure{Failure::Kind::System, base::os_reason(error), error}; }
Failure timed_out() { return Failure{Failure::Kind::TimedOut, base::os_reason(ETIMEDOUT), ETIMEDOUT}; }

// Waits for `fd` to be ready for `events` before `deadline`.
IoStatus wait_for(int fd, short events, const base::Deadline& deadline) {
  switch (base::wait_ready(fd, events, deadline)) {
    case base::Wait::Ready:
      return {};
    case base::Wait::TimedOut:
      return std::unexpected(timed_out());
    case base::Wait::Failed:
      break;
  }
  return std::unexpected(system_failure(errno));
}

// Connects a non-blocking socket within the deadline; 0, or the errno value
// that says why it failed.
int connect_socket(int fd, const sockaddr* addr, socklen_t len, const base::Deadline& deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  // After EINTR the kernel goes on connecting in the background, just as after EINPROGRESS, so
  // both wait for the outcome; a second connect() would report EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (auto waited = wait_for(fd, POLLOUT, deadline); !waited) return waited.error().error;
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  // Writable means the attempt is over, not that it worked: a refused connection also wakes the
  // poll, and SO_ERROR then holds ECONNREFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return errno;
  return so_error;
}

// The numeric form of an address, or "" when it has none.
std::string numeric_address(const addrinfo& ai) {
  char text[NI_MAXHOST];
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

Failure connect_failure(int error) {
  // Errors travel as errno values between connect_socket and here, so the kernel's own ETIMEDOUT
  // becomes TimedOut just like a passed deadline.
  if (error == ETIMEDOUT) return timed_out();
  return system_failure(error);
}

// What getaddrinfo answered for one name and port.
struct Lookup {
  std::string name;
  bool numeric = false;
  std::uint16_t port = 0;
  int rc = 0;     // getaddrinfo's result
  int error = 0;  // errno, for EAI_SYSTEM
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> found{nullptr, &freeaddrinfo};
};

Lookup look_up(const std::string& name, bool numeric, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type, and connect_tcp
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  Lookup lookup{name, numeric, port};
  lookup.rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  // Means something only when rc is EAI_SYSTEM, and must be read before another call overwrites
  // errno.
  lookup.error = errno;
  lookup.found.reset(found);
  return lookup;
}

// The names the run resolved before it confined itself; a handful at most.
std::vector<Lookup>& resolved_ahead() {
  static std::vector<Lookup> lookups;
  return lookups;
}

// The pointer leads into the vector, where a later push_back may move the entries: resolve_ahead
// must not run while a connect_tcp is still using one.
const Lookup* resolved(const std::string& name, bool numeric, std::uint16_t port) {
  for (const Lookup& known : resolved_ahead()) {
    if (known.name == name && known.numeric == numeric && known.port == port) return &known;
  }
  return nullptr;
}

}  // namespace

void resolve_ahead(const std::string& name, bool numeric, std::uint16_t port) {
  // The port is part of the key because the found addresses carry it: one name on ports 5432 and
  // 5433 takes two lookups.
  if (resolved(name, numeric, port) == nullptr) resolved_ahead().push_back(look_up(name, numeric, port));
}

IoResult<Transport> Transport::connect_tcp(const std::string& name, bool numeric, std::uint16_t port,
                                         base::Deadline deadline) {
  // Owns a lookup made for this call alone, so that the address list outlives the loop below; it
  // is not added to the list of names resolved ahead.
  std::optional<Lookup> here;
  const Lookup* lookup = resolved(name, numeric, port);
  if (lookup == nullptr) lookup = &here.emplace(look_up(name, numeric, port));
  // For EAI_SYSTEM the resolver's own text says only that a system error occurred; the saved errno
  // gives the cause.
  if (lookup->rc == EAI_SYSTEM) return std::unexpected(system_failure(lookup->error));
  if (lookup->rc != 0) return std::unexpected(Failure{Failure::Kind::Resolve, gai_strerror(lookup->rc)});
  // Returned as it stands only if the address list is empty; otherwise each failed address
  // replaces it, so the caller hears of the last one tried.
  Failure last{Failure::Kind::Resolve, "the name has no address to connect to"};
  for (const addrinfo* ai = lookup->found.get(); ai != nullptr; ai = ai->ai_next) {
    base::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    // A socket that cannot be created, say for an address family the kernel lacks, counts as this
    // address's failure, and the next one is still tried.
    const int e = fd.get() < 0 ? errno : connect_socket(fd.get(), ai->ai_addr, ai->ai_addrlen, deadline);
    if (e == 0) {
      const int one = 1;
      // Requests and their answers are small and sent whole: no delay.
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Transport(std::move(fd));
    }
    last = connect_failure(e);
    // A name may stand for several addresses; say which one this was.
    const std::string address = numeric_address(*ai);
    if (address != name) last.address = address;
    // All addresses share one deadline: a silent first address can use it up, and the rest are
    // then not tried.
    if (base::passed(deadline)) break;
  }
  return std::unexpected(std::move(last));
}

IoResult<Transport> Transport::connect_unix(const std::string& path, base::Deadline deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero that addr{} put there:
  // with Linux's 108-byte sun_path, 107 bytes is the longest path.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(Failure{Failure::Kind::System, "the socket's path is too long", ENAMETOOLONG});
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(system_failure(errno));
  if (const int e = connect_socket(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline)) {
    return std::unexpected(connect_failure(e));
  }
  return Transport(std::move(fd));
}

int Transport::tune(const TcpOptions& o) {
  int first = 0;
  const auto set = [&](int level, int name, int value) {
    // A refusal does not stop the later options; if the second and the fourth fail, the second's
    // errno is returned.
    if (setsockopt(fd_.get(), level, name, &value, sizeof value) != 0 && first == 0) first = errno;
  };
  if (o.keepalive) {
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    if (o.keepalive_idle_s) set(IPPROTO_TCP, TCP_KEEPIDLE, *o.keepalive_idle_s);
    if (o.keepalive_interval_s) set(IPPROTO_TCP, TCP_KEEPINTVL, *o.keepalive_interval_s);
    if (o.keepalive_count) set(IPPROTO_TCP, TCP_KEEPCNT, *o.keepalive_count);
  }
  if (o.user_timeout_ms) set(IPPROTO_TCP, TCP_USER_TIMEOUT, *o.user_timeout_ms);
  return first;
}

// Every wait of a session's reads and writes is here: what the reader holds
// back goes out first, so that nobody waits on it while this waits.
IoStatus Transport::wait(short events) {
  // Runs again for each wait, so one long read may call it several times.
  if (before_wait_) {
    if (auto s = before_wait_(); !s) return std::unexpected(Failure{Failure::Kind::Flush, std::move(s.error())});
  }
  return wait_for(fd_.get(), events, deadline_);
}

// A failure inside the TLS session as the transport reports it: the
// connection beneath it lost is that loss, not a fault of TLS.
Failure Transport::tls_failure(std::string reason) const {
  // Checked before the loss: once the deadline has passed, whatever the session reports is told as
  // TimedOut. Needs tls_ to be set.
  if (base::passed(deadline_)) return timed_out();
  const tls::Stream::Loss& loss = tls_->loss();
  if (loss.closed) return Failure{Failure::Kind::Closed, "connection closed by the server"};
  if (loss.error != 0) return system_failure(loss.error);
  return Failure{Failure::Kind::Tls, std::move(reason)};
}

// The buffer must not be empty: a zero-length recv returns 0, which is taken here for the end of
// the stream.
IoResult<std::size_t> Transport::read(std::span<char> buffer) {
  for (;;) {
    short events = POLLIN;
    if (tls_) {
      auto io = tls_->read(buffer);
      if (!io) return std::unexpected(tls_failure(std::move(io.error())));
      if (io->bytes > 0) return io->bytes;
      if (io->wait_for == 0) return std::unexpected(Failure{Failure::Kind::Closed, "connection closed by the server"});
      // TLS may have to write before it can read on, so the session names the event to wait for.
      events = io->wait_for;
    } else {
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(Failure{Failure::Kind::Closed, "connection closed by the server"});
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_failure(errno));
    }
    if (auto waited = wait(events); !waited) return std::unexpected(waited.error());
  }
}

IoStatus Transport::write(std::string_view bytes) {
  while (!bytes.empty()) {
    short events = POLLOUT;
    if (tls_) {
      auto io = tls_->write(bytes);
      if (!io) return std::unexpected(tls_failure(std::move(io.error())));
      bytes.remove_prefix(io->bytes);
      // Zero means the session need not wait: if it took 4 of 10 bytes, the loop offers the other
      // 6 at once.
      if (io->wait_for == 0) continue;
      events = io->wait_for;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE failure instead of a
      // SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_failure(errno));
    }
    if (auto waited = wait(events); !waited) return std::unexpected(waited.error());
  }
  return {};
}

IoStatus Transport::start_tls(const tls::ClientConfig& config, const std::string& host) {
  // The handshake gets the descriptor and the deadline but not the before-wait hook, so anything
  // held back must be flushed before this call.
  auto stream = tls::Stream::handshake(config, fd_.get(), host, deadline_);
  if (!stream) {
    if (base::passed(deadline_)) return std::unexpected(timed_out());
    return std::unexpected(Failure{Failure::Kind::Tls, stream.error()});
  }
  // Set on success only. After a failed handshake read() and write() would still use plain text,
  // so the caller must give the connection up.
  tls_.emplace(std::move(*stream));
  return {};
}

std::optional<std::vector<unsigned char>> Transport::server_end_point() const {
  if (!tls_) return std::nullopt;
  return tls_->server_end_point();
}

void Transport::set_deadline(base::Deadline deadline) { deadline_ = deadline; }

bool Transport::readable_now() const {
  // Records OpenSSL has already taken off the socket are not in it any more.
  if (tls_ && tls_->pending()) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // A hang-up or socket error also counts as readable, so the next read may return a failure;
  // under TLS it may still wait for the rest of a record.
  return r > 0;
}

void Transport::close_tls() {
  if (tls_) tls_->shutdown();
}

// The descriptor stays open, so its number cannot be reused under a wait still polling it.
void Transport::cut() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace net
