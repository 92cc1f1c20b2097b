/*
 * Translates one parsed host and the connection's settings into the network layer's own
 * structures, without opening anything.
 */
#include "pg/tcp_options.hpp"

namespace pg {

net::Endpoint endpoint(const HostSpec& host) {
  // Tested first, so a path wins over a hostaddr: /tmp with port 5432 gives /tmp/.s.PGSQL.5432.
  if (host.host.starts_with('/')) return {host.host + "/.s.PGSQL." + std::to_string(host.port), {}, false, 0};
  return {std::nullopt, host.hostaddr ? *host.hostaddr : host.host, host.hostaddr.has_value(), host.port};
}

net::TcpOptions tcp_options(const ConnInfo& info) {
  const auto chosen = [](const std::optional<int>& given, int fallback) -> std::optional<int> {
    if (!given) return fallback;
    // 30 stays 30, while 0 or -1 becomes empty rather than the fallback.
    return *given > 0 ? given : std::nullopt;
  };
  net::TcpOptions o;
  o.keepalive = info.keepalives;
  o.keepalive_idle_s = chosen(info.keepalives_idle, net::default_keepalive_idle_s);
  o.keepalive_interval_s = chosen(info.keepalives_interval, net::default_keepalive_interval_s);
  o.keepalive_count = chosen(info.keepalives_count, net::default_keepalive_count);
  o.user_timeout_ms = chosen(info.tcp_user_timeout, net::default_user_timeout_ms);
  return o;
}

}  // namespace pg
