#pragma once
// The framing of a MySQL packet stream without I/O: the transport reads
// into the channel's room and hands out whole logical packets (chunks of
// 0xFFFFFF reassembled, sequence ids checked), and the channel frames what
// the client sends. With compression on, both directions go through zlib
// compressed packets on the way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "mysql/client_error.hpp"
#include "net/receive_buffer.hpp"

namespace mysql {

class Channel {
 public:
  using Packet = std::variant<std::string_view, std::monostate /*more bytes needed*/, ClientError /*Codec*/>;

  // `max_packet` bounds one logical packet: a longer one is a Codec fault,
  // found from its headers before its bytes arrive. It bounds compressed
  // packets too, with room for a server's buffer of smaller packets: one
  // that announces more is a fault before anything of it is inflated.
  explicit Channel(std::size_t max_packet);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Receiving: the transport reads into room() and reports with received()
  // how much came. The room is at least 64 KiB (256 KiB normally).
  std::span<char> room();
  void received(std::size_t n);
  // Bytes received and not handed out. A switch to TLS requires none: a
  // byte that came before the TLS handshake must never be read as if TLS
  // had protected it.
  bool holds_unread() const;

  // The next whole logical packet. The view stays valid until the next call
  // of next_packet() or room(); a packet that arrived in one chunk is a view
  // into the receive buffer. A fault is final: every later call repeats it.
  Packet next_packet();

  // Appends one logical packet to `out`, framed with the next sequence id
  // (split at 0xFFFFFF, with the empty final chunk when the length is a
  // multiple of it), compressed when compression is on.
  void write_packet(std::string& out, std::string_view payload);

  // Before each command (COM_QUERY, COM_QUIT): sequence ids start again at 0.
  void reset_sequence();
  // From the next command on, both directions use zlib compressed packets.
  // Bytes still unread were sent before the switch: they make a fault.
  void start_compression();

 private:
  struct Inflater;

  // The next logical packet framed in `buffer`; `check_sequence` is off
  // inside compressed packets, whose inner sequence ids servers do not keep.
  Packet frame(net::ReceiveBuffer& buffer, bool check_sequence);
  // Moves the next compressed packet's payload from raw_ into plain_: true
  // when one was moved, false when more bytes are needed or a fault was noted.
  bool inflate_next();
  // The most one compressed packet may hold, inflated or as it came.
  std::size_t compressed_bound() const;
  ClientError fail(std::string detail);

  std::size_t max_packet_;
  net::ReceiveBuffer raw_;    // the bytes as they arrive
  net::ReceiveBuffer plain_;  // with compression on: what the compressed packets held
  std::uint8_t sequence_ = 0, compressed_sequence_ = 0;
  bool compressed_ = false;
  std::unique_ptr<Inflater> inflater_;
  std::optional<ClientError> fault_;
};

}  // namespace mysql
