// A MariaDB host that vanishes mid-pass: with keep-alive and user time-out
// settings shortened to seconds, the pass fails by itself soon after the flow
// is dropped, whether the server was working on a reply or rows were
// streaming (a MySQL pass sends nothing while rows stream: only keep-alive
// can notice).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/dropped_flow.hpp"
#include "integration/mysql_servers.hpp"

namespace {

using namespace std::chrono_literals;

TEST(MysqlDroppedFlow, ShortenedSettingsEndAPassWhoseServerVanished) {
  if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  if (!dropped_flow::nftables_usable()) GTEST_SKIP() << "nftables is not usable here (needs root and the nft command)";
  for (const dropped_flow::Scenario& s : {dropped_flow::stalled(20), dropped_flow::streaming()}) {
    dropped_flow::Forwarder forwarder(my_servers::setting("ADAPTER_TEST_MY_PORT_NOTLS"));
    const std::string dsn = my_servers::dsn_at_port(forwarder.port(),
                                                    "?tcp_user_timeout_ms=2000&tcp_keepalive_time_ms=1000&"
                                                    "tcp_keepalive_probe_interval_secs=1&tcp_keepalive_probe_count=2");
    const auto d = dropped_flow::pass_then_drop(
        "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" + my_servers::query(s.my_sql), dsn, forwarder,
        s.drop_after_lines, 60s);
    const std::string shown = my_servers::shown(d.outcome);
    ASSERT_TRUE(d.armed) << s.name << ": the flow was never dropped\n" << shown;
    EXPECT_EQ(d.outcome.status, 1) << s.name << "\n" << shown;
    EXPECT_EQ(d.outcome.err, "adapter-sql: reading: IoError { Connection timed out }\n") << s.name << "\n" << shown;
    EXPECT_LT(d.after, 15s) << s.name << ": the pass took " << d.after.count() << " ms to notice";
    EXPECT_EQ(d.outcome.out.find("{\"t\":\"done\""), std::string::npos) << s.name;
  }
}

}  // namespace
