// The MySQL packet stream against whatever bytes arrive: the input's first
// byte picks compression, the packet bound and where the bytes are split.
// Any split must give the same packets and the same fault, no packet may be
// longer than the bound, the room is never short, and every packet framed
// again by the client's own writer reads back as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../unit/mysql/feed.hpp"
#include "fuzz_support.hpp"
#include "mysql/channel.hpp"

namespace {

feed::Read feed_in(std::string_view bytes, bool compressed, std::size_t max_packet, std::size_t step) {
  mysql::Channel channel(max_packet);
  if (compressed) channel.start_compression();
  feed::Read read = feed::pieces(channel, bytes, step);
  FUZZ_CHECK(read.smallest_room >= 64 * 1024);
  FUZZ_CHECK(read.fault_repeated);
  for (const std::string& p : read.packets) FUZZ_CHECK(p.size() <= max_packet);
  if (read.error) FUZZ_CHECK(read.error->kind == mysql::ErrorKind::Protocol && !read.error->cause.empty());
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

  const feed::Read whole = feed_in(stream, compressed, max_packet, stream.size() + 1);
  const feed::Read split = feed_in(stream, compressed, max_packet, step);
  FUZZ_CHECK(whole.packets == split.packets);
  FUZZ_CHECK(whole.error == split.error);

  mysql::Channel writer(max_packet);
  if (compressed) writer.start_compression();
  std::string again;
  for (const std::string& p : whole.packets) writer.write_packet(again, p);
  const feed::Read back = feed_in(again, compressed, max_packet, step);
  FUZZ_CHECK(back.packets == whole.packets);
  FUZZ_CHECK(!back.error);
  return 0;
}
