// The socket options a PostgreSQL connection text asks for: the defaults when
// it sets none, each setting given replacing that one alone, and the ways to
// turn a mechanism off; and where each host of its list is connected to.

#include "pg/tcp_options.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "pg/conninfo.hpp"

namespace {

using net::TcpOptions;
constexpr auto none = std::nullopt;

TEST(PgTcpOptions, DefaultsOverridesAndOffs) {
  struct Case {
    const char* name;
    const char* text;
    TcpOptions expected;
  };
  const Case cases[] = {
      {"nothing set", "host=db", {true, 10, 10, 3, 30000}},
      {"nothing set, URL form", "postgresql://db/handbook", {true, 10, 10, 3, 30000}},
      {"keepalives=1 is the default", "host=db keepalives=1", {true, 10, 10, 3, 30000}},
      {"an empty value is the default", "host=db keepalives_idle='' tcp_user_timeout=''", {true, 10, 10, 3, 30000}},
      {"keepalives_idle alone", "host=db keepalives_idle=60", {true, 60, 10, 3, 30000}},
      {"keepalives_interval alone", "host=db keepalives_interval=5", {true, 10, 5, 3, 30000}},
      {"keepalives_count alone", "host=db keepalives_count=9", {true, 10, 10, 9, 30000}},
      {"tcp_user_timeout alone", "host=db tcp_user_timeout=120000", {true, 10, 10, 3, 120000}},
      {"all four", "host=db keepalives_idle=1 keepalives_interval=2 keepalives_count=4 tcp_user_timeout=2000",
       {true, 1, 2, 4, 2000}},
      {"URL query parameters", "postgresql://db/handbook?keepalives_idle=30&tcp_user_timeout=45000",
       {true, 30, 10, 3, 45000}},
      {"keepalives=0: keep-alive off, the user time-out stays", "host=db keepalives=0", {false, 10, 10, 3, 30000}},
      {"tcp_user_timeout=0: none", "host=db tcp_user_timeout=0", {true, 10, 10, 3, none}},
      {"both off", "host=db keepalives=0 tcp_user_timeout=0", {false, 10, 10, 3, none}},
      {"0: the system's idle time", "host=db keepalives_idle=0", {true, none, 10, 3, 30000}},
      {"less than 0: the system's", "host=db keepalives_interval=-1 keepalives_count=-5", {true, 10, none, none, 30000}},
      {"the last setting wins", "host=db tcp_user_timeout=0 tcp_user_timeout=7000", {true, 10, 10, 3, 7000}},
  };
  for (const Case& c : cases) {
    const auto info = pg::parse_conninfo(c.text);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(pg::tcp_options(*info), c.expected) << c.name;
  }
}

// The connection and the confinement's list of what may be reached both take
// these, so a socket's file name or a hostaddr is worked out in one place.
TEST(PgEndpoint, EachHostOfTheList) {
  const auto info = pg::parse_conninfo("host=/run/pg,db.internal,db2 hostaddr=,,192.0.2.7 port=5433,5434,5435");
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->hosts.size(), 3u);
  const net::Endpoint socket = pg::endpoint(info->hosts[0]);
  EXPECT_EQ(socket.unix_socket, "/run/pg/.s.PGSQL.5433");
  const net::Endpoint named = pg::endpoint(info->hosts[1]);
  EXPECT_EQ(named.unix_socket, std::nullopt);
  EXPECT_EQ(named.name, "db.internal");
  EXPECT_FALSE(named.numeric);
  EXPECT_EQ(named.port, 5434);
  const net::Endpoint numeric = pg::endpoint(info->hosts[2]);
  EXPECT_EQ(numeric.name, "192.0.2.7");
  EXPECT_TRUE(numeric.numeric);
  EXPECT_EQ(numeric.port, 5435);
}

}  // namespace
