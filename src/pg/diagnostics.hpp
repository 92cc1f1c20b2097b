#pragma once
// What is known of a failure beyond its kind, for the operator who asks for
// it: the server's own report of an error, or where a connection was tried
// and why it failed. The error texts stay the kinds' texts; the cause
// travels beside them in the failure (pg::Failure) and is shown only on
// request.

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

// " ({cause})" as an error line may carry it, or "" when no cause is
// known. The cause is one printable line in which the password shows in no
// form where it can stand (base::ShownText::masked).
std::string shown_cause(const base::ShownText& cause, const std::optional<std::string>& password);

}  // namespace pg
