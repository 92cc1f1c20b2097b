#include "mysql/channel.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "mysql/wire.hpp"

namespace mysql {
namespace {

constexpr std::size_t min_room = 64 * 1024;
// The largest value a three-byte length can hold; a chunk of exactly this length means that
// another follows.
constexpr std::size_t max_chunk = 0xFFFFFF;
constexpr std::size_t header_size = 4;
// Three bytes of length on the wire, one sequence id, three bytes of length once inflated.
constexpr std::size_t compressed_header_size = 7;
// Below this a packet is sent as it is: zlib's framing would outweigh what
// it saves.
constexpr std::size_t min_compress_length = 50;

// Little-endian: bytes 01 02 00 give 513. The casts to unsigned char keep a byte such as 0xFF from
// being sign-extended over the higher bits.
std::uint32_t u24_at(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16;
}

// Appends `payload` framed as one logical packet, its chunks numbered from
// `sequence` on.
void frame_into(std::string& out, std::string_view payload, std::uint8_t& sequence) {
  // A payload of 16,777,220 bytes goes out as chunks of 16,777,215 and 5. An empty payload still
  // produces one header, because the length test comes after the append.
  for (;;) {
    const std::size_t n = std::min(payload.size(), max_chunk);
    put_u24(out, static_cast<std::uint32_t>(n));
    put_u8(out, sequence++);
    out.append(payload.substr(0, n));
    payload.remove_prefix(n);
    if (n < max_chunk) return;
  }
}

}  // namespace

// `ready` records that inflateInit succeeded, so inflateEnd runs only on an initialised stream.
struct Channel::Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

Channel::Channel(std::size_t max_packet)
    : max_packet_(max_packet),
      raw_(net::receive_normal_size, net::receive_idle_limit),
      plain_(net::receive_normal_size, net::receive_idle_limit) {}
Channel::~Channel() = default;

std::span<char> Channel::room() { return raw_.room(min_room); }
void Channel::received(std::size_t n) { raw_.received(n); }
bool Channel::holds_unread() const { return !raw_.unread().empty() || !plain_.unread().empty(); }

ClientError Channel::fail(std::string detail) {
  fault_ = codec_error(std::move(detail));
  return *fault_;
}

Channel::Packet Channel::next_packet() {
  if (fault_) return *fault_;
  if (!compressed_) return frame(raw_, true);
  // One compressed packet may hold several logical packets or just a piece of one, so what plain_
  // already holds is tried first and more is inflated only when that falls short.
  for (;;) {
    Packet p = frame(plain_, false);
    if (!std::holds_alternative<std::monostate>(p)) return p;
    if (!inflate_next()) {
      if (fault_) return *fault_;
      return std::monostate{};
    }
  }
}

// Consumes nothing until the last chunk is complete; a call that needs more bytes leaves the state
// as it was, and the next one scans again from the first header.
Channel::Packet Channel::frame(net::ReceiveBuffer& buffer, bool check_sequence) {
  const std::string_view in = buffer.unread();
  std::size_t at = 0, total = 0, chunks = 0;
  // Every header is judged as soon as it is in, before the bytes it announces.
  for (;;) {
    if (in.size() - at < header_size) return std::monostate{};
    const std::size_t length = u24_at(in.data() + at);
    const auto sequence = static_cast<std::uint8_t>(in[at + 3]);
    // The cast wraps as the wire's one-byte id does: with sequence_ at 255, the second chunk is
    // due as 0.
    const auto due = static_cast<std::uint8_t>(sequence_ + chunks);
    if (check_sequence && sequence != due) {
      return fail("packet out of order: sequence id " + std::to_string(sequence) + " where " + std::to_string(due) +
                  " was due");
    }
    // The limit applies to the sum of the chunks. With a limit of 20,000,000, a full first chunk
    // passes, and a second announcing 4,000,000 fails at its header.
    total += length;
    if (total > max_packet_) {
      return fail("a packet longer than max_allowed_packet (" + std::to_string(max_packet_) + " bytes)");
    }
    if (in.size() - at - header_size < length) return std::monostate{};
    ++chunks;
    at += header_size + length;
    if (length < max_chunk) break;
  }
  char* data = buffer.unread_data();
  // The chunks' payloads moved together over the headers between them: the
  // packet is reassembled where it arrived, without a second buffer.
  std::size_t write = header_size + max_chunk, read = write;
  // The first chunk is already in place. A second chunk's payload starts at 16,777,223 and moves
  // down 4 bytes to 16,777,219, over its own header, so the length must be read before the move.
  // The ranges can overlap, hence memmove.
  for (std::size_t k = 1; k < chunks; ++k) {
    const std::size_t length = u24_at(data + read);
    std::memmove(data + write, data + read + header_size, length);
    write += length;
    read += header_size + length;
  }
  buffer.consume(at);
  // Advanced even when the ids were not checked, so the next packet written continues from here.
  sequence_ = static_cast<std::uint8_t>(sequence_ + chunks);
  return std::string_view(data + header_size, total);
}

std::size_t Channel::compressed_bound() const {
  // One packet of the longest length with its header, and never less than a
  // server's whole write buffer of small packets (its net_buffer_length is
  // at most 1 MiB); the margin takes what zlib adds to data it cannot shrink
  // and a buffer rounded up.
  constexpr std::size_t server_buffer = 1 << 20;
  constexpr std::size_t margin = 64 * 1024;
  return std::max(max_packet_, server_buffer) + margin;
}

bool Channel::inflate_next() {
  const std::string_view in = raw_.unread();
  if (in.size() < compressed_header_size) return false;
  const std::size_t length = u24_at(in.data());
  const auto sequence = static_cast<std::uint8_t>(in[3]);
  const std::size_t inflated_length = u24_at(in.data() + 4);
  if (sequence != compressed_sequence_) {
    fail("compressed packet out of order: sequence id " + std::to_string(sequence) + " where " +
         std::to_string(compressed_sequence_) + " was due");
    return false;
  }
  // Judged from the header, before the bytes arrive and before anything is
  // inflated: a few kilobytes of zlib may announce megabytes.
  const std::size_t longest = std::max(length, inflated_length);  // as it came, or inflated
  if (longest > compressed_bound()) {
    fail("a compressed packet of " + std::to_string(longest) + " bytes, more than max_allowed_packet (" +
         std::to_string(max_packet_) + " bytes) allows");
    return false;
  }
  if (in.size() - compressed_header_size < length) return false;
  const std::string_view payload = in.substr(compressed_header_size, length);

  if (inflated_length == 0) {
    // Sent as it is, too short to be worth compressing.
    std::memcpy(plain_.room(length).data(), payload.data(), length);
    plain_.received(length);
  } else {
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    z_stream& z = inflater_->stream;
    if (!inflater_->ready) {
      if (inflateInit(&z) != Z_OK) {
        fail("the decompressor cannot start");
        return false;
      }
      inflater_->ready = true;
    } else if (inflateReset(&z) != Z_OK) {
      fail("the decompressor cannot start");
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(length);
    std::size_t produced = 0;
    int rc = Z_OK;
    // The output grows with what inflates, one byte past the announced
    // length at most, so that a packet holding more is caught without
    // taking it all in.
    while (rc == Z_OK && produced <= inflated_length) {
      const std::size_t want = std::min(inflated_length - produced + 1, min_room);
      const std::span<char> space = plain_.room(want);
      const std::size_t offered = std::min(space.size(), inflated_length - produced + 1);
      z.next_out = reinterpret_cast<Bytef*>(space.data());
      z.avail_out = static_cast<uInt>(offered);
      rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t n = offered - z.avail_out;
      plain_.received(n);
      produced += n;
    }
    if (rc != Z_STREAM_END || produced != inflated_length || z.avail_in != 0) {
      fail("a compressed packet that does not inflate to the " + std::to_string(inflated_length) +
           " bytes it announces");
      return false;
    }
  }
  raw_.consume(compressed_header_size + length);
  ++compressed_sequence_;
  return true;
}

void Channel::write_packet(std::string& out, std::string_view payload) {
  if (!compressed_) {
    frame_into(out, payload, sequence_);
    return;
  }
  std::string inner;
  frame_into(inner, payload, sequence_);
  // The pieces ignore packet boundaries. A payload of 16,777,215 bytes becomes 16,777,223 with its
  // two headers, so it is cut into a full piece and one of 8 bytes, which is sent uncompressed.
  for (std::string_view rest = inner; !rest.empty();) {
    const std::string_view piece = rest.substr(0, max_chunk);
    rest.remove_prefix(piece.size());
    if (piece.size() >= min_compress_length) {
      // compressBound gives the worst-case size, so compress2 does not run out of room; the
      // lambda's return value becomes the string's length.
      uLongf packed_length = compressBound(static_cast<uLong>(piece.size()));
      std::string packed;
      int rc = Z_OK;
      packed.resize_and_overwrite(packed_length, [&](char* p, std::size_t) {
        rc = compress2(reinterpret_cast<Bytef*>(p), &packed_length, reinterpret_cast<const Bytef*>(piece.data()),
                       static_cast<uLong>(piece.size()), Z_DEFAULT_COMPRESSION);
        return rc == Z_OK ? static_cast<std::size_t>(packed_length) : 0;
      });
      // When compression fails or saves nothing, control falls through to the plain form; the
      // sequence id is taken only by the form actually sent.
      if (rc == Z_OK && packed.size() < piece.size()) {
        put_u24(out, static_cast<std::uint32_t>(packed.size()));
        put_u8(out, compressed_sequence_++);
        put_u24(out, static_cast<std::uint32_t>(piece.size()));
        out.append(packed);
        continue;
      }
    }
    put_u24(out, static_cast<std::uint32_t>(piece.size()));
    put_u8(out, compressed_sequence_++);
    // A zero here marks the piece as uncompressed, the same sign inflate_next() looks for.
    put_u24(out, 0);
    out.append(piece);
  }
}

void Channel::reset_sequence() {
  sequence_ = 0;
  compressed_sequence_ = 0;
}

void Channel::start_compression() {
  // The fault is not returned here; it surfaces at the next call of next_packet().
  if (holds_unread() && !fault_) fail("bytes arrived before the switch to compression");
  compressed_ = true;
}

}  // namespace mysql
