#pragma once
// Bytes fed to a channel the way a transport feeds it, in pieces of any
// size, with every packet that is whole taken after each piece. The unit
// tests and the fuzz target share it.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mysql/channel.hpp"

namespace feed {

struct Read {
  std::vector<std::string> packets;
  std::optional<mysql::ClientError> error;
  std::size_t smallest_room = static_cast<std::size_t>(-1);  // of every room() the transport was given
  bool fault_repeated = true;                                // a fault came back on the next call too
};

// Feeds `bytes` into the channel `step` bytes at a time (any split).
inline Read pieces(mysql::Channel& channel, std::string_view bytes, std::size_t step) {
  Read read;
  const auto drain = [&] {
    for (;;) {
      auto p = channel.next_packet();
      if (const auto* packet = std::get_if<std::string_view>(&p)) {
        read.packets.emplace_back(*packet);
        continue;
      }
      if (const auto* e = std::get_if<mysql::ClientError>(&p)) {
        read.error = *e;
        read.fault_repeated = channel.next_packet() == decltype(p)(*e);
      }
      return;
    }
  };
  drain();
  while (!bytes.empty() && !read.error) {
    const std::span<char> room = channel.room();
    read.smallest_room = std::min(read.smallest_room, room.size());
    const std::size_t n = std::min({step, room.size(), bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    channel.received(n);
    bytes.remove_prefix(n);
    drain();
  }
  return read;
}

}  // namespace feed
