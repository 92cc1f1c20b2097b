// What the host sees while a pass is still running: records that are finished
// reach it before the adapter waits on the database, and a stream that the
// server cuts off because the host read slowly ends the pass as a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "integration/mysql_servers.hpp"
#include "integration/pg_servers.hpp"
#include "support/process.hpp"

namespace {

using testing_support::Launch;
using testing_support::Outcome;

std::size_t complete_lines(const std::string& out) {
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

// A pass whose data-source name comes from the environment, as the host starts it.
Outcome run_observed(const std::string& dsn, const std::string& query, const std::string& more_config,
                     std::function<void(const std::string&)> on_output) {
  testing_support::TempDir dir;
  const std::string config = "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = " +
                             testing_support::toml_string(query) + "\n" + more_config;
  Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config)};
  launch.env = {{"ADAPTER_DSN", dsn}};
  launch.timeout = std::chrono::seconds(30);
  launch.on_output = std::move(on_output);
  return testing_support::run_adapter(launch);
}

// The standard output of a shell command, for the administrator's queries.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

// A lock that an administrator's session holds until release(): a query that
// asks for it waits there, as long as the test wants it to. The session runs
// `hold` in the background; `held` prints 1 once it has the lock, and
// `release` ends the session.
class HeldLock {
 public:
  HeldLock(const std::string& hold, std::string held, std::string release)
      : held_by_(std::move(held)), release_(std::move(release)) {
    if (std::system((hold + " >/dev/null 2>&1 &").c_str()) != 0) return;
    for (int i = 0; i < 300 && !held_; ++i) {
      held_ = shell_output(held_by_) == "1\n";
      if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (released_) return;
    released_ = true;
    shell_output(release_);
  }

 private:
  std::string held_by_, release_;
  bool held_ = false, released_ = false;
};

// An advisory lock of the PostgreSQL server, by its key.
HeldLock pg_lock(const std::string& key) {
  using pg_servers::setting;
  const std::string name = "adapter-test-lock-" + key;
  const std::string psql = "'" + setting("ADAPTER_TEST_PG_PSQL") + "' -X -q -At -h '" +
                           setting("ADAPTER_TEST_PG_SOCKET_DIR") + "' -p " + setting("ADAPTER_TEST_PG_PORT") +
                           " -U postgres -d '" + setting("ADAPTER_TEST_PG_DATABASE") + "'";
  return HeldLock("PGAPPNAME=" + name + " " + psql + " -c 'select pg_advisory_lock(" + key +
                      ")' -c 'select pg_sleep(300)'",
                  psql + " -c \"select count(*) from pg_locks where locktype = 'advisory' and objid = " + key +
                      " and granted\"",
                  psql + " -c \"select pg_terminate_backend(pid) from pg_stat_activity where application_name = '" +
                      name + "'\"");
}

// A named lock of the MariaDB server; the password reaches the client through
// its environment, never a command line.
HeldLock my_lock(const std::string& name) {
  using my_servers::setting;
  const std::string client = "MYSQL_PWD=\"$ADAPTER_TEST_MY_NATIVE_PASSWORD\" mariadb --no-defaults -N -B -S '" +
                             setting("ADAPTER_TEST_MY_SOCKET") + "' -u '" + setting("ADAPTER_TEST_MY_NATIVE_USER") +
                             "' '" + setting("ADAPTER_TEST_MY_DB") + "'";
  return HeldLock(client + " -e \"select get_lock('" + name + "', 0); select sleep(300)\"",
                  client + " -e \"select is_used_lock('" + name + "') is not null\"",
                  client + " -e \"select concat('kill ', is_used_lock('" + name + "'))\" | " + client);
}

TEST(Streaming, PostgresqlBatchReachesTheHostWhileTheNextOneIsWaitedFor) {
  if (!pg_servers::ready()) return;
  HeldLock lock = pg_lock("4711");
  ASSERT_TRUE(lock.held()) << "the administrator's session could not take the lock";

  // Rows after the 1000th wait for the lock, so the second fetch cannot end
  // before the test releases it, and the test releases it only once the host
  // has seen the whole first batch.
  std::string seen;
  const Outcome o = run_observed(pg_servers::scram_dsn(),
                                 "select g::text as address, 't' as text from generate_series(1, 1500) g "
                                 "where g <= 1000 or pg_advisory_lock_shared(4711)::text = ''",
                                 "tls_ca = " + testing_support::toml_string(pg_servers::cert("ca.crt")) + "\n",
                                 [&](const std::string& out) {
                                   if (seen.empty() && complete_lines(out) >= 1001) {
                                     seen = out;
                                     lock.release();
                                   }
                                 });
  lock.release();
  ASSERT_FALSE(seen.empty()) << "the first batch was held back while the adapter waited on the server\n"
                             << pg_servers::shown(o);
  const auto at_release = testing_support::lines(seen);
  ASSERT_EQ(at_release.size(), 1001u) << "hello and the 1000 rows of the first batch, and nothing else";
  EXPECT_EQ(at_release.back(), R"({"t":"doc","address":"1000","text":"t"})");
  EXPECT_EQ(seen.back(), '\n');

  EXPECT_EQ(o.status, 0) << pg_servers::shown(o);
  const auto out = testing_support::lines(o.out);
  ASSERT_EQ(out.size(), 1502u) << pg_servers::shown(o);
  EXPECT_EQ(out[1500], R"({"t":"doc","address":"1500","text":"t"})");
  EXPECT_EQ(out[1501], R"({"t":"done","complete":true})");
}

TEST(Streaming, MysqlRowsReachTheHostWhileTheNextOneIsWaitedFor) {
  if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  HeldLock lock = my_lock("adapter-test-stream");
  ASSERT_TRUE(lock.held()) << "the administrator's session could not take the lock";

  // Row 1001 waits for the lock, once (10 s at most). The server sends what it has in pieces of
  // 16 KiB, so a few rows of about 1 KiB may stay behind on its side; the
  // adapter must hold back none, or the 256 KiB it may gather would be missing.
  constexpr std::size_t shown = 1 + 970;
  std::string seen;
  const Outcome o = run_observed(my_servers::dsn("ADAPTER_TEST_MY_PORT"),
                                 "select seq as address, repeat('x', 1000) as text from seq_1_to_1500 "
                                 "where seq <> 1001 or get_lock('adapter-test-stream', 10) >= 0",
                                 "", [&](const std::string& out) {
                                   if (seen.empty() && complete_lines(out) >= shown) {
                                     seen = out;
                                     lock.release();
                                   }
                                 });
  lock.release();
  ASSERT_FALSE(seen.empty()) << "rows were held back while the adapter waited on the server\n"
                             << my_servers::redact(o.err);
  EXPECT_EQ(o.status, 0) << my_servers::redact(o.err);
  const auto out = testing_support::lines(o.out);
  ASSERT_EQ(out.size(), 1502u);
  EXPECT_EQ(out[1501], R"({"t":"done","complete":true})");
}

TEST(Streaming, MysqlStreamCutByTheServerWhileTheHostStallsFailsThePass) {
  if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  // The server gives up on a client that takes no bytes for a second; the host
  // stops reading for longer than that, early in a result far larger than
  // every buffer on the way.
  bool stalled = false;
  Outcome o = run_observed(my_servers::dsn("ADAPTER_TEST_MY_PORT"),
                           "SET STATEMENT net_write_timeout = 1 FOR "
                           "select seq as address, repeat('x', 1000) as text from seq_1_to_200000", "",
                           [&](const std::string&) {
                             if (stalled) return;
                             stalled = true;
                             std::this_thread::sleep_for(std::chrono::seconds(4));
                           });
  o.out = my_servers::redact(o.out);
  o.err = my_servers::redact(o.err);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err, "adapter-sql: reading: IoError { Lost connection to server during query }\n");
  bool unterminated = true;
  const auto out = testing_support::lines(o.out, &unterminated);
  EXPECT_FALSE(unterminated) << "records are handed over whole";
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.size(), 200001u) << "the cut stream was taken for the whole result";
  for (const auto& line : out) {
    ASSERT_FALSE(line.starts_with("{\"t\":\"done\"")) << "a cut stream ended as a finished pass";
  }
}

}  // namespace
