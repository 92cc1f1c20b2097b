/*
 * Builds the payloads of MySQL server packets as byte strings. The integer and length encoders at
 * the top are the base for the packet builders, which return bare payloads; framed() then puts the
 * header before a payload, with a sequence id that the caller picks. The functions keep no state
 * and do not check whether their fields make sense together, so a test can also script odd
 * packets. PrintTo at the end sits in ClientError's namespace because GoogleTest finds it by
 * argument-dependent lookup.
 */
#pragma once
// Server packets as the tests script them, built field by field the way the
// protocol's documentation lays them out.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace packets {

using namespace std::string_literals;

// Lowest byte first: le(0x0415, 2) gives 15 04. Higher bytes that do not fit the width are
// dropped, and width may be at most 8, since a shift by 64 bits is undefined.
inline std::string le(std::uint64_t v, std::size_t width) {
  std::string out;
  for (std::size_t k = 0; k < width; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  return out;
}

// Values up to 250 are their own single byte; larger ones follow a marker that tells the width, so
// 250 gives FA and 251 gives FC FB 00. FB is never produced as a first byte, which leaves it free
// for NULL in row().
inline std::string lenenc(std::uint64_t v) {
  if (v < 0xFB) return le(v, 1);
  if (v < (1u << 16)) return "\xFC"s + le(v, 2);
  if (v < (1u << 24)) return "\xFD"s + le(v, 3);
  return "\xFE"s + le(v, 8);
}
inline std::string lenenc_str(std::string_view s) { return lenenc(s.size()) + std::string(s); }

// One chunk on the wire: 3-byte length, sequence id, payload.
inline std::string framed(std::uint8_t sequence, std::string_view payload) {
  // Three bytes hold lengths up to 0xFFFFFF; a longer payload would get a length that is cut off.
  return le(payload.size(), 3) + static_cast<char>(sequence) + std::string(payload);
}

// Single bits, to be combined with | and taken out with & ~. For example, ssl | compress is 0x820,
// so server_caps comes to 0xFFFFF7DF.
inline constexpr std::uint32_t protocol_41 = 0x200, ssl = 0x800, secure = 0x8000, plugin_auth = 0x80000,
                                lenenc_data = 0x200000, deprecate_eof = 0x01000000, connect_with_db = 0x8,
                                compress = 0x20, multi_results = 0x20000, local_files = 0x80,
                                multi_statements = 0x10000;
// What a MariaDB server of today offers, less TLS and compression.
inline constexpr std::uint32_t server_caps = 0xFFFFFFFF & ~(ssl | compress);

// The defaults make a complete greeting, so a test sets only the field it is about.
struct GreetingFields {
  std::uint8_t protocol = 10;
  std::string version = "5.5.5-10.11.6-MariaDB";
  std::uint32_t capabilities = server_caps;
  std::string scramble = "abcdefghijklmnopqrst";  // 20 bytes
  std::string plugin = "mysql_native_password";
  // When false, the packet ends right after the last character of the plugin name.
  bool plugin_nul = true;
};

inline std::string greeting(const GreetingFields& g = {}) {
  std::string p(1, static_cast<char>(g.protocol));
  // The char '\0' adds one NUL byte, whereas the literal "\0" would add nothing.
  p += g.version + '\0';
  p += le(42, 4);
  // The scramble travels in two parts, 8 bytes here and the rest in part2. It needs at least 8
  // bytes, or substr(8) below throws.
  p += g.scramble.substr(0, 8);
  p += '\0';
  // The capabilities are split as well: the low 16 bits go here, the high 16 bits after the
  // status.
  p += le(g.capabilities & 0xFFFF, 2);
  p += '\x2d';
  p += le(2, 2);
  p += le(g.capabilities >> 16, 2);
  // Counts the closing NUL too, so the 20-byte default is announced as 21.
  p += static_cast<char>(g.scramble.size() + 1);
  p += std::string(10, '\0');
  std::string part2 = g.scramble.substr(8) + '\0';
  // The second part takes at least 13 bytes: the default fills them with 12 bytes and a NUL, a
  // shorter scramble is padded.
  if (part2.size() < 13) part2.resize(13, '\0');
  p += part2;
  p += g.plugin;
  if (g.plugin_nul) p += '\0';
  return p;
}

// Status comes before the warning count here, but after it in eof(). The marker can be set to 0xFE
// for the OK packet that ends a result set once EOF packets are deprecated.
inline std::string ok(std::uint16_t status = 2, char marker = '\0') {
  return std::string(1, marker) + lenenc(0) + lenenc(0) + le(status, 2) + le(0, 2);
}
inline std::string eof(std::uint16_t status = 2) { return "\xFE"s + le(0, 2) + le(status, 2); }
// The state should have five characters, as the client reads the message from right behind them;
// the length is not checked here.
inline std::string err(std::uint16_t code, std::string_view state, std::string_view message) {
  return "\xFF"s + le(code, 2) + "#" + std::string(state) + std::string(message);
}
// Only the plugin name gets a NUL. If the data is to end in one, the caller must include it.
inline std::string auth_switch(std::string_view plugin, std::string_view data) {
  return "\xFE"s + std::string(plugin) + '\0' + std::string(data);
}
inline std::string more_data(std::string_view data) { return "\x01"s + std::string(data); }

inline std::string column(std::string_view name) {
  // The 0x0c is the length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes. It
  // must change with them.
  return lenenc_str("def") + lenenc_str("db") + lenenc_str("t") + lenenc_str("t") + lenenc_str(name) +
         lenenc_str(name) + "\x0c"s + le(45, 2) + le(255, 4) + "\xFD"s + le(0, 2) + '\0' + le(0, 2);
}

// A text row; nullopt is SQL NULL.
inline std::string row(std::initializer_list<std::optional<std::string_view>> values) {
  std::string p;
  // An empty string becomes the length byte 00 and NULL the lone byte FB, so the two stay
  // distinct.
  for (const auto& v : values) p += v ? lenenc_str(*v) : "\xFB"s;
  return p;
}

}  // namespace packets

#include <ostream>

#include "mysql/client_error.hpp"

namespace mysql {
// How a failed expectation shows a client error.
inline void PrintTo(const ClientError& e, std::ostream* os) { *os << text(e); }
}  // namespace mysql
