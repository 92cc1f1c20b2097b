// The answer to one MySQL query against whatever packets a server sends:
// the input's first byte picks CLIENT_DEPRECATE_EOF, the rest is the
// packets framed as on the wire. Columns come at most once, every row holds
// exactly one value per column, each value a view into its own packet, no
// row follows the end of the first result, and once finished the machine
// takes nothing more.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "mysql/answer.hpp"
#include "mysql/channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const std::uint32_t capabilities = (static_cast<unsigned char>(input[0]) & 1) != 0 ? 0x01000000u : 0u;
  mysql::Answer answer(capabilities);

  mysql::Channel channel(1u << 20);
  const std::string_view stream = input.substr(1);
  const std::size_t n = std::min<std::size_t>(stream.size(), 64 * 1024);
  std::memcpy(channel.room().data(), stream.data(), n);
  channel.received(n);

  std::optional<std::size_t> columns;
  bool ended = false;
  for (;;) {
    auto p = channel.next_packet();
    const auto* payload = std::get_if<std::string_view>(&p);
    if (payload == nullptr) break;
    const mysql::Event e = answer.on_packet(*payload);
    if (const auto* c = std::get_if<mysql::Columns>(&e)) {
      FUZZ_CHECK(!columns);
      columns = c->names.size();
      if (c->names.empty()) ended = true;
    } else if (const auto* r = std::get_if<mysql::Row>(&e)) {
      FUZZ_CHECK(columns && !ended && r->values.size() == *columns);
      for (const auto& v : r->values) {
        if (v) FUZZ_CHECK(v->empty() || (v->data() >= payload->data() && v->data() + v->size() <= payload->data() + payload->size()));
      }
    } else if (std::holds_alternative<mysql::End>(e)) {
      FUZZ_CHECK(columns && !ended);
      ended = true;
    } else if (const auto* f = std::get_if<mysql::Failed>(&e)) {
      FUZZ_CHECK(!f->error.cause.empty() && answer.finished());
    }
    if (answer.finished()) {
      FUZZ_CHECK(std::holds_alternative<mysql::Failed>(answer.on_packet(std::string_view("\0\0\0\2\0\0\0", 7))));
      break;
    }
  }
  return 0;
}
