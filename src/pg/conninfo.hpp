#pragma once
// PostgreSQL connection texts, both forms: URLs (postgres://, postgresql://)
// and key=value strings.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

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
  std::optional<int> connect_timeout;  // seconds, per host; as written (startup_bound() reads it)
  bool keepalives = true;
  std::optional<int> keepalives_idle, keepalives_interval, keepalives_count;
  std::optional<int> tcp_user_timeout;  // milliseconds
};

// Why a connection text cannot be read. Its kind's text is always "invalid
// connection string"; the cause is for the operator who asks for it: the
// option or the position at fault, never a value (it may be a password).
// An option's name is the text's own, so the password read before the fault,
// if any, comes along to mask it.
struct InvalidConnInfo {
  base::ShownText cause;
  std::optional<std::string> password;
};

// Parses either form.
std::expected<ConnInfo, InvalidConnInfo> parse_conninfo(std::string_view text);

// How long one host's start-up may take when the connection text sets no
// connect_timeout. Whatever a client does while connecting (a host that
// accepts the connection and never answers, SYNs dropped on the way, a SCRAM
// iteration count of 2^31 - 1) must end in a session or an error. A healthy
// server's start-up takes milliseconds; 30 seconds still lets the kernel
// resend a lost SYN four times (after 1, 3, 7 and 15 seconds) and a loaded
// server or a slow link take their time, and is well below what a host
// waits before it gives up on a pass. The pass itself is never bounded: a
// long sort before the first row is normal.
inline constexpr std::chrono::seconds default_connect_timeout{30};

// The bound on one host's start-up (connect, TLS, authentication, the
// session's set-up statements), counted afresh for each host as
// connect_timeout is: the text's connect_timeout when it is above zero, none
// when it is zero or less, default_connect_timeout when it is not set.
std::optional<std::chrono::seconds> startup_bound(const ConnInfo& info);

// True when the parser above would find a password anywhere in `text` (user
// info, a `password` key or query parameter in any spelling it accepts), even
// when the text is otherwise invalid.
bool conninfo_has_password(std::string_view text);

}  // namespace pg
