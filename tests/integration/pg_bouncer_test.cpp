// Passes through a PgBouncer in transaction mode: the pooler hands each
// transaction whichever server connection is free, so the whole read (begin,
// declare, fetches, commit) must live in one transaction; and when the pool's
// server connection dies mid-pass, the host must see a failed pass whose last
// mark is a safe place to resume.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using testing_support::lines;

const std::string doc_prefix = "{\"t\":\"doc\"";

std::string bouncer_dsn(const std::string& extra = "") {
  return scram_dsn(extra, setting("ADAPTER_TEST_PG_PORT_BOUNCER"));
}

std::vector<std::string> with_prefix(const std::vector<std::string>& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& l : out) {
    if (l.starts_with(prefix)) found.push_back(l);
  }
  return found;
}

// The addresses of the documents in a pass's output.
std::set<std::string> addresses(const std::vector<std::string>& out) {
  const std::string key = "\"address\":\"";
  std::set<std::string> found;
  for (const auto& l : with_prefix(out, doc_prefix)) {
    const auto at = l.find(key) + key.size();
    found.insert(l.substr(at, l.find('"', at) - at));
  }
  return found;
}

TEST(PgBouncer, FullAndIncrementalPassesInTransactionMode) {
  if (!ready()) return;
  admin_sql("drop table if exists bouncer_rows; create table bouncer_rows as "
            "select g as id, 'b' || g as address, 'body ' || g as text from generate_series(1, 2500) g");
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::size_t docs;
    std::string first_doc;
    std::vector<std::string> marks;
    std::string done;
  };
  const Case cases[] = {
      {"full pass", std::nullopt, 2500, R"({"t":"doc","address":"b1","text":"body 1"})",
       {R"({"t":"mark","cursor":"1000"})", R"({"t":"mark","cursor":"2000"})", R"({"t":"mark","cursor":"2500"})"},
       R"({"t":"done","complete":true})"},
      {"incremental pass from 2000", "2000", 501, R"({"t":"doc","address":"b2000","text":"body 2000"})",
       {R"({"t":"mark","cursor":"2500"})"}, R"({"t":"done","complete":false})"},
  };
  for (const auto& c : cases) {
    const auto o = run(Pass{bouncer_dsn(), "select address, text, id from bouncer_rows", "id", c.cursor, std::nullopt});
    ASSERT_EQ(o.status, 0) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, "") << c.name;
    const auto out = lines(o.out);
    ASSERT_GE(out.size(), 2u) << c.name;
    EXPECT_EQ(count_prefix(out, doc_prefix), c.docs) << c.name;
    EXPECT_EQ(out[1], c.first_doc) << c.name;
    EXPECT_EQ(with_prefix(out, "{\"t\":\"mark\""), c.marks) << c.name;
    EXPECT_EQ(out.back(), c.done) << c.name;
  }
}

TEST(PgBouncer, ServerConnectionKilledMidPassFailsCleanlyAndTheLastMarkLosesNothing) {
  if (!ready()) return;
  // Row 1500 sleeps while the trap table holds a row, so the pool's server
  // connection is busy in the second fetch when the administrator ends it.
  // The key keeps the read in id order row by row, not sorted up front.
  admin_sql("drop table if exists bouncer_killed, bouncer_trap; "
            "create table bouncer_killed (id int primary key, address text, text text); "
            "insert into bouncer_killed select g, 'k' || g, 't' from generate_series(1, 3000) g; analyze bouncer_killed; "
            "create table bouncer_trap (armed bool); insert into bouncer_trap values (true)");
  // The pooler hands the application name on to its server connection, so
  // only this pass's backend is ended, never another test's that sleeps too.
  const Pass pass{bouncer_dsn("application_name=bouncer-killed"),
                  "select address, text, id from bouncer_killed where case when id = 1500 and "
                  "exists (select from bouncer_trap) then pg_sleep(20)::text = '' else true end",
                  "id", std::nullopt, std::nullopt};
  bool killed = false;
  const auto started = std::chrono::steady_clock::now();
  const auto o = run_observed(pass, [&](const std::string& seen) {
    if (killed || std::count(seen.begin(), seen.end(), '\n') < 1002) return;
    killed = true;
    admin_sql("delete from bouncer_trap");
    const std::string kill = "select pg_terminate_backend(pid) from pg_stat_activity "
                             "where application_name = 'bouncer-killed' and wait_event = 'PgSleep'";
    for (int i = 0; i < 100 && admin_value(kill) != "t"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the sleeping backend was not ended";
  ASSERT_TRUE(killed) << "the first batch never arrived\n" << shown(o);
  EXPECT_EQ(o.status, 1) << shown(o);
  EXPECT_TRUE(o.err.starts_with("adapter-sql: reading: ")) << shown(o);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one error line\n" << shown(o);
  bool unterminated = true;
  const auto out = lines(o.out, &unterminated);
  EXPECT_FALSE(unterminated) << "records are handed over whole";
  EXPECT_EQ(count_prefix(out, "{\"t\":\"done\""), 0u) << shown(o);
  EXPECT_EQ(count_prefix(out, doc_prefix), 1000u) << "the first batch, and nothing of the failed one";
  const auto marks = with_prefix(out, "{\"t\":\"mark\"");
  ASSERT_EQ(marks, std::vector<std::string>{R"({"t":"mark","cursor":"1000"})"}) << shown(o);

  // The host resumes from the last mark it saw; together the two passes hold every row.
  Pass resumed = pass;
  resumed.cursor = "1000";
  const auto again = run(resumed);
  ASSERT_EQ(again.status, 0) << shown(again);
  const auto rest = lines(again.out);
  EXPECT_EQ(count_prefix(rest, doc_prefix), 2001u);
  EXPECT_EQ(rest.back(), R"({"t":"done","complete":false})");
  auto all = addresses(out);
  all.merge(addresses(rest));
  EXPECT_EQ(all.size(), 3000u) << "rows were lost between the failed pass and the resumed one";
}

}  // namespace
