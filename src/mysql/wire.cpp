/*
 * Turns payload bytes into structs and back. The read methods of the cursor check the remaining
 * length before they touch a byte, and the multi-byte integers are built on one bounds-checked
 * slice plus a little-endian fold. Each decoder runs a fresh cursor over one payload, chaining
 * reads with || in wire order, so the first shortfall ends it with nullopt. The views handed out
 * point into the payload, so it must outlive them, while the structs with std::string members hold
 * copies.
 */
#include "mysql/wire.hpp"

#include <algorithm>

namespace mysql {

bool WireReader::u8(std::uint8_t& out) {
  // The subtraction is unsigned and relies on pos_ never passing the end, which holds because each
  // method advances only after its length check.
  if (bytes_.size() - pos_ < 1) return false;
  out = static_cast<std::uint8_t>(bytes_[pos_]);
  pos_ += 1;
  return true;
}

namespace {

// Folds from the last byte to the first, so the bytes 34 12 give 0x1234. Testing k before
// decrementing it lets the unsigned index stop at zero, and an empty view gives 0.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t k = bytes.size(); k-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[k]);
  return v;
}

}  // namespace

bool WireReader::u16(std::uint16_t& out) {
  std::string_view b;
  if (!bytes(2, b)) return false;
  out = static_cast<std::uint16_t>(little_endian(b));
  return true;
}

bool WireReader::u24(std::uint32_t& out) {
  std::string_view b;
  if (!bytes(3, b)) return false;
  out = static_cast<std::uint32_t>(little_endian(b));
  return true;
}

bool WireReader::u32(std::uint32_t& out) {
  std::string_view b;
  if (!bytes(4, b)) return false;
  out = static_cast<std::uint32_t>(little_endian(b));
  return true;
}

// A first byte below 0xFB is the value itself; otherwise it selects how many bytes follow. FC 2C
// 01 reads as 300 and moves the cursor by three.
bool WireReader::lenenc_int(std::uint64_t& out) {
  if (pos_ >= bytes_.size()) return false;
  const auto first = static_cast<unsigned char>(bytes_[pos_]);
  std::size_t width = 0;
  if (first < 0xFB) {
    out = first;
    pos_ += 1;
    return true;
  }
  if (first == 0xFC) width = 2;
  else if (first == 0xFD) width = 3;
  else if (first == 0xFE) width = 8;
  else return false;
  // The 1 counts the prefix byte, which is not consumed yet, so a truncated integer leaves the
  // cursor where it was.
  if (bytes_.size() - pos_ < 1 + width) return false;
  out = little_endian(bytes_.substr(pos_ + 1, width));
  pos_ += 1 + width;
  return true;
}

bool WireReader::lenenc_string(std::string_view& out) {
  const std::size_t start = pos_;
  std::uint64_t n = 0;
  if (!lenenc_int(n)) return false;
  // Compared in 64 bits, before the cast to size_t, so a huge announced length cannot be narrowed
  // into one that fits. The rewind also gives back the length prefix already read.
  if (n > bytes_.size() - pos_) {
    pos_ = start;
    return false;
  }
  out = bytes_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return true;
}

