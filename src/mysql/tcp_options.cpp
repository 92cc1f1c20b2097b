/*
 * Turns the parsed URL options into the net::Endpoint and net::TcpOptions of one connection,
 * clamping 64-bit numbers to the int those settings take.
 */
#include "mysql/tcp_options.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace mysql {
namespace {

// 4294967297 becomes INT_MAX here, where a bare cast would wrap it to 1.
int saturated(std::uint64_t v) {
  return static_cast<int>(std::min<std::uint64_t>(v, std::numeric_limits<int>::max()));
}

// `ms` in whole seconds, rounded up; without the sum that wraps near 2^64.
int whole_seconds(std::uint64_t ms) { return saturated(ms / 1000 + (ms % 1000 != 0 ? 1 : 0)); }

}  // namespace

net::Endpoint endpoint(const UrlOptions& url) {
  if (url.socket) return {*url.socket, {}, false, 0};
  return {std::nullopt, url.host, false, url.port};
}

net::TcpOptions tcp_options(const UrlOptions& url) {
  net::TcpOptions o;
  const std::uint64_t idle_ms =
      url.tcp_keepalive_time_ms.value_or(std::uint64_t{net::default_keepalive_idle_s} * 1000);
  // Tested in milliseconds; as the rounding below goes up, 1 ms still gives 1 second and 1500 ms
  // gives 2, so only a real zero idles at 0.
  o.keepalive = idle_ms != 0;
  o.keepalive_idle_s = whole_seconds(idle_ms);
  o.keepalive_interval_s = url.tcp_keepalive_probe_interval_secs ? saturated(*url.tcp_keepalive_probe_interval_secs)
                                                                 : net::default_keepalive_interval_s;
  o.keepalive_count =
      url.tcp_keepalive_probe_count ? saturated(*url.tcp_keepalive_probe_count) : net::default_keepalive_count;
  const std::uint64_t user_timeout_ms =
      url.tcp_user_timeout_ms.value_or(static_cast<std::uint64_t>(net::default_user_timeout_ms));
  // Zero leaves the field as net::TcpOptions initialises it.
  if (user_timeout_ms != 0) o.user_timeout_ms = saturated(user_timeout_ms);
  return o;
}

}  // namespace mysql
