#pragma once
// The MySQL client's errors (net::ClientError) as its error lines show them:
// "{Kind} { {cause} }", the kind named as this client names it.

#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "net/client_error.hpp"

namespace mysql {

using net::ClientError;
using net::ErrorKind;
using net::Origin;

inline std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Server: return "MySqlError";
    case ErrorKind::Transport: return "IoError";
    case ErrorKind::Rule: return "DriverError";
    case ErrorKind::Tls: return "TlsError";
    case ErrorKind::Protocol: return "CodecError";
  }
  return "DriverError";
}

// "MySqlError { ERROR 1045 (28000): … }", "CodecError { … }", …, as the
// pieces of an error line.
inline base::ShownText shown(const ClientError& error) {
  return base::ShownText::fixed(kind_name(error.kind)) + base::ShownText::fixed(" { ") + error.cause +
         base::ShownText::fixed(" }");
}

// The error as a line shows it. The cause comes from the server more often
// than not, so a line feed or a control character in it is escaped: it can
// neither end the error line nor forge another one. A server may echo what
// it was sent: `password` shows in no form where it can stand
// (base::ShownText::masked).
inline std::string text(const ClientError& error, std::string_view password = {}) {
  return shown(error).masked(password);
}

// The client's own words about a packet or a setting, with numbers it
// counted: nothing the server sent as text. A cause that holds some is
// built as a base::ShownText, the server's words in it not declared fixed.
inline ClientError codec_error(std::string words) { return {ErrorKind::Protocol, base::ShownText::fixed(words)}; }
inline ClientError driver_error(std::string words) { return {ErrorKind::Rule, base::ShownText::fixed(words)}; }


}  // namespace mysql
