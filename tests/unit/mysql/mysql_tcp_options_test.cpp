// The socket options a MySQL URL asks for: the defaults when it sets none,
// each parameter given replacing that setting alone, 0 turning keep-alive or
// the user time-out off, and values too large for a socket option saturating
// instead of wrapping round to something small.

#include "mysql/tcp_options.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "mysql/url.hpp"

namespace {

using net::TcpOptions;
// Stands in the last column of the rows for no user time-out at all, as distinct from a time-out
// of 0 ms.
constexpr auto none = std::nullopt;

// The expected values are, in order: keep-alive on or off, idle seconds, seconds between probes,
// probe count and user time-out in milliseconds.
TEST(MysqlTcpOptions, DefaultsOverridesOffsAndSaturation) {
  struct Case {
    const char* name;
    const char* query;  // after "mysql://u@db/x"
    TcpOptions expected;
  };
  // Idle time arrives in milliseconds but is kept in whole seconds, rounded up: 1001 ms becomes 2,
  // and 1 ms becomes 1 rather than 0, which would mean off. With keep-alive off, a given interval
  // is still carried along. The limits are tested on both sides: 2147483647000 ms is exactly
  // INT_MAX seconds for a 32-bit int, and a user time-out of 2147483648 ms is one past it.
  const Case cases[] = {
      {"nothing set", "", {true, 10, 10, 3, 30000}},
      {"another parameter only", "?compress=false", {true, 10, 10, 3, 30000}},
      {"idle time alone", "?tcp_keepalive_time_ms=60000", {true, 60, 10, 3, 30000}},
      {"interval alone", "?tcp_keepalive_probe_interval_secs=5", {true, 10, 5, 3, 30000}},
      {"count alone", "?tcp_keepalive_probe_count=9", {true, 10, 10, 9, 30000}},
      {"user time-out alone", "?tcp_user_timeout_ms=120000", {true, 10, 10, 3, 120000}},
      {"all four",
       "?tcp_user_timeout_ms=2000&tcp_keepalive_time_ms=1000&tcp_keepalive_probe_interval_secs=2&"
       "tcp_keepalive_probe_count=4",
       {true, 1, 2, 4, 2000}},
      {"idle time 0: keep-alive off", "?tcp_keepalive_time_ms=0", {false, 0, 10, 3, 30000}},
      {"idle time 0 wins over an interval", "?tcp_keepalive_time_ms=0&tcp_keepalive_probe_interval_secs=5",
       {false, 0, 5, 3, 30000}},
      {"user time-out 0: none", "?tcp_user_timeout_ms=0", {true, 10, 10, 3, none}},
      {"both off", "?tcp_keepalive_time_ms=0&tcp_user_timeout_ms=0", {false, 0, 10, 3, none}},
      {"1 ms rounds up to a second", "?tcp_keepalive_time_ms=1", {true, 1, 10, 3, 30000}},
      {"999 ms rounds up to a second", "?tcp_keepalive_time_ms=999", {true, 1, 10, 3, 30000}},
      {"1001 ms rounds up to two", "?tcp_keepalive_time_ms=1001", {true, 2, 10, 3, 30000}},
      {"the largest idle time saturates, never wraps to 1 s", "?tcp_keepalive_time_ms=18446744073709551615",
       {true, INT_MAX, 10, 3, 30000}},
      {"an idle time just below a wrap", "?tcp_keepalive_time_ms=18446744073709551001",
       {true, INT_MAX, 10, 3, 30000}},
      {"the idle seconds that still fit", "?tcp_keepalive_time_ms=2147483647000", {true, INT_MAX, 10, 3, 30000}},
      {"the largest interval saturates", "?tcp_keepalive_probe_interval_secs=4294967295",
       {true, 10, INT_MAX, 3, 30000}},
      {"the largest count saturates", "?tcp_keepalive_probe_count=4294967295", {true, 10, 10, INT_MAX, 30000}},
      {"the largest user time-out saturates", "?tcp_user_timeout_ms=18446744073709551615",
       {true, 10, 10, 3, INT_MAX}},
      {"a user time-out just past int", "?tcp_user_timeout_ms=2147483648", {true, 10, 10, 3, INT_MAX}},
  };
  for (const Case& c : cases) {
    const auto url = mysql::parse_url(std::string("mysql://u@db/x") + c.query);
    // Stops the whole test on a URL that does not parse, since the next line dereferences the
    // result.
    ASSERT_TRUE(url) << c.name << ": " << url.error();
    // Compares all the settings at once, so a parameter that disturbs a setting other than its own
    // fails its row.
    EXPECT_EQ(mysql::tcp_options(*url), c.expected) << c.name;
  }
}

}  // namespace
