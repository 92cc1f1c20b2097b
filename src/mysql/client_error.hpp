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
  std::string detail;  // as the server or the client said it: text() makes it fit one line
  Origin origin = Origin::Session;
  bool operator==(const ClientError&) const = default;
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

// "MySqlError { ERROR 1045 (28000): … }", "CodecError { … }", …. The detail
// comes from the server more often than not, so a line feed or a control
// character in it is escaped: it can neither end the error line nor forge
// another one. A server may echo what it was sent: `password` shows in no
// form (base::mask_secret).
inline std::string text(const ClientError& error, std::string_view password = {}) {
  return std::string(kind_name(error.kind)) + " { " + base::mask_secret(error.detail, password) + " }";
}

inline ClientError codec_error(std::string detail) { return {ErrorKind::Codec, std::move(detail)}; }
inline ClientError driver_error(std::string detail) { return {ErrorKind::Driver, std::move(detail)}; }

}  // namespace mysql
