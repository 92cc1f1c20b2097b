/*
 * Opens the transport, passes bytes through it and records whether the session can still be spoken
 * on. Results of reads, writes and the TLS handshake go through checked(), which clears sound_ on
 * failure, and the destructor consults that flag before sending the goodbye. Apart from
 * destruction, a moved-from Driver must not be used, as its transport is gone.
 */
#include "net/driver.hpp"

#include "base/os.hpp"

namespace net {

IoResult<Driver> Driver::connect_tcp(const std::string& name, bool numeric, std::uint16_t port,
                                     base::Deadline deadline, const TcpOptions& options) {
  auto t = Transport::connect_tcp(name, numeric, port, deadline);
  if (!t) return std::unexpected(std::move(t.error()));
  if (const int e = t->tune(options)) return std::unexpected(Failure{Failure::Kind::System, base::os_reason(e), e});
  t->set_deadline(deadline);
  return Driver(std::move(*t));
}

IoResult<Driver> Driver::connect_unix(const std::string& path, base::Deadline deadline) {
  auto t = Transport::connect_unix(path, deadline);
  if (!t) return std::unexpected(std::move(t.error()));
  t->set_deadline(deadline);
  return Driver(std::move(*t));
}

// A moved-from optional would still hold a value, so it is exchanged for nullopt; otherwise the
// source's destructor would send a goodbye too.
Driver::Driver(Driver&& other) noexcept
    : transport_(std::exchange(other.transport_, std::nullopt)),
      goodbye_(std::move(other.goodbye_)),
      sound_(other.sound_) {}

Driver::~Driver() {
  if (!transport_ || !sound_ || goodbye_.empty()) return;
  // TLS is closed only once the goodbye has been written, since it travels inside that session.
  if (transport_->write(goodbye_)) transport_->close_tls();
}

IoStatus Driver::send(std::string_view bytes) { return checked(transport_->write(bytes)); }

IoStatus Driver::fill(std::span<char> room) {
  auto n = checked(transport_->read(room));
  if (!n) return std::unexpected(std::move(n.error()));
  filled_ = *n;
  return {};
}

IoResult<char> Driver::read_byte() {
  char byte = 0;
  auto n = checked(transport_->read({&byte, 1}));
  if (!n) return std::unexpected(std::move(n.error()));
  return byte;
}

IoStatus Driver::start_tls(const tls::ClientConfig& config, const std::string& host) {
  return checked(transport_->start_tls(config, host));
}

IoStatus Driver::refuse_unprotected() {
  sound_ = false;
  // No words of its own: each client says what it means for its protocol.
  return std::unexpected(Failure{Failure::Kind::Unprotected, std::string()});
}

void Driver::cut() {
  // Clearing the flag keeps the destructor from writing to the cut connection.
  sound_ = false;
  transport_->cut();
}

}  // namespace net
