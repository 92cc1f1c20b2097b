#pragma once
// The byte transport both database clients speak over: a non-blocking
// socket (TCP or Unix), waited for with poll and one deadline, and a TLS
// stream on top once a protocol upgrades to it. Nothing here knows a
// protocol; each client's own machine decides what the bytes mean.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"
#include "tls/client_config.hpp"
#include "tls/stream.hpp"

namespace net {

// Why the transport failed. `reason` is the system's or the TLS library's
// words, as a message or a diagnosis may show them; never a secret.
struct Failure {
  enum class Kind {
    TimedOut,  // the deadline passed while waiting
    Closed,    // the peer ended the connection
    System,    // a system call failed: `error` is its errno
    Resolve,   // the name has no address (getaddrinfo's words in `reason`)
    Tls,       // the TLS handshake or session failed
    Flush,     // the flush before a wait failed: `reason` is its error
    Unprotected,  // bytes came before a TLS handshake that should have protected them
  };
  Kind kind;
  std::string reason;
  int error = 0;
  // The address it happened at when a name stands for several, else empty.
  std::string address = {};
};

// The transport's results carry a Failure, not the user's message that a
// base::Result carries: each client decides what a failure tells its user.
template <class T>
using IoResult = std::expected<T, Failure>;
using IoStatus = std::expected<void, Failure>;

// Where a session connects: a Unix socket's path, or a TCP name (a numeric
// address when `numeric`) and port. Each client says where its connection
// text goes in one place, which both its connection and the run's
// confinement (what the pass may still reach) follow.
struct Endpoint {
  std::optional<std::string> unix_socket;
  std::string name;
  bool numeric = false;
  std::uint16_t port = 0;
};

// Socket options of a TCP connection. Unset means the kernel's default.
struct TcpOptions {
  bool keepalive = false;
  std::optional<int> keepalive_idle_s, keepalive_interval_s, keepalive_count;
  std::optional<int> user_timeout_ms;
  bool operator==(const TcpOptions&) const = default;
};

// What a connection uses for each option its connection text leaves out. A
// host that vanishes without closing the connection (power lost, a firewall
// dropping the flow) is given up after about 30 s whatever the pass is doing:
// waiting for an answer, the first keep-alive probe goes out after 10 s of
// silence and the connection is dropped once 30 s pass without an answer;
// having sent something, it is dropped once that stays unacknowledged for
// 30 s. A live server's kernel answers the probes, so a query that works for
// hours before its first row, or a pass that streams for a day, goes on.
inline constexpr int default_keepalive_idle_s = 10;
inline constexpr int default_keepalive_interval_s = 10;
inline constexpr int default_keepalive_count = 3;
inline constexpr int default_user_timeout_ms = 30'000;

// Looks `name` up now (a host name, or a numeric address when `numeric`)
// for `port`, so that a later connect_tcp to it needs no name service: the
// process confines itself before it connects, and the name service's files,
// sockets and datagrams are not left to it. The answer, the addresses or why
// there are none, is kept for the process's life and given to connect_tcp
// as if it had looked the name up itself.
void resolve_ahead(const std::string& name, bool numeric, std::uint16_t port);

// One connected session's bytes. Reads never take more than they are asked
// for, so a protocol that upgrades to TLS knows exactly which bytes came
// before the handshake: its own buffer must hold none of them then.
class Transport {
 public:
  // Connects to `name` (a host name, or a numeric address when `numeric`)
  // and `port`, trying each of its addresses in order within `deadline`; a
  // name resolved ahead is not looked up again.
  static IoResult<Transport> connect_tcp(const std::string& name, bool numeric, std::uint16_t port,
                                       base::Deadline deadline);
  static IoResult<Transport> connect_unix(const std::string& path, base::Deadline deadline);

  // Sets the options on a TCP socket; the errno of the first one the kernel
  // refuses, or 0. Callers decide whether a refusal matters.
  int tune(const TcpOptions& options);

  // Reads what has arrived, at least one byte, at most buffer.size(); waits
  // no later than the deadline. The end of the stream is a Closed failure.
  IoResult<std::size_t> read(std::span<char> buffer);
  IoStatus write(std::string_view bytes);

  // Runs the TLS handshake on the connection, verifying `host`; from then on
  // read() and write() go through TLS.
  IoStatus start_tls(const tls::ClientConfig& config, const std::string& host);
  bool secured() const { return tls_.has_value(); }
  // The channel-binding data of the TLS session (tls::Stream::server_end_point).
  std::optional<std::vector<unsigned char>> server_end_point() const;

  // Bounds every later wait; nullopt waits as long as it takes.
  void set_deadline(base::Deadline deadline);
  const base::Deadline& deadline() const { return deadline_; }

  // Runs before every wait of read() and write() on the socket, so that what
  // the caller holds back (finished records) goes out before it waits; a
  // failure ends the read or write with a Flush failure instead of the wait.
  using BeforeWait = std::function<base::Status()>;
  void set_before_wait(BeforeWait before_wait) { before_wait_ = std::move(before_wait); }

  // Whether bytes can be read without waiting: decrypted bytes the TLS
  // session holds, or bytes on the socket.
  bool readable_now() const;

  // Ends the session politely: TLS close_notify when there is TLS.
  void close_tls();
  // Cuts the connection in both directions, so that a wait on it ends.
  void cut();

 private:
  explicit Transport(base::Fd fd) : fd_(std::move(fd)) {}
  IoStatus wait(short events);
  Failure tls_failure(std::string reason) const;
  base::Fd fd_;
  std::optional<tls::Stream> tls_;
  base::Deadline deadline_;
  BeforeWait before_wait_;
};

}  // namespace net
