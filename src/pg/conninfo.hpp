#pragma once
// PostgreSQL connection texts, both forms: URLs (postgres://, postgresql://)
// and key=value strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pg {

enum class SslMode { Disable, Prefer, Require };  // verify-ca and verify-full read as Require
enum class ChannelBinding { Disable, Prefer, Require };
enum class TargetSession { Any, ReadWrite, ReadOnly, Primary, Standby, PreferStandby };

struct HostSpec {
  std::string host;                    // a name, an IP address, or a socket directory (starts with '/')
  std::optional<std::string> hostaddr; // numeric address to connect to instead of resolving `host`
  std::uint16_t port = 5432;
};

struct ConnInfo {
  std::vector<HostSpec> hosts;  // tried in order; never empty after parsing
  std::string user;             // defaults to the OS user name
  std::optional<std::string> password;
  std::string dbname;           // defaults to user
  std::optional<std::string> options;
  std::optional<std::string> application_name;
  SslMode sslmode = SslMode::Prefer;
  ChannelBinding channel_binding = ChannelBinding::Prefer;
  TargetSession target_session_attrs = TargetSession::Any;
  std::optional<int> connect_timeout;  // seconds, per host; absent or <= 0: none
  bool keepalives = true;
  std::optional<int> keepalives_idle, keepalives_interval, keepalives_count;
  std::optional<int> tcp_user_timeout;  // milliseconds
};

// Parses either form. Every failure is the one text "invalid connection string".
base::Result<ConnInfo> parse_conninfo(std::string_view text);

// True when the parser above would find a password anywhere in `text` (user
// info, a `password` key or query parameter in any spelling it accepts), even
// when the text is otherwise invalid.
bool conninfo_has_password(std::string_view text);

}  // namespace pg
