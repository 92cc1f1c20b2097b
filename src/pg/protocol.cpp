#include "pg/protocol.hpp"

#include <cstring>
#include <limits>

namespace pg::protocol {
namespace {

void put_i32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_length_at(std::string& out, std::size_t at) {
  const auto len = static_cast<std::uint32_t>(out.size() - at);
  out[at] = static_cast<char>(len >> 24);
  out[at + 1] = static_cast<char>(len >> 16);
  out[at + 2] = static_cast<char>(len >> 8);
  out[at + 3] = static_cast<char>(len);
}

bool put_cstring(std::string& out, std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  out.append(s);
  out.push_back('\0');
  return true;
}

// Starts a typed message; the returned offset is where its length goes.
std::size_t begin(std::string& out, char type) {
  out.push_back(type);
  const std::size_t at = out.size();
  put_i32(out, 0);
  return at;
}

// A message the server reads must fit its 32-bit length field.
bool fits(const std::string& out, std::size_t at) {
  return out.size() - at <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// A message of `type` whose body is one NUL-terminated string; on false,
// `out` is as it was.
bool one_string(std::string& out, char type, std::string_view text) {
  const std::size_t start = out.size();
  const std::size_t at = begin(out, type);
  if (!put_cstring(out, text) || !fits(out, at)) {
    out.resize(start);
    return false;
  }
  put_length_at(out, at);
  return true;
}

constexpr std::unexpected<Fault> malformed{Fault::Malformed};
constexpr std::unexpected<Fault> incomplete{Fault::Incomplete};

}  // namespace

void ssl_request(std::string& out) {
  put_i32(out, 8);
  put_i32(out, 80877103);
}

bool startup(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> parameters) {
  const std::size_t start = out.size();
  const std::size_t at = out.size();
  put_i32(out, 0);
  put_i32(out, 196608);  // protocol 3.0
  for (const auto& [name, value] : parameters) {
    // An empty name would end the list early on the server's side.
    if (name.empty() || !put_cstring(out, name) || !put_cstring(out, value)) {
      out.resize(start);
      return false;
    }
  }
  out.push_back('\0');
  if (!fits(out, at)) {
    out.resize(start);
    return false;
  }
  put_length_at(out, at);
  return true;
}

bool password_message(std::string& out, std::string_view password) { return one_string(out, 'p', password); }

bool sasl_initial_response(std::string& out, std::string_view mechanism, std::string_view data) {
  const std::size_t start = out.size();
  const std::size_t at = begin(out, 'p');
  if (!put_cstring(out, mechanism)) {
    out.resize(start);
    return false;
  }
  put_i32(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
  put_length_at(out, at);
  return true;
}

void sasl_response(std::string& out, std::string_view data) {
  const std::size_t at = begin(out, 'p');
  out.append(data);
  put_length_at(out, at);
}

bool query(std::string& out, std::string_view sql) { return one_string(out, 'Q', sql); }

void terminate(std::string& out) {
  out.push_back('X');
  put_i32(out, 4);
}

std::size_t max_length(char type, Phase phase) {
  if (phase == Phase::Startup) {
    // An authentication request (SASL's messages included) or a protocol
    // version negotiation is a few hundred bytes at most: PostgreSQL's own
    // client takes 2000 of them (the GSS tokens it may need as well are
    // never asked for here). Anything else before the session, an error or
    // a notice among them, is a line or two of text: 30000 bytes, as for the
    // short messages of a session, which is also what PostgreSQL's client
    // allows an error before the session. No server needs more to refuse a
    // login, and nothing before authentication may cost 1 GiB of memory.
    return type == 'R' || type == 'v' ? 2000 : 30000;
  }
  switch (type) {
    case 'T':  // RowDescription
    case 'D':  // DataRow
    case 'E':  // ErrorResponse
    case 'N':  // NoticeResponse
    case 'A':  // NotificationResponse
    case 'd':  // CopyData
    case 'V':  // FunctionCallResponse
      // A server builds each message in one buffer of at most 1 GiB - 1
      // bytes (its allocation limit), NUL terminator included; the length
      // field adds its own four bytes.
      return (std::size_t{1} << 30) - 2 + 4;
    default:
      // Start-up, authentication and status messages are short by nature.
      return 30000;
  }
}

Decoded<Frame> frame(std::string_view stream, Phase phase) {
  if (stream.size() < header_size) return incomplete;
  ByteReader r(stream.substr(1, 4));
  std::int32_t len = 0;
  r.i32(len);
  if (len < 4 || static_cast<std::size_t>(len) > max_length(stream[0], phase)) return malformed;
  const std::size_t total = 1 + static_cast<std::size_t>(len);
  if (stream.size() < total) return incomplete;
  return Frame{stream[0], stream.substr(header_size, total - header_size), total};
}

Decoded<Authentication> authentication(std::string_view body) {
  ByteReader r(body);
  Authentication a;
  if (!r.i32(a.code)) return malformed;
  switch (static_cast<AuthKind>(a.code)) {
    case AuthKind::Ok:
    case AuthKind::CleartextPassword:
      if (!r.done()) return malformed;
      break;
    case AuthKind::Md5Password:
      if (!r.bytes(4, a.data) || !r.done()) return malformed;
      break;
    case AuthKind::Sasl:
      for (;;) {
        std::string_view m;
        if (!r.cstring(m)) return malformed;
        if (m.empty()) break;
        a.mechanisms.push_back(m);
      }
      if (!r.done()) return malformed;
      break;
    case AuthKind::SaslContinue:
    case AuthKind::SaslFinal:
      a.data = r.rest();
      break;
    default:
      // Another method: the caller refuses it by its code; its payload is not ours to read.
      break;
  }
  return a;
}

Decoded<ParameterStatus> parameter_status(std::string_view body) {
  ByteReader r(body);
  ParameterStatus p;
  if (!r.cstring(p.name) || !r.cstring(p.value) || !r.done()) return malformed;
  return p;
}

Decoded<ErrorFields> error_fields(std::string_view body) {
  ByteReader r(body);
  ErrorFields e;
  std::string_view localized_severity;
  for (;;) {
    std::uint8_t field = 0;
    if (!r.u8(field)) return malformed;
    if (field == 0) break;
    std::string_view value;
    if (!r.cstring(value)) return malformed;
    switch (field) {
      case 'S': localized_severity = value; break;
      case 'V': e.severity = value; break;
      case 'C': e.code = value; break;
      case 'M': e.message = value; break;
      case 'D': e.detail = value; break;
      case 'H': e.hint = value; break;
      default: break;
    }
  }
  if (!r.done()) return malformed;
  // Servers before 9.6 send only the severity in the session's language.
  if (e.severity.empty()) e.severity = localized_severity;
  return e;
}

Decoded<void> row_description(std::string_view body, std::vector<std::string>& names) {
  ByteReader r(body);
  std::int16_t count = 0;
  // Each column takes at least its name's NUL and 18 fixed bytes: a count the
  // body cannot hold is refused before anything is made room for.
  constexpr std::size_t least = 1 + 4 + 2 + 4 + 2 + 4 + 2;
  if (!r.i16(count) || count < 0 || static_cast<std::size_t>(count) > r.rest().size() / least) return malformed;
  names.resize(static_cast<std::size_t>(count));
  for (auto& name : names) {
    std::string_view n, fixed;
    std::int16_t format = 0;
    // table oid, column number, type oid, type size, type modifier; then the format
    if (!r.cstring(n) || !r.bytes(4 + 2 + 4 + 2 + 4, fixed) || !r.i16(format)) return malformed;
    // A simple query's values are text (format 0). Any other format (binary
    // is 1) is one this client never asks for, whose bytes would be taken
    // for text: an int4 would read as four control characters.
    if (format != 0) return malformed;
    name.assign(n);
  }
  if (!r.done()) return malformed;
  return {};
}

Decoded<void> data_row(std::string_view body, std::vector<Field>& fields) {
  ByteReader r(body);
  std::int16_t count = 0;
  // Each field takes at least its 4-byte length.
  if (!r.i16(count) || count < 0 || static_cast<std::size_t>(count) > r.rest().size() / 4) return malformed;
  fields.resize(static_cast<std::size_t>(count));
  for (auto& value : fields) {
    std::int32_t len = 0;
    if (!r.i32(len)) return malformed;
    if (len == -1) {
      value.reset();
      continue;
    }
    std::string_view bytes;
    if (len < 0 || !r.bytes(static_cast<std::size_t>(len), bytes)) return malformed;
    value = bytes;
  }
  if (!r.done()) return malformed;
  return {};
}

Decoded<char> ready_for_query(std::string_view body) {
  if (body.size() != 1) return malformed;
  const char status = body[0];
  if (status != 'I' && status != 'T' && status != 'E') return malformed;
  return status;
}

}  // namespace pg::protocol
