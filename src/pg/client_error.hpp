#pragma once
// The kinds of failure the PostgreSQL client reports, and their texts. A kind
// names the failure only: never the server's message, the operating system's
// reason or a password (those go to Diagnostics). The client decides on kinds;
// the reader turns one into its text where the error leaves for the user.

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

namespace pg {

enum class ClientError {
  Io,
  Unexpected,
  Tls,
  Closed,
  Db,
  Parse,
  Encode,
  Auth,
  ConnectionString,
  Configuration,
  Connect,
};

namespace client_error {
// One text per kind, in the order of ClientError.
inline constexpr std::array<std::string_view, 11> texts = {
    "error communicating with the server",
    "unexpected message from server",
    "error performing TLS handshake",
    "connection closed",
    "db error",
    "error parsing response from server",
    "error encoding message to server",
    "authentication error",
    "invalid connection string",
    "invalid configuration",
    "error connecting to server",
};
}  // namespace client_error

static_assert(client_error::texts.size() == static_cast<std::size_t>(ClientError::Connect) + 1,
              "one text per kind");

constexpr std::string_view text(ClientError kind) { return client_error::texts[static_cast<std::size_t>(kind)]; }

// What the client made, or the kind of its failure.
template <class T>
using ClientResult = std::expected<T, ClientError>;
using ClientStatus = std::expected<void, ClientError>;

inline std::unexpected<ClientError> fail(ClientError kind) { return std::unexpected<ClientError>(kind); }

}  // namespace pg
