// A session's start-up against whatever a server says: the input's first byte
// picks what the client knows of the channel and the connection text, the
// rest is the server's messages as framed on the wire. The start-up must end
// on Ready or Refused or ask for more, never send after it ended, frame
// everything it sends, and let the password out only where the server asked
// for it in the clear or by MD5 (which is bound to the password) — never
// before authentication, never in a SCRAM message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "pg/conninfo.hpp"
#include "pg/protocol.hpp"
#include "pg/startup.hpp"

namespace {

constexpr std::string_view password = "pencil-secret";

// A SCRAM iteration count above this would only make the target slow; the
// derivation's own bound is tested elsewhere.
bool cheap_iterations(std::string_view input) {
  for (std::size_t at = input.find("i="); at != std::string_view::npos; at = input.find("i=", at + 2)) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (at + 2 + digits < input.size() && digits < 12) {
      const char c = input[at + 2 + digits];
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
    }
    if (value > 4096) return false;
  }
  return true;
}

// Every message the client sends is one whole frame of a type it may send.
void check_frames(std::string_view bytes, bool first) {
  if (first) {
    FUZZ_CHECK(bytes.size() >= 8);
    const auto length = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
    FUZZ_CHECK(length == bytes.size());
    return;
  }
  while (!bytes.empty()) {
    const auto f = pg::protocol::frame(bytes);
    FUZZ_CHECK(static_cast<bool>(f));
    FUZZ_CHECK(f->type == 'p' || f->type == 'Q');
    bytes.remove_prefix(f->size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  if (!cheap_iterations(input)) return 0;
  const auto knobs = static_cast<unsigned char>(input[0]);

  pg::ConnInfo info;
  info.user = "alice";
  info.dbname = "db";
  if ((knobs & 1) == 0) info.password = std::string(password);
  info.channel_binding = static_cast<pg::ChannelBinding>((knobs >> 1) % 3);
  pg::TlsFacts channel;
  channel.tls = (knobs & 8) != 0;
  if (channel.tls && (knobs & 16) != 0) channel.server_end_point = std::vector<unsigned char>(32, 0xab);

  pg::Startup startup(info, channel, std::nullopt, "fuzznonce");
  pg::Step step = startup.begin();
  FUZZ_CHECK(std::holds_alternative<pg::Send>(step));
  check_frames(std::get<pg::Send>(step).bytes, true);
  FUZZ_CHECK(std::get<pg::Send>(step).bytes.find(password) == std::string::npos);

  bool asked_in_clear = false;  // the server asked for the password itself, or its MD5 hash
  // The client echoes what a server chose (SCRAM's nonce): a server that put
  // the password's bytes there is answered with them, without a leak.
  bool server_sent_it = false;
  std::string_view stream = input.substr(1);
  for (;;) {
    const auto f = pg::protocol::frame(stream);
    if (!f) break;
    stream.remove_prefix(f->size);
    if (f->body.find(password) != std::string_view::npos) server_sent_it = true;
    if (f->type == 'R' && f->body.size() >= 4) {
      const auto code = static_cast<unsigned char>(f->body[3]);
      if (f->body[0] == 0 && f->body[1] == 0 && f->body[2] == 0 && (code == 3 || code == 5)) asked_in_clear = true;
    }
    step = startup.on_message(f->type, f->body);
    if (const auto* send = std::get_if<pg::Send>(&step)) {
      check_frames(send->bytes, false);
      if (send->bytes.find(password) != std::string::npos) FUZZ_CHECK(asked_in_clear || server_sent_it);
      continue;
    }
    if (std::holds_alternative<pg::NeedMore>(step)) continue;
    if (const auto* refused = std::get_if<pg::Refused>(&step)) FUZZ_CHECK(!pg::text(refused->failure).empty());
    // Once ended, the start-up takes no further message.
    const pg::Step after = startup.on_message('Z', "I");
    FUZZ_CHECK(std::holds_alternative<pg::Refused>(after));
    break;
  }
  return 0;
}
