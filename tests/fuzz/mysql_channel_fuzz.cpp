// The MySQL packet stream against whatever bytes arrive: the input's first
// byte picks compression, the packet bound and where the bytes are split.
// Any split must give the same packets and the same fault, no packet may be
// longer than the bound, the room is never short, and every packet framed
// again by the client's own writer reads back as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "mysql/channel.hpp"

namespace {

struct Read {
  std::vector<std::string> packets;
  std::optional<mysql::ClientError> error;
};

Read feed(std::string_view bytes, bool compressed, std::size_t max_packet, std::size_t step) {
  mysql::Channel channel(max_packet);
  if (compressed) channel.start_compression();
  Read read;
  const auto drain = [&] {
    for (;;) {
      auto p = channel.next_packet();
      if (const auto* packet = std::get_if<std::string_view>(&p)) {
        FUZZ_CHECK(packet->size() <= max_packet);
        read.packets.emplace_back(*packet);
        continue;
      }
      if (const auto* e = std::get_if<mysql::ClientError>(&p)) {
        FUZZ_CHECK(e->kind == mysql::ErrorKind::Codec && !e->detail.empty());
        read.error = *e;
        // A fault is final.
        FUZZ_CHECK(std::holds_alternative<mysql::ClientError>(channel.next_packet()));
      }
      return;
    }
  };
  while (!bytes.empty() && !read.error) {
    const std::span<char> room = channel.room();
    FUZZ_CHECK(room.size() >= 64 * 1024);
    const std::size_t n = std::min({step, room.size(), bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    channel.received(n);
    bytes.remove_prefix(n);
    drain();
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const auto knobs = static_cast<unsigned char>(input[0]);
  const bool compressed = (knobs & 1) != 0;
  const std::size_t max_packet = (knobs & 2) != 0 ? 64 : 1u << 20;
  const std::size_t step = 1 + (knobs >> 2);
  const std::string_view stream = input.substr(1);

  const Read whole = feed(stream, compressed, max_packet, stream.size() + 1);
  const Read split = feed(stream, compressed, max_packet, step);
  FUZZ_CHECK(whole.packets == split.packets);
  FUZZ_CHECK(whole.error == split.error);

  mysql::Channel writer(max_packet);
  if (compressed) writer.start_compression();
  std::string again;
  for (const std::string& p : whole.packets) writer.write_packet(again, p);
  const Read back = feed(again, compressed, max_packet, step);
  FUZZ_CHECK(back.packets == whole.packets);
  FUZZ_CHECK(!back.error);
  return 0;
}
