#pragma once
// The MySQL client's errors, by where they come from: the server's ERR
// packet, the socket, the client's own rules, TLS, or a packet that breaks
// the protocol. Each reads "{Kind} { {detail} }" in an error line.

#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"

namespace mysql {

enum class ErrorKind { Server, Io, Driver, Tls, Codec };

// What failed: the session, or the file of trust anchors (`tls_ca`), whose
// faults read as the session's kinds do but are the file's, wherever the
// session went.
enum class Origin { Session, TrustFile };

struct ClientError {
  ErrorKind kind;
  // As the server or the client said it: text() makes it fit one line. Text
  // not declared fixed (base::ShownText) may carry the password.
  base::ShownText detail;
  Origin origin = Origin::Session;
  // The same error says the same: which of its words may carry the password
  // is a matter of how it is shown.
  bool operator==(const ClientError& other) const {
    return kind == other.kind && detail.plain() == other.detail.plain() && origin == other.origin;
  }
};

inline std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Server: return "MySqlError";
    case ErrorKind::Io: return "IoError";
    case ErrorKind::Driver: return "DriverError";
    case ErrorKind::Tls: return "TlsError";
    case ErrorKind::Codec: return "CodecError";
  }
  return "DriverError";
}

// "MySqlError { ERROR 1045 (28000): … }", "CodecError { … }", …, as the
// pieces of an error line.
inline base::ShownText shown(const ClientError& error) {
  return base::ShownText::fixed(kind_name(error.kind)) + base::ShownText::fixed(" { ") + error.detail +
         base::ShownText::fixed(" }");
}

// The error as a line shows it. The detail comes from the server more often
// than not, so a line feed or a control character in it is escaped: it can
// neither end the error line nor forge another one. A server may echo what
// it was sent: `password` shows in no form where it can stand
// (base::ShownText::masked).
inline std::string text(const ClientError& error, std::string_view password = {}) {
  return shown(error).masked(password);
}

// The client's own words about a packet or a setting, with numbers it
// counted: nothing the server sent as text. A detail that holds some is
// built as a base::ShownText, the server's words in it not declared fixed.
inline ClientError codec_error(std::string words) { return {ErrorKind::Codec, base::ShownText::fixed(words)}; }
inline ClientError driver_error(std::string words) { return {ErrorKind::Driver, base::ShownText::fixed(words)}; }


}  // namespace mysql
