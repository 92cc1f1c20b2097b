// A connection text that sets no keep-alive or user time-out gets the
// defaults that end a pass whose database host vanished after about 30 s,
// on both kinds, whether the server was working on a reply or rows were
// streaming; and a live server that works 90 s before its first row is not
// cut off by them, since its kernel answers the probes.
//
// These tests wait in real time (30 to 90 s each): they carry the label
// `slow` and start first, so that they run beside the rest of the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/dropped_flow.hpp"
#include "integration/mysql_servers.hpp"
#include "integration/pg_servers.hpp"

namespace {

using namespace std::chrono_literals;

// The most a vanished host may take to be noticed with the defaults: 30 s of
// user time-out, and a probe every 10 s after 10 s of silence.
constexpr auto noticed_within = 45s;

void pg_vanishes(const dropped_flow::Scenario& s) {
  using namespace pg_servers;
  if (!ready()) return;
  if (!dropped_flow::nftables_usable()) GTEST_SKIP() << "nftables is not usable here (needs root and the nft command)";
  dropped_flow::Forwarder forwarder(setting("ADAPTER_TEST_PG_PORT"));
  const std::string dsn = scram_dsn("hostaddr=127.0.0.1", forwarder.port());
  const Pass pass{dsn, s.pg_sql, std::nullopt, std::nullopt, cert("ca.crt")};
  const auto d = dropped_flow::pass_then_drop(config_of(pass), dsn, forwarder, s.drop_after_lines, 120s);
  ASSERT_TRUE(d.armed) << "the flow was never dropped\n" << shown(d.outcome);
  EXPECT_EQ(d.outcome.status, 1) << shown(d.outcome);
  EXPECT_EQ(d.outcome.err, "adapter-sql: reading: error communicating with the server\n") << shown(d.outcome);
  EXPECT_LT(d.after, noticed_within) << "the pass took " << d.after.count() << " ms to notice";
}

void mysql_vanishes(const dropped_flow::Scenario& s) {
  if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  if (!dropped_flow::nftables_usable()) GTEST_SKIP() << "nftables is not usable here (needs root and the nft command)";
  dropped_flow::Forwarder forwarder(my_servers::setting("ADAPTER_TEST_MY_PORT_NOTLS"));
  const auto d = dropped_flow::pass_then_drop("corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" + my_servers::query(s.my_sql),
                                              my_servers::dsn_at_port(forwarder.port()), forwarder,
                                              s.drop_after_lines, 120s);
  ASSERT_TRUE(d.armed) << "the flow was never dropped\n" << my_servers::shown(d.outcome);
  EXPECT_EQ(d.outcome.status, 1) << my_servers::shown(d.outcome);
  EXPECT_EQ(d.outcome.err, "adapter-sql: reading: IoError { Connection timed out }\n") << my_servers::shown(d.outcome);
  EXPECT_LT(d.after, noticed_within) << "the pass took " << d.after.count() << " ms to notice";
}

TEST(VanishedHost, PostgresqlNothingSetServerWorkingOnAReply) { pg_vanishes(dropped_flow::stalled(120)); }
TEST(VanishedHost, PostgresqlNothingSetRowsStreaming) { pg_vanishes(dropped_flow::streaming()); }
TEST(VanishedHost, MysqlNothingSetServerWorkingOnAReply) { mysql_vanishes(dropped_flow::stalled(120)); }
TEST(VanishedHost, MysqlNothingSetRowsStreaming) { mysql_vanishes(dropped_flow::streaming()); }

TEST(LongWait, Postgresql90SecondsBeforeTheFirstRowWithTheDefaults) {
  using namespace pg_servers;
  if (!ready()) return;
  testing_support::TempDir dir;
  testing_support::Launch launch;
  const Pass pass{scram_dsn(), "select 'a' as address, 'b' as text from pg_sleep(90)", std::nullopt, std::nullopt,
                  cert("ca.crt")};
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config_of(pass))};
  launch.env = {{"ADAPTER_DSN", pass.dsn}};
  launch.timeout = 150s;
  const auto o = testing_support::run_adapter(launch);
  EXPECT_EQ(o.status, 0) << shown(o);
  EXPECT_EQ(o.err, "") << shown(o);
  EXPECT_EQ(count_prefix(testing_support::lines(o.out), "{\"t\":\"doc\""), 1u) << shown(o);
  EXPECT_GE(o.wall, 90s);
}

TEST(LongWait, Mysql90SecondsBeforeTheFirstRowWithTheDefaults) {
  if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  testing_support::TempDir dir;
  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config",
                 dir.write("adapter.toml", "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" +
                                               my_servers::query("select 'a' as address, 'b' as text from dual "
                                                                 "where sleep(90) = 0"))};
  launch.env = {{"ADAPTER_DSN", my_servers::dsn("ADAPTER_TEST_MY_PORT_NOTLS")}};
  launch.timeout = 150s;
  const auto o = testing_support::run_adapter(launch);
  EXPECT_EQ(o.status, 0) << my_servers::shown(o);
  EXPECT_EQ(o.err, "") << my_servers::shown(o);
  EXPECT_EQ(pg_servers::count_prefix(my_servers::records(o), "{\"t\":\"doc\""), 1u) << my_servers::shown(o);
  EXPECT_GE(o.wall, 90s);
}

}  // namespace
