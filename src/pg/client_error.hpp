#pragma once
// The texts of the PostgreSQL client's error kinds. They name the kind of
// failure only: never the server's message, the operating system's reason or
// a password.

#include <string_view>

namespace pg {

namespace client_error {
inline constexpr std::string_view io = "error communicating with the server";
inline constexpr std::string_view unexpected = "unexpected message from server";
inline constexpr std::string_view tls = "error performing TLS handshake";
inline constexpr std::string_view closed = "connection closed";
inline constexpr std::string_view db = "db error";
inline constexpr std::string_view parse = "error parsing response from server";
inline constexpr std::string_view encode = "error encoding message to server";
inline constexpr std::string_view auth = "authentication error";
inline constexpr std::string_view connection_string = "invalid connection string";
inline constexpr std::string_view configuration = "invalid configuration";
inline constexpr std::string_view connect = "error connecting to server";
}  // namespace client_error

}  // namespace pg
