#pragma once
// mysql:// and mariadb:// connection URLs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mysql {

struct UrlOptions {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // IPv6 without its brackets
  std::uint16_t port = 3306;
  std::optional<std::string> db_name;
  std::optional<std::string> socket;
  bool compress = false;
  std::optional<std::uint64_t> max_allowed_packet;
  bool enable_cleartext_plugin = false;
  std::optional<std::uint64_t> tcp_connect_timeout_ms;
  std::optional<std::uint64_t> tcp_user_timeout_ms;
  std::optional<std::uint64_t> tcp_keepalive_time_ms;
  std::optional<std::uint32_t> tcp_keepalive_probe_interval_secs;
  std::optional<std::uint32_t> tcp_keepalive_probe_count;
};

// Parses the URL; errors are the URL error texts ("Unknown URL parameter `x'", …).
base::Result<UrlOptions> parse_url(std::string_view text);

// True when the parser above would find a password (user info or the
// `password` parameter, in any spelling it accepts), even in an invalid text.
bool url_has_password(std::string_view text);

}  // namespace mysql
