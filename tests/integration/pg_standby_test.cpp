// A primary with a hot standby streaming from it, and host lists naming both:
// target_session_attrs decides which of them serves the pass, and a host that
// is still starting up (or runs without hot standby) is passed over.

#include <gtest/gtest.h>

#include <string>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using testing_support::lines;

// The pass says which server answered it.
const std::string which_server =
    "select case when pg_is_in_recovery() then 'standby' else 'primary' end as address, 'x' as text";
const std::string on_primary = R"({"t":"doc","address":"primary","text":"x"})";
const std::string on_standby = R"({"t":"doc","address":"standby","text":"x"})";
const std::string no_server = "adapter-sql: connecting: error connecting to server\n";

struct Case {
  const char* name;
  std::string ports;  // the host list's ports, in order
  std::string attrs;  // target_session_attrs
  std::string doc;    // the one document, or empty when the pass fails
  std::string err;
};

void check(const Case& c) {
  std::string host_list = "localhost";
  for (const char ch : c.ports) host_list += ch == ',' ? ",localhost" : "";
  const std::string text = "host=" + host_list + " port=" + c.ports + " dbname=" + setting("ADAPTER_TEST_PG_DATABASE") +
                           " user=" + setting("ADAPTER_TEST_PG_SCRAM_USER") + " password=" +
                           setting("ADAPTER_TEST_PG_SCRAM_PASSWORD") + " target_session_attrs=" + c.attrs;
  const auto o = run(Pass{text, which_server, std::nullopt, std::nullopt, cert("ca.crt")});
  const auto out = lines(o.out);
  if (c.err.empty()) {
    EXPECT_EQ(o.status, 0) << c.name << "\n" << shown(o);
    ASSERT_EQ(out.size(), 3u) << c.name << "\n" << shown(o);
    EXPECT_EQ(out[1], c.doc) << c.name;
  } else {
    EXPECT_EQ(o.status, 1) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name << "\n" << shown(o);
    EXPECT_EQ(out.size(), 1u) << c.name << "\n" << shown(o);
  }
}

TEST(PgStandby, TargetSessionAttrsChooseTheRightServer) {
  if (!ready()) return;
  const std::string p = setting("ADAPTER_TEST_PG_PORT");
  const std::string s = setting("ADAPTER_TEST_PG_PORT_STANDBY");
  const Case cases[] = {
      {"any takes the first: primary", p + "," + s, "any", on_primary, ""},
      {"any takes the first: standby", s + "," + p, "any", on_standby, ""},
      {"read-write passes the standby over", s + "," + p, "read-write", on_primary, ""},
      {"read-write with the primary first", p + "," + s, "read-write", on_primary, ""},
      {"read-only passes the primary over", p + "," + s, "read-only", on_standby, ""},
      {"primary passes the standby over", s + "," + p, "primary", on_primary, ""},
      {"standby passes the primary over", p + "," + s, "standby", on_standby, ""},
      {"prefer-standby finds the standby second", p + "," + s, "prefer-standby", on_standby, ""},
      {"prefer-standby with the standby first", s + "," + p, "prefer-standby", on_standby, ""},
      {"prefer-standby falls back to the primary", p, "prefer-standby", on_primary, ""},
      {"read-write with only the standby", s, "read-write", "", no_server},
      {"primary with only the standby", s, "primary", "", no_server},
      {"read-only with only the primary", p, "read-only", "", no_server},
  };
  for (const auto& c : cases) check(c);
}

// Awaits the mended host-list failover: until then the adapter takes the first
// host's 57P03 refusal as final and these cases fail with "connecting: db error".
TEST(PgStandby, AFirstHostThatRefusesWith57P03IsPassedOver) {
  if (!ready()) return;
  const std::string p = setting("ADAPTER_TEST_PG_PORT");
  const std::string s = setting("ADAPTER_TEST_PG_PORT_STANDBY");
  const std::string cold = setting("ADAPTER_TEST_PG_PORT_COLD");
  const Case cases[] = {
      {"refusing host, then the primary", cold + "," + p, "any", on_primary, ""},
      {"refusing host, then the standby", cold + "," + s, "any", on_standby, ""},
      {"refusing host passed over for read-write", cold + "," + s + "," + p, "read-write", on_primary, ""},
      {"refusing host passed over for standby", cold + "," + p + "," + s, "standby", on_standby, ""},
      {"refusing host passed over for prefer-standby", cold + "," + p, "prefer-standby", on_primary, ""},
      {"the refusing host alone", cold, "any", "", "adapter-sql: connecting: db error\n"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
