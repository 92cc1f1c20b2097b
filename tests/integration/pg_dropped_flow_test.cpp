// A PostgreSQL host that vanishes mid-pass: with keep-alive and user time-out
// settings shortened to seconds, the pass fails by itself soon after the flow
// is dropped, whether the server was working on a reply or rows were
// streaming, instead of waiting for the kernel to give up retransmitting.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/dropped_flow.hpp"
#include "integration/pg_servers.hpp"

namespace {

using namespace pg_servers;
using namespace std::chrono_literals;

TEST(PgDroppedFlow, ShortenedSettingsEndAPassWhoseServerVanished) {
  if (!ready()) return;
  if (!dropped_flow::nftables_usable()) GTEST_SKIP() << "nftables is not usable here (needs root and the nft command)";
  for (const dropped_flow::Scenario& s : {dropped_flow::stalled(20), dropped_flow::streaming()}) {
    dropped_flow::Forwarder forwarder(setting("ADAPTER_TEST_PG_PORT"));
    const std::string dsn = scram_dsn(
        "hostaddr=127.0.0.1 keepalives_idle=1 keepalives_interval=1 keepalives_count=2 tcp_user_timeout=2000",
        forwarder.port());
    const Pass pass{dsn, s.pg_sql, std::nullopt, std::nullopt, cert("ca.crt")};
    const auto d = dropped_flow::pass_then_drop(config_of(pass), dsn, forwarder, s.drop_after_lines, 60s);
    ASSERT_TRUE(d.armed) << s.name << ": the flow was never dropped\n" << shown(d.outcome);
    EXPECT_EQ(d.outcome.status, 1) << s.name << "\n" << shown(d.outcome);
    EXPECT_EQ(d.outcome.err, "adapter-sql: reading: error communicating with the server\n")
        << s.name << "\n" << shown(d.outcome);
    EXPECT_LT(d.after, 15s) << s.name << ": the pass took " << d.after.count() << " ms to notice";
    EXPECT_EQ(count_prefix(testing_support::lines(d.outcome.out), "{\"t\":\"done\""), 0u) << s.name;
  }
}

}  // namespace