bool WireReader::null_terminated(std::string_view& out) {
  const std::size_t end = bytes_.find('\0', pos_);
  // Without a NUL the cursor stays put, which decode_greeting relies on to take the remaining
  // bytes as the plug-in name.
  if (end == std::string_view::npos) return false;
  out = bytes_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

bool WireReader::bytes(std::size_t n, std::string_view& out) {
  if (bytes_.size() - pos_ < n) return false;
  out = bytes_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool WireReader::skip(std::size_t n) {
  std::string_view ignored;
  return bytes(n, ignored);
}

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

namespace {

void put_little_endian(std::string& out, std::uint64_t v, std::size_t width) {
  for (std::size_t k = 0; k < width; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

}  // namespace

void put_u16(std::string& out, std::uint16_t v) { put_little_endian(out, v, 2); }
void put_u24(std::string& out, std::uint32_t v) { put_little_endian(out, v, 3); }
void put_u32(std::string& out, std::uint32_t v) { put_little_endian(out, v, 4); }

// Picks the shortest form that holds the value. 250 is one byte, but 251 becomes FC FB 00, since
// 0xFB and above are not values as a first byte.
void put_lenenc_int(std::string& out, std::uint64_t v) {
  if (v < 0xFB) {
    put_u8(out, static_cast<std::uint8_t>(v));
  } else if (v < (1u << 16)) {
    put_u8(out, 0xFC);
    put_little_endian(out, v, 2);
  } else if (v < (1u << 24)) {
    put_u8(out, 0xFD);
    put_little_endian(out, v, 3);
  } else {
    put_u8(out, 0xFE);
    put_little_endian(out, v, 8);
  }
}

void put_lenenc_string(std::string& out, std::string_view s) {
  put_lenenc_int(out, s.size());
  out.append(s);
}

std::optional<ServerError> decode_err(std::string_view payload) {
  WireReader r(payload);
  std::uint8_t marker = 0;
  ServerError e{};
  // After the marker, the bytes 15 04 give code 1045.
  if (!r.u8(marker) || marker != header::err || !r.u16(e.code)) return std::nullopt;
  std::string_view state = "HY000";
  if (r.rest().starts_with('#')) {
    if (!r.skip(1) || !r.bytes(5, state)) return std::nullopt;
  }
  e.sql_state.assign(state);
  e.message.assign(r.rest());
  return e;
}

base::ShownText describe(const ServerError& error) {
  using base::ShownText;
  // Only the literal frame and the number are declared fixed; the state and message come from the
  // server, so they stay ordinary text that may have to be hidden when shown.
  return ShownText::fixed("ERROR " + std::to_string(error.code) + " (") + ShownText(error.sql_state) +
         ShownText::fixed("): ") + ShownText(error.message);
}

ClientError error_packet(std::string_view payload) {
  const auto e = decode_err(payload);
  if (!e) return codec_error("malformed ERR packet");
  return {ErrorKind::Server, describe(*e)};
}

std::optional<Ok> decode_ok(std::string_view payload) {
  WireReader r(payload);
  std::uint8_t marker = 0;
  Ok ok{};
  if (!r.u8(marker) || (marker != header::ok && marker != header::eof)) return std::nullopt;
  if (!r.lenenc_int(ok.affected_rows) || !r.lenenc_int(ok.last_insert_id) || !r.u16(ok.status) ||
      !r.u16(ok.warnings)) {
    return std::nullopt;
  }
  // What follows is the server's message text, free-form without
  // CLIENT_SESSION_TRACK, which this client never asks for.
  return ok;
}

std::optional<Eof> decode_eof(std::string_view payload) {
  WireReader r(payload);
  std::uint8_t marker = 0;
  Eof eof{};
  // Warnings come before status here, the reverse of an OK packet. Requiring the end after five
  // bytes also rejects an OK that starts with 0xFE, which takes at least seven.
  if (!r.u8(marker) || marker != header::eof || !r.u16(eof.warnings) || !r.u16(eof.status) || !r.done()) {
    return std::nullopt;
  }
  return eof;
}

std::optional<Greeting> decode_greeting(std::string_view payload) {
  WireReader r(payload);
  Greeting g{};
  if (!r.u8(g.protocol_version)) return std::nullopt;
  if (g.protocol_version != 10) return g;

  std::string_view version, part1;
  std::uint8_t filler = 0;
  std::uint16_t low = 0;
  if (!r.null_terminated(version) || !r.u32(g.connection_id) || !r.bytes(8, part1) || !r.u8(filler) || !r.u16(low)) {
    return std::nullopt;
  }
  g.server_version.assign(version);
  g.auth_data.assign(part1);
  g.capabilities = low;
  // A server of the protocol before 4.1 ends here.
  if (r.done()) return g;

  std::uint16_t high = 0;
  std::uint8_t auth_length = 0;
  if (!r.u8(g.charset) || !r.u16(g.status) || !r.u16(high) || !r.u8(auth_length) || !r.skip(10)) return std::nullopt;
  // The two halves must be joined before the tests below, as the plugin_auth bit lies in the upper
  // one.
  g.capabilities |= static_cast<std::uint32_t>(high) << 16;
  if ((g.capabilities & capability::secure_connection) != 0) {
    // At least 13 bytes are read, whatever the announced length. A length of 21 gives 21 - 8 = 13
    // and 30 gives 22; the test against 8 keeps a smaller one from wrapping around in unsigned
    // arithmetic.
    const std::size_t part2_length = std::max<std::size_t>(13, auth_length > 8 ? auth_length - 8u : 0u);
    std::string_view part2;
    if (!r.bytes(part2_length, part2)) return std::nullopt;
    g.auth_data.append(part2);
  }
  if ((g.capabilities & capability::plugin_auth) != 0) {
    std::string_view plugin;
    // Some servers end the name with the packet instead of a NUL.
    if (!r.null_terminated(plugin)) {
      plugin = r.rest();
      // Moves the cursor to the end, or the done() check below would refuse the packet.
      r.skip(plugin.size());
    }
    g.auth_plugin.assign(plugin);
  }
  if (!r.done()) return std::nullopt;
  return g;
}

std::optional<AuthSwitch> decode_auth_switch(std::string_view payload) {
  WireReader r(payload);
  std::uint8_t marker = 0;
  if (!r.u8(marker) || marker != header::eof) return std::nullopt;
  AuthSwitch s{};
  if (r.done()) return s;
  // An empty name in the longer form is refused, so an empty plugin in the result can only mean
  // the one-byte form.
  if (!r.null_terminated(s.plugin) || s.plugin.empty()) return std::nullopt;
  s.data = r.rest();
  return s;
}

std::optional<std::string_view> decode_column_name(std::string_view payload) {
  WireReader r(payload);
  std::string_view catalog, schema, table, org_table, name, org_name;
  std::uint64_t fixed_length = 0;
  // The six strings have no tags, so their order alone tells which is the name. The length that
  // follows must be exactly 12, matching the skip below.
  if (!r.lenenc_string(catalog) || !r.lenenc_string(schema) || !r.lenenc_string(table) ||
      !r.lenenc_string(org_table) || !r.lenenc_string(name) || !r.lenenc_string(org_name) ||
      !r.lenenc_int(fixed_length) || fixed_length != 0x0c) {
    return std::nullopt;
  }
  // Character set, length, type, flags, decimals and two filler bytes, and
  // nothing after them: this client asks for no extended metadata.
  if (!r.skip(0x0c) || !r.done()) return std::nullopt;
  return name;
}

}  // namespace mysql
