#pragma once
// The MySQL client/server protocol's packets as bytes: a bounded reader over
// one packet's payload, the encodings the client writes, and decoders for
// what the server sends. No I/O here: every decoder is a pure function over
// a payload, so it can be driven by scripted packets and fuzzed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/client_error.hpp"

namespace mysql {

// Capability flags, as the handshake negotiates them.
namespace capability {
inline constexpr std::uint32_t connect_with_db = 0x00000008;
inline constexpr std::uint32_t compress = 0x00000020;
inline constexpr std::uint32_t local_files = 0x00000080;
inline constexpr std::uint32_t protocol_41 = 0x00000200;
inline constexpr std::uint32_t ssl = 0x00000800;
inline constexpr std::uint32_t secure_connection = 0x00008000;
inline constexpr std::uint32_t multi_statements = 0x00010000;
inline constexpr std::uint32_t multi_results = 0x00020000;
inline constexpr std::uint32_t plugin_auth = 0x00080000;
inline constexpr std::uint32_t plugin_auth_lenenc_client_data = 0x00200000;
inline constexpr std::uint32_t deprecate_eof = 0x01000000;
}  // namespace capability

// Server status flags of the OK and EOF packets.
namespace server_status {
inline constexpr std::uint16_t more_results_exist = 0x0008;
}

// A checked cursor over one payload: every read tests the length first and
// reports a shortfall as false, leaving the output untouched.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& out);
  bool u16(std::uint16_t& out);
  bool u24(std::uint32_t& out);
  bool u32(std::uint32_t& out);
  // A length-encoded integer: 0xFB (NULL) and 0xFF (an ERR packet's marker)
  // start none.
  bool lenenc_int(std::uint64_t& out);
  bool lenenc_string(std::string_view& out);
  // Up to and without the NUL, which is consumed.
  bool null_terminated(std::string_view& out);
  bool bytes(std::size_t n, std::string_view& out);
  bool skip(std::size_t n);
  std::string_view rest() const { return bytes_.substr(pos_); }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// ---- what the client writes ----------------------------------------------

void put_u8(std::string& out, std::uint8_t v);
void put_u16(std::string& out, std::uint16_t v);
void put_u24(std::string& out, std::uint32_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_lenenc_int(std::string& out, std::uint64_t v);
void put_lenenc_string(std::string& out, std::string_view s);

// ---- what the server sends -----------------------------------------------

// The first byte of a packet that tells what it is.
namespace header {
inline constexpr unsigned char ok = 0x00;
inline constexpr unsigned char more_data = 0x01;  // AuthMoreData
inline constexpr unsigned char local_infile = 0xFB;
inline constexpr unsigned char null_value = 0xFB;  // a row's SQL NULL
inline constexpr unsigned char eof = 0xFE;  // also an AuthSwitchRequest, and the OK that ends rows without EOF packets
inline constexpr unsigned char err = 0xFF;
}  // namespace header

// The first byte of a payload, or -1 when it is empty.
inline int first_byte(std::string_view payload) {
  return payload.empty() ? -1 : static_cast<unsigned char>(payload.front());
}

// An ERR packet, with or without the '#' marker before its SQLSTATE ("HY000"
// when absent, as servers send it before capabilities are agreed).
struct ServerError {
  std::uint16_t code;
  std::string sql_state;
  std::string message;
  bool operator==(const ServerError&) const = default;
};
std::optional<ServerError> decode_err(std::string_view payload);
// "ERROR {code} ({state}): {message}"
base::ShownText describe(const ServerError& error);
// What an ERR packet makes: the server's error, or a Codec fault when the
// packet is malformed.
ClientError error_packet(std::string_view payload);

// An OK packet (0x00), or the OK that ends rows (0xFE) when
// CLIENT_DEPRECATE_EOF was agreed. The human-readable text after the fixed
// part is not kept.
struct Ok {
  std::uint64_t affected_rows, last_insert_id;
  std::uint16_t status, warnings;
  bool operator==(const Ok&) const = default;
};
std::optional<Ok> decode_ok(std::string_view payload);

// An EOF packet of the protocol before CLIENT_DEPRECATE_EOF: 0xFE, warnings,
// status, and nothing after.
struct Eof {
  std::uint16_t warnings, status;
  bool operator==(const Eof&) const = default;
};
std::optional<Eof> decode_eof(std::string_view payload);

// The server's greeting, HandshakeV10. `auth_data` is the scramble as sent,
// both parts together, with the part's closing NUL still on.
struct Greeting {
  std::uint8_t protocol_version;
  std::string server_version;
  std::uint32_t connection_id;
  std::string auth_data;
  std::uint32_t capabilities;
  std::uint8_t charset;
  std::uint16_t status;
  std::string auth_plugin;
};
// nullopt when malformed. A first byte other than 10 gives a Greeting with
// only `protocol_version` set, for the caller to refuse by name.
std::optional<Greeting> decode_greeting(std::string_view payload);

// An AuthSwitchRequest (0xFE, plug-in name, its data). The one-byte form,
// the pre-4.1 scheme's request, gives an empty name.
struct AuthSwitch {
  std::string_view plugin;
  std::string_view data;
};
std::optional<AuthSwitch> decode_auth_switch(std::string_view payload);

// A column definition of protocol 4.1: its name (the label the query gave),
// with every other field checked and skipped.
std::optional<std::string_view> decode_column_name(std::string_view payload);

}  // namespace mysql
