#pragma once
// What is known of a failure beyond its kind, for the operator who asks for
// it: the server's own report of an error, or where a connection was tried
// and why it failed. The error texts stay the kinds' texts; this travels
// beside them and is shown only on request.

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "pg/protocol.hpp"

namespace pg {

// What an error report that cannot be decoded is described as.
inline constexpr std::string_view unreadable_report = "an error report the client cannot read";

// A server's report on one line's worth of text: "{code} {severity}: {message}",
// then "; DETAIL: {detail}" and "; HINT: {hint}" when the server sent them.
// Empty when the report holds none of these. The server's fields may carry
// the password; the words between them are fixed.
base::ShownText server_report(const protocol::ErrorFields& fields);

// The cause of a session's latest failure. Every operation that can fail
// starts it afresh, and within one operation the first cause noted is kept:
// what follows from it (the server closing the connection after a FATAL
// error) does not replace it.
// A cause is noted as its pieces: a server's report, a host, a path or a
// port may carry the password; the program's and the system's words, noted
// as fixed, do not (base::ShownText).
class Diagnostics {
 public:
  void clear() { cause_ = {}; }
  void note(base::ShownText cause) {
    if (cause_.empty()) cause_ = std::move(cause);
  }
  const std::string& text() const { return cause_.plain(); }

  // " ({cause})" as an error line may carry it, or "" when no cause is
  // known. The cause is one printable line in which the password shows in
  // no form where it can stand (base::ShownText::masked).
  std::string shown(const std::optional<std::string>& password) const;

 private:
  base::ShownText cause_;
};

}  // namespace pg
