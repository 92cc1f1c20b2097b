#pragma once
// The one driver both database clients run their protocol machines with.
//
// A protocol machine (pg::Receiver, mysql::Channel) does no I/O: it offers
// room to read into, is told how many bytes came, and says whether it holds
// bytes it has not handed out (the Machine concept below). What it makes of
// them (a message, a packet, or "more bytes needed") it answers when asked.
// The driver does everything else, once for both protocols:
//
//   - the transport: TCP with its socket options (each one set, or the
//     connection fails) or a Unix socket, then TLS once the protocol
//     upgrades to it, refused while the machine holds bytes that came
//     before the handshake;
//   - the deadline that bounds every wait;
//   - every wait, after the reader's flush of its finished records;
//   - whether an answer has arrived, TLS's decrypted bytes included;
//   - the goodbye: the bytes the protocol said to send when the session
//     ends while it can still take them, then TLS's close_notify.
//
// A client asks for its machine's next step with next(): the driver reads
// into the machine until the machine has one.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "net/transport.hpp"
#include "tls/client_config.hpp"

namespace net {

// What a protocol machine offers the driver.
template <class M>
concept Machine = requires(M& m, const M& held, std::size_t n) {
  { m.room() } -> std::convertible_to<std::span<char>>;  // where the next bytes are read to
  m.received(n);                                          // n bytes came into the room
  { held.holds_unread() } -> std::convertible_to<bool>;   // bytes came that it has not handed out
};

class Driver {
 public:
  // Connects to `name` and `port` (see Transport::connect_tcp) and sets
  // `options` on the socket. An option the kernel refuses fails the
  // connection (a System failure with its errno): a bound on how long a dead
  // peer is waited for is never dropped without a word.
  static IoResult<Driver> connect_tcp(const std::string& name, bool numeric, std::uint16_t port,
                                      base::Deadline deadline, const TcpOptions& options);
  static IoResult<Driver> connect_unix(const std::string& path, base::Deadline deadline);

  Driver(Driver&& other) noexcept;
  Driver& operator=(Driver&&) = delete;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();  // the goodbye, when the session can still take it

  // Sends all of `bytes`.
  IoStatus send(std::string_view bytes);

  // The machine's next step: `ask` returns an optional step, nothing while
  // the machine needs more bytes; the driver reads into the machine
  // (waiting when nothing has come) and asks again.
  template <Machine M, class Ask>
  auto next(M& machine, Ask&& ask) -> IoResult<typename std::invoke_result_t<Ask&>::value_type> {
    for (;;) {
      auto step = ask();
      if (step) return std::move(*step);
      if (auto s = fill(machine.room()); !s) return std::unexpected(std::move(s.error()));
      machine.received(filled_);
    }
  }

  // Reads exactly one byte (the answer to a request for TLS): nothing that
  // follows it is taken.
  IoResult<char> read_byte();

  // Sends `request`, the protocol's ask for TLS (if it still has to be
  // sent), and runs the TLS handshake, verifying `host`. Bytes the machine
  // holds came before the handshake and are not protected by it: the upgrade
  // is then refused with an Unprotected failure before anything is sent.
  template <Machine M>
  IoStatus start_tls(const M& machine, std::string_view request, const tls::ClientConfig& config,
                     const std::string& host) {
    if (machine.holds_unread()) return refuse_unprotected();
    if (auto s = send(request); !s) return s;
    return start_tls(config, host);
  }
  bool secured() const { return transport_->secured(); }
  std::optional<std::vector<unsigned char>> server_end_point() const { return transport_->server_end_point(); }

  // Whether bytes of the next answer are here already: in the machine, in
  // the TLS session or on the socket.
  template <Machine M>
  bool arrived(const M& machine) const {
    return machine.holds_unread() || transport_->readable_now();
  }

  void set_deadline(base::Deadline deadline) { transport_->set_deadline(deadline); }
  // Runs before every wait from now on (Transport::set_before_wait).
  void set_before_wait(Transport::BeforeWait before_wait) { transport_->set_before_wait(std::move(before_wait)); }

  // What to send should the session end now (a protocol's goodbye); empty:
  // nothing, the session cannot take it at this point.
  void set_goodbye(std::string bytes) { goodbye_ = std::move(bytes); }
  // The session is unusable: nothing more is said on it. A failed read or
  // write breaks it too.
  void break_off() { sound_ = false; }
  bool sound() const { return sound_; }
  // Cuts the connection in both directions, so that a wait on it ends.
  void cut();

 private:
  explicit Driver(Transport transport) : transport_(std::move(transport)) {}
  IoStatus fill(std::span<char> room);
  IoStatus start_tls(const tls::ClientConfig& config, const std::string& host);
  IoStatus refuse_unprotected();
  template <class T>
  IoResult<T> checked(IoResult<T> r) {
    if (!r) sound_ = false;
    return r;
  }

  std::optional<Transport> transport_;  // none once moved from
  std::string goodbye_;
  bool sound_ = true;
  std::size_t filled_ = 0;  // what the last fill() read
};

}  // namespace net
