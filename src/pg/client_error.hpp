#pragma once
// The kinds of failure the PostgreSQL client reports, and their texts. A kind
// names the failure only; what caused it (the server's report, the operating
// system's reason, where the session went) travels beside it in the failure
// (net::Fault) and is shown only on request. The client decides on kinds;
// the reader turns one into its text where the error leaves for the user.

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "net/client_error.hpp"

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

// A failure of the client: its kind and, when known, its cause.
using Failure = net::Fault<ClientError>;

inline std::string_view text(const Failure& failure) { return text(failure.kind); }

// What the client made, or its failure.
template <class T>
using ClientResult = std::expected<T, Failure>;
using ClientStatus = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(ClientError kind, base::ShownText cause = {}) {
  return std::unexpected<Failure>(Failure{kind, std::move(cause)});
}
inline std::unexpected<Failure> fail(Failure failure) { return std::unexpected<Failure>(std::move(failure)); }

}  // namespace pg
