#pragma once
// A database client's failure, as either client reports it: where it comes
// from and what caused it. Each reader renders one into its own message
// forms where the error leaves for the user; nothing here is a message.

#include <utility>

#include "base/secret.hpp"

namespace net {

// Where a failure comes from.
enum class ErrorKind {
  Transport,  // the socket: connecting, reading, writing, the deadline
  Tls,        // the TLS handshake or session, or a trust anchor
  Protocol,   // bytes from the server that break the protocol
  Server,     // the server's own report of an error
  Rule,       // the client's own rules: a setting, a limit, a refusal
};

// What failed: the session, or the file of trust anchors (`tls_ca`), whose
// faults read as the session's kinds do but are the file's, wherever the
// session went.
enum class Origin { Session, TrustFile };

// A failure's kind, in a client's vocabulary (ErrorKind, or a client's own
// finer one where its messages tell more kinds apart), and its cause.
template <class Kind>
struct Fault {
  Kind kind;
  // As the server or the client said it; empty when nothing is known beyond
  // the kind. Text not declared fixed (base::ShownText) may carry the
  // password.
  base::ShownText cause = {};
  Origin origin = Origin::Session;
  // The same error says the same: which of its words may carry the password
  // is a matter of how it is shown.
  bool operator==(const Fault& other) const {
    return kind == other.kind && cause.plain() == other.cause.plain() && origin == other.origin;
  }
};

using ClientError = Fault<ErrorKind>;

}  // namespace net
