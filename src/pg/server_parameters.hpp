#pragma once
// What the server reports of a session, as the client keeps it.

#include <optional>
#include <string>
#include <string_view>

namespace pg {

// What the server reported of the session by ParameterStatus.
struct ServerParameters {
  std::string server_encoding, client_encoding, date_style;
  std::optional<bool> in_hot_standby, default_transaction_read_only;

  // Takes one report; names the client does not use are ignored.
  void note(std::string_view name, std::string_view value);
  // Whether values arrive as the text the reader expects. The encoding: the
  // session asks for UTF8, or for the bytes as stored on a SQL_ASCII
  // database; any other client encoding (set through `options`, or by a
  // query) would garble them. The date style: ISO, which the start-up sets;
  // any other (a query may set one) would make every date one the mapping
  // cannot read, and drop it without a word. A parameter the server never
  // reported is taken to be as asked.
  bool text_readable() const;
  bool operator==(const ServerParameters&) const = default;
};

}  // namespace pg
