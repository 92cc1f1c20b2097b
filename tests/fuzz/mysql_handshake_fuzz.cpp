// A MySQL session's start-up against whatever a server says: the input's
// first byte picks the settings (TLS, compression, cleartext allowed, a
// database, an empty password, multiple statements), the rest is the server's packets as framed
// on the wire. The machine must end on Ready or Refused or ask for more,
// take nothing after it ended, ask for TLS only when TLS is required, and
// let the password itself out only over TLS or where cleartext is allowed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "mysql/channel.hpp"
#include "mysql/handshake.hpp"

namespace {

constexpr std::string_view password = "pencil-secret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const auto knobs = static_cast<unsigned char>(input[0]);

  mysql::HandshakeSettings settings;
  settings.user = "alice";
  if ((knobs & 16) == 0) settings.password = std::string(password);
  settings.tls = (knobs & 1) != 0;
  settings.compress = (knobs & 2) != 0;
  settings.allow_cleartext = (knobs & 4) != 0;
  if ((knobs & 8) != 0) settings.database = "docs";
  settings.multi_statements = (knobs & 32) != 0;
  mysql::Handshake handshake(settings);

  mysql::Channel channel(1u << 20);
  const std::string_view stream = input.substr(1);
  std::memcpy(channel.room().data(), stream.data(), std::min<std::size_t>(stream.size(), 64 * 1024));
  channel.received(std::min<std::size_t>(stream.size(), 64 * 1024));

  bool asked_tls = false;
  for (int packets = 0;; ++packets) {
    auto p = channel.next_packet();
    const auto* payload = std::get_if<std::string_view>(&p);
    if (payload == nullptr) break;
    mysql::Step step = handshake.on_packet(*payload);
    if (const auto* start = std::get_if<mysql::StartTls>(&step)) {
      FUZZ_CHECK(settings.tls && !asked_tls && start->payload.size() == 32);
      asked_tls = true;
      step = handshake.on_tls_ready();
    }
    if (const auto* send = std::get_if<mysql::Send>(&step)) {
      if (!settings.password.empty() && send->payload.find(password) != std::string::npos) {
        FUZZ_CHECK(asked_tls || settings.allow_cleartext);
      }
      std::string framed;
      channel.write_packet(framed, send->payload);
      continue;
    }
    if (std::holds_alternative<mysql::NeedMore>(step)) continue;
    if (const auto* refused = std::get_if<mysql::Refused>(&step)) FUZZ_CHECK(!refused->error.cause.empty());
    if (const auto* ready = std::get_if<mysql::Ready>(&step)) {
      FUZZ_CHECK(packets >= 1);
      FUZZ_CHECK(settings.tls == asked_tls);
      FUZZ_CHECK(ready->compressed == settings.compress);
      FUZZ_CHECK((ready->capabilities & 0x80) == 0);  // never local files
      if (!settings.multi_statements) FUZZ_CHECK((ready->capabilities & 0x10000) == 0);
    }
    FUZZ_CHECK(!std::holds_alternative<mysql::StartTls>(step));
    // Once ended, the machine takes no further packet.
    FUZZ_CHECK(std::holds_alternative<mysql::Refused>(handshake.on_packet(std::string(7, '\0'))));
    break;
  }
  return 0;
}
