#pragma once
// The PostgreSQL frontend/backend protocol 3.0 as bytes: encoding the messages
// the client sends and decoding the ones the server sends. No I/O here, so
// every decoder can be driven by scripted frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_cursor.hpp"

namespace pg::protocol {

// Why a decoder gave up. Incomplete only arises while framing a stream.
enum class Fault { Incomplete, Malformed };

// What a decoder made, or why it made nothing.
template <class T>
using Decoded = std::expected<T, Fault>;

// A checked cursor over a message body, in network byte order.
using ByteReader = base::ByteCursor<base::ByteOrder::BigEndian>;

// ---- client to server --------------------------------------------------

// Each appends one message to `out`; false when the content cannot be
// encoded (a NUL byte inside a text the protocol terminates with NUL).
void ssl_request(std::string& out);
bool startup(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> parameters);
bool password_message(std::string& out, std::string_view password);
bool sasl_initial_response(std::string& out, std::string_view mechanism, std::string_view data);
void sasl_response(std::string& out, std::string_view data);
bool query(std::string& out, std::string_view sql);
void terminate(std::string& out);

// ---- server to client --------------------------------------------------
// Every decoder answers with a Decoded: what it made, or Malformed when the
// body is not what a message of its type holds.

struct Frame {
  char type;
  std::string_view body;  // without type byte and length
  std::size_t size;       // bytes the whole message takes in the stream
};

// The type byte and the length field that start every server message.
inline constexpr std::size_t header_size = 5;

// Where a session stands, for the lengths its messages may take: before it
// is ready (Startup) a server has only short things to say.
enum class Phase { Startup, Session };

// The largest length field (which counts itself) a message of `type` may
// carry in `phase`. Whatever a server says, no more than this is ever taken in.
std::size_t max_length(char type, Phase phase = Phase::Session);

// The first message of `stream`: Incomplete when more bytes are needed,
// Malformed when the length field cannot be right for the message's type in
// `phase`. A header is judged as soon as it has arrived, before its body.
Decoded<Frame> frame(std::string_view stream, Phase phase = Phase::Session);

enum class AuthKind : std::int32_t {
  Ok = 0,
  CleartextPassword = 3,
  Md5Password = 5,
  Sasl = 10,
  SaslContinue = 11,
  SaslFinal = 12,
};

struct Authentication {
  std::int32_t code = 0;               // one of AuthKind, or another method the server asks for
  std::string_view data;               // MD5: the 4-byte salt; SASL continue/final: the payload
  std::vector<std::string_view> mechanisms;  // SASL: the offered mechanisms
};
Decoded<Authentication> authentication(std::string_view body);

struct ParameterStatus {
  std::string_view name, value;
};
Decoded<ParameterStatus> parameter_status(std::string_view body);

// What an ErrorResponse or NoticeResponse says, each field empty when the
// server sent none; the fields the client has no use for are skipped.
struct ErrorFields {
  std::string_view severity;  // 'V', which is never translated; else 'S'
  std::string_view code;      // 'C': the SQLSTATE
  std::string_view message;   // 'M'
  std::string_view detail;    // 'D'
  std::string_view hint;      // 'H'
};
Decoded<ErrorFields> error_fields(std::string_view body);

// RowDescription: the column names, in column order, into `names`
// (its strings are reused to keep allocations out of the steady state).
// Malformed also when it describes a column in any format but text.
Decoded<void> row_description(std::string_view body, std::vector<std::string>& names);

// One column of a DataRow: its bytes within the message, or nullopt for NULL.
using Field = std::optional<std::string_view>;

// DataRow: one field per column, in column order, into `fields` (whose room
// is reused, so that decoding a row allocates nothing once it has grown).
Decoded<void> data_row(std::string_view body, std::vector<Field>& fields);

// ReadyForQuery: the transaction status byte ('I', 'T' or 'E').
Decoded<char> ready_for_query(std::string_view body);

}  // namespace pg::protocol
