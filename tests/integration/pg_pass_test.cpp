// Whole passes against a real PostgreSQL server: batches, marks, resume,
// failures with the exact error line, a backend killed mid-pass, and text
// from a database that does not guarantee UTF-8.

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using testing_support::lines;

const std::string hello_prefix = "{\"t\":\"hello\"";
const std::string doc_prefix = "{\"t\":\"doc\"";

std::vector<std::string> marks(const std::vector<std::string>& out) {
  std::vector<std::string> m;
  for (const auto& l : out) {
    if (l.starts_with("{\"t\":\"mark\"")) m.push_back(l);
  }
  return m;
}

TEST(PgPass, TwentyFiveHundredRowsMarkEveryThousandAndAtTheEnd) {
  if (!ready()) return;
  admin_sql("drop table if exists pass_marks; create table pass_marks as "
            "select g as id, 'doc-' || g as address, 'body ' || g as text from generate_series(1, 2500) g");
  Pass pass{scram_dsn(), "select address, text, id from pass_marks", "id", std::nullopt, cert("ca.crt")};
  const auto o = run(pass);
  ASSERT_EQ(o.status, 0) << shown(o);
  EXPECT_EQ(o.err, "");
  const auto out = lines(o.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_TRUE(out.front().starts_with(hello_prefix));
  EXPECT_EQ(count_prefix(out, doc_prefix), 2500u);
  EXPECT_EQ(out[1], R"({"t":"doc","address":"doc-1","text":"body 1"})");
  EXPECT_EQ(marks(out), (std::vector<std::string>{R"({"t":"mark","cursor":"1000"})", R"({"t":"mark","cursor":"2000"})",
                                                  R"({"t":"mark","cursor":"2500"})"}));
  EXPECT_EQ(out[1001], R"({"t":"mark","cursor":"1000"})") << "the mark follows the 1000th row at once";
  EXPECT_EQ(out.back(), R"({"t":"done","complete":true})");

  // Resuming at 2400 reads 2400..2500 and says the corpus was not covered whole.
  pass.cursor = "2400";
  const auto resumed = run(pass);
  ASSERT_EQ(resumed.status, 0) << shown(resumed);
  const auto again = lines(resumed.out);
  EXPECT_EQ(count_prefix(again, doc_prefix), 101u);
  EXPECT_EQ(again[1], R"({"t":"doc","address":"doc-2400","text":"body 2400"})");
  EXPECT_EQ(marks(again), std::vector<std::string>{R"({"t":"mark","cursor":"2500"})"});
  EXPECT_EQ(again.back(), R"({"t":"done","complete":false})");
}

// A query and how its pass ends: the exit status, the doc records, the error line.
struct QueryCase {
  const char* name;
  std::string query;
  int status;
  std::size_t docs;
  std::string err;
};

TEST(PgPass, EmptyResultsAndExactBatchBoundaries) {
  if (!ready()) return;
  admin_sql("drop table if exists pass_bounds; create table pass_bounds as "
            "select g as id, 'd' || g as address, 'x' as text from generate_series(1, 2000) g");
  const QueryCase cases[] = {
      {"two full batches, then an empty one", "select address, text from pass_bounds", 0, 2000, ""},
      {"no rows", "select address, text from pass_bounds where id < 0", 0, 0, ""},
      {"no rows and no text column", "select address from pass_bounds where id < 0", 1, 0, "?"},
      {"a statement a cursor cannot run", "update pass_bounds set text = 'x'", 1, 0,
       "adapter-sql: the query: db error\n"},
      {"a query the server rejects", "select address, text from no_such_table", 1, 0,
       "adapter-sql: the query: db error\n"},
      // The next fetch may already be on its way; none of its rows is mapped.
      {"a row without an address, the 10th of the second batch",
       "select case when id = 1010 then null else address end as address, text from pass_bounds order by id", 1, 1009,
       "adapter-sql: a row has no `address`, or it is null\n"},
  };
  for (const auto& c : cases) {
    const auto o = run(Pass{scram_dsn(), c.query, std::nullopt, std::nullopt, cert("ca.crt")});
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << shown(o);
    const auto out = lines(o.out);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_TRUE(out.front().starts_with(hello_prefix)) << c.name;
    EXPECT_EQ(count_prefix(out, doc_prefix), c.docs) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(o.err, "") << c.name;
      EXPECT_EQ(out.back(), R"({"t":"done","complete":true})") << c.name;
    } else {
      EXPECT_EQ(count_prefix(out, "{\"t\":\"done\""), 0u) << c.name;
      if (c.err != "?") {
        EXPECT_EQ(o.err, c.err) << c.name;
      }
      EXPECT_TRUE(o.err.starts_with("adapter-sql: ") && o.err.ends_with("\n")) << c.name << "\n" << shown(o);
    }
  }
}

// The server takes a while over the first row of every batch, so the reader
// waits on each answer and keeps more fetches in flight; whatever ends the
// pass, the rows mapped are exactly those the reading without them maps.
TEST(PgPass, FetchesInFlightKeepEveryOutcome) {
  if (!ready()) return;
  admin_sql("drop table if exists pass_slow; create table pass_slow as "
            "select g as id, 's' || g as address, 't' as text from generate_series(1, 9500) g");
  const std::string slow = "select * from (select case when id = {null_at} then null else address end as address, "
                           "text from pass_slow where id % 1000 <> 1 or pg_sleep(0.03)::text = '') as s";
  const auto query = [&](int null_at, const std::string& more = "") {
    std::string q = slow;
    q.replace(q.find("{null_at}"), 9, std::to_string(null_at));
    return q + more;
  };
  const QueryCase cases[] = {
      {"nine full batches and a short one", query(0), 0, 9500, ""},
      {"a row without an address, the 10th of the seventh batch", query(6010), 1, 6009,
       "adapter-sql: a row has no `address`, or it is null\n"},
      {"the backend ends in the eighth batch", query(0, " where address <> 's7500' or pg_terminate_backend(pg_backend_pid())"),
       1, 7000, "adapter-sql: reading: db error\n"},
  };
  for (const auto& c : cases) {
    const auto o = run(Pass{scram_dsn(), c.query, std::nullopt, std::nullopt, cert("ca.crt")});
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name << "\n" << shown(o);
    const auto out = lines(o.out);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(count_prefix(out, doc_prefix), c.docs) << c.name;
    // In order and each once: the answers read ahead are never mapped twice.
    for (std::size_t k = 1; k <= c.docs && k < out.size(); ++k) {
      ASSERT_EQ(out[k], R"({"t":"doc","address":"s)" + std::to_string(k) + R"(","text":"t"})") << c.name;
    }
    EXPECT_EQ(count_prefix(out, "{\"t\":\"done\""), c.status == 0 ? 1u : 0u) << c.name;
  }
}

TEST(PgPass, ConnectionFailuresNameTheirKindAndNothingElse) {
  if (!ready()) return;
  const std::string user = setting("ADAPTER_TEST_PG_SCRAM_USER");
  struct Case {
    const char* name;
    std::string dsn;
    std::string err;
  };
  const Case cases[] = {
      {"wrong password", dsn(user, "not-the-password"), "adapter-sql: connecting: db error\n"},
      {"no password for a role that needs one", dsn(user, std::nullopt), "adapter-sql: connecting: invalid configuration\n"},
      {"unparsable connection text", "host=localhost port=notaport", "adapter-sql: connecting: invalid connection string\n"},
      {"closed port", "host=127.0.0.1 port=1 user=x password=y dbname=z",
       "adapter-sql: connecting: error connecting to server\n"},
      {"unknown database", dsn(user, setting("ADAPTER_TEST_PG_SCRAM_PASSWORD")) + " dbname=no_such_db",
       "adapter-sql: connecting: db error\n"},
  };
  for (const auto& c : cases) {
    const auto o = run(Pass{c.dsn, "select 'a' as address, 'b' as text", std::nullopt, std::nullopt, cert("ca.crt")});
    EXPECT_EQ(o.status, 1) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name << "\n" << shown(o);
    const auto out = lines(o.out);
    ASSERT_EQ(out.size(), 1u) << c.name << "\n" << shown(o);
    EXPECT_TRUE(out[0].starts_with(hello_prefix)) << c.name;
  }
}

// ADAPTER_SQL_DETAIL=1 adds the server's report, or where the connection
// went and why it failed, to the error line; any other value, or none, keeps
// the line exactly as it is. The password shows in no form.
TEST(PgPass, DetailOnRequestAddsTheCauseAndNeverThePassword) {
  if (!ready()) return;
  const std::string user = setting("ADAPTER_TEST_PG_SCRAM_USER");
  const std::string password = setting("ADAPTER_TEST_PG_SCRAM_PASSWORD");
  // A role named like the password it is tried with, which is not its own:
  // the server names the role in its refusal.
  const std::string role = "adapter_detail_" + std::to_string(::getpid());
  admin_sql("set client_min_messages = warning; drop role if exists " + role + "; create role " + role +
            " login password 'x" + role + "'");
  admin_sql("drop table if exists pass_detail; create table pass_detail as select 1 as id, 'a' as address, 't' as text");
  struct Case {
    const char* name;
    std::string dsn;
    std::string secret;  // the password the connection text gives
    std::string query;
    std::optional<std::string> cursor;
    std::string kind;    // the line without the variable
    std::string detail;  // what ADAPTER_SQL_DETAIL=1 adds
  };
  const std::string query = "select address, text, id from pass_detail";
  const Case cases[] = {
      {"wrong password", dsn(user, "not-the-password"), "not-the-password", query, std::nullopt,
       "connecting: db error", " (28P01 FATAL: password authentication failed for user \"" + user + "\")"},
      {"a role named like the password", dsn(role, role), role, query, std::nullopt, "connecting: db error",
       " (28P01 FATAL: password authentication failed for user \"***\")"},
      {"unknown database", dsn(user, password) + " dbname=no_such_db", password, query, std::nullopt,
       "connecting: db error", " (3D000 FATAL: database \"no_such_db\" does not exist)"},
      {"a column the table lacks", scram_dsn(), password, "select address, text, nam as id from pass_detail",
       std::nullopt, "the query: db error", " (42703 ERROR: column \"nam\" does not exist)"},
      {"a cursor value the column's type cannot take", scram_dsn(), password, query, "abc", "the query: db error",
       " (22P02 ERROR: invalid input syntax for type integer: \"abc\")"},
      {"a line feed in the server's text", scram_dsn(), password, "select address, E'a\\nb'::int as text from pass_detail",
       std::nullopt, "the query: db error", " (22P02 ERROR: invalid input syntax for type integer: \"a\\nb\")"},
      {"refused connection", "host=127.0.0.1 port=1 user=x password=secret-word dbname=z", "secret-word", query,
       std::nullopt, "connecting: error connecting to server", " (127.0.0.1 port 1: Connection refused)"},
      {"no socket in the directory", "host=/nonexistent port=5 user=x password=secret-word dbname=z", "secret-word",
       query, std::nullopt, "connecting: error connecting to server",
       " (socket /nonexistent/.s.PGSQL.5: No such file or directory)"},
  };
  for (const auto& c : cases) {
    // Only "1" asks for the cause: not "0", not an empty value.
    const std::optional<std::string> settings[] = {std::nullopt, "0", "", "1"};
    for (const auto& detail : settings) {
      const std::string label = std::string(c.name) + ", ADAPTER_SQL_DETAIL " + (detail ? "=" + *detail : "unset");
      Pass pass{c.dsn, c.query, "id", c.cursor, cert("ca.crt"), detail};
      const auto o = run(pass);
      EXPECT_EQ(o.status, 1) << label << "\n" << shown(o);
      const std::string expected = "adapter-sql: " + c.kind + (detail == "1" ? c.detail : "") + "\n";
      EXPECT_EQ(o.err, expected) << label << "\n" << shown(o);
      EXPECT_EQ(o.err.find(c.secret), std::string::npos) << label << ": the password shows";
      EXPECT_EQ(count_prefix(lines(o.out), doc_prefix), 0u) << label;
    }
  }
  admin_sql("drop role " + role);
}

TEST(PgPass, BackendTerminatedMidPassKeepsTheRowsSoFarAndEndsWithoutDone) {
  if (!ready()) return;
  admin_sql("drop table if exists pass_killed; create table pass_killed as "
            "select g as id, 'k' || g as address, 't' as text from generate_series(1, 3000) g");
  // The second fetch reaches row 1500, where the session ends itself as an
  // administrator would end it.
  Pass pass{scram_dsn(),
            "select address, text from pass_killed where id <> 1500 or pg_terminate_backend(pg_backend_pid())",
            std::nullopt, std::nullopt, cert("ca.crt")};
  const auto o = run(pass);
  EXPECT_EQ(o.status, 1) << shown(o);
  EXPECT_EQ(o.err, "adapter-sql: reading: db error\n") << shown(o);
  const auto out = lines(o.out);
  EXPECT_EQ(count_prefix(out, doc_prefix), 1000u) << "the first batch, and nothing of the failed one";
  EXPECT_EQ(count_prefix(out, "{\"t\":\"done\""), 0u);

  // Asked for, the cause is the server's FATAL report, not the connection
  // closing after it.
  pass.detail = "1";
  const auto detailed = run(pass);
  EXPECT_EQ(detailed.err,
            "adapter-sql: reading: db error (57P01 FATAL: terminating connection due to administrator command)\n")
      << shown(detailed);
}

TEST(PgPass, TimestampCursorReadsBackAsTheSameInstantUnderAnyDateStyle) {
  if (!ready()) return;
  admin_sql("drop table if exists pass_dates; create table pass_dates as "
            "select g as id, 'at-' || g as address, 'x' as text, "
            "timestamptz '2024-03-01 00:00:00+00' + g * interval '1 hour' as changed "
            "from generate_series(1, 1500) g; grant select on pass_dates to public");
  // This role's own settings are DateStyle 'SQL, DMY' and TimeZone Asia/Kolkata.
  const std::string role = dsn(setting("ADAPTER_TEST_PG_DMY_USER"), setting("ADAPTER_TEST_PG_DMY_PASSWORD"));
  Pass pass{role, "select address, text, changed from pass_dates", "changed", std::nullopt, cert("ca.crt")};
  const auto first = run(pass);
  ASSERT_EQ(first.status, 0) << shown(first);
  const auto m = marks(lines(first.out));
  ASSERT_EQ(m.size(), 2u) << shown(first);
  // 1000 hours after the start, in ISO form, in the role's time zone.
  EXPECT_EQ(m[0], R"({"t":"mark","cursor":"2024-04-11 21:30:00+05:30"})");

  const std::string prefix = R"({"t":"mark","cursor":")";
  pass.cursor = m[0].substr(prefix.size(), m[0].size() - prefix.size() - 2);
  const auto resumed = run(pass);
  ASSERT_EQ(resumed.status, 0) << shown(resumed);
  const auto out = lines(resumed.out);
  EXPECT_EQ(count_prefix(out, doc_prefix), 501u);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[1], R"({"t":"doc","address":"at-1000","text":"x"})") << "the resumed pass starts at the marked row";
}

// The session reads dates in ISO form but keeps the order the role or the
// session's options chose, so a date literal in the query means what it means
// for that role in any other client.
TEST(PgPass, DateStyleBecomesIsoAndKeepsTheRolesOrder) {
  if (!ready()) return;
  struct Case {
    const char* name;
    std::string dsn;
    const char* style;  // what the query sees
    const char* day;    // '03/04/2024' read in that order
  };
  const std::string dmy_role = dsn(setting("ADAPTER_TEST_PG_DMY_USER"), setting("ADAPTER_TEST_PG_DMY_PASSWORD"));
  const Case cases[] = {
      {"role set to SQL, DMY", dmy_role, "ISO, DMY", "2024-04-03"},
      {"ISO, DMY", scram_dsn("options='-c DateStyle=ISO,DMY'"), "ISO, DMY", "2024-04-03"},
      {"German", scram_dsn("options='-c DateStyle=German'"), "ISO, DMY", "2024-04-03"},
      {"Postgres, MDY", scram_dsn("options='-c DateStyle=Postgres,MDY'"), "ISO, MDY", "2024-03-04"},
      {"the server's own ISO, MDY", scram_dsn(), "ISO, MDY", "2024-03-04"},
  };
  for (const Case& c : cases) {
    const auto o = run(Pass{c.dsn,
                            "select current_setting('DateStyle') as address, "
                            "to_char('03/04/2024'::date, 'YYYY-MM-DD') as text, "
                            "timestamptz '2024-03-01 12:00:00+00' as published",
                            std::nullopt, std::nullopt, cert("ca.crt")});
    ASSERT_EQ(o.status, 0) << c.name << ": " << shown(o);
    const auto out = lines(o.out);
    ASSERT_EQ(out.size(), 3u) << c.name << ": " << shown(o);
    EXPECT_EQ(out[1], std::string(R"({"t":"doc","address":")") + c.style + R"(","text":")" + c.day +
                          R"(","published":"2024-03-01T12:00:00Z"})")
        << c.name;
  }
}

// A SQL_ASCII database stores bytes unchecked. Text that is only read has
// each ill-formed sequence replaced; an address or a cursor value that is not
// UTF-8 ends the pass, since repaired, doc\x80 and doc\x81 would be one
// document, and the mark k\x80 read as k\ufffd would sort above a later row's
// k\x90 and skip it. Converted to hex in the query, they read as distinct text.
TEST(PgPass, BytesThatAreNotUtf8AreRepairedOnlyWhereTheyAreNoIdentity) {
  if (!ready()) return;
  const std::string db = setting("ADAPTER_TEST_PG_ASCII_DATABASE");
  admin_sql("drop table if exists pass_ascii; create table pass_ascii (address text, text text, k text); "
            "insert into pass_ascii values ('doc' || E'\\x80', 'one', 'k1'), ('doc' || E'\\x81', 'two', 'k2'); "
            "drop table if exists pass_ascii_marks; create table pass_ascii_marks (address text, text text, k text); "
            "insert into pass_ascii_marks values ('a1', 't', 'k1'), ('a2', 't', 'k' || E'\\x80'), "
            "('a3', 't', 'k' || E'\\x90')",
            db);
  const std::string text = "host=localhost port=" + setting("ADAPTER_TEST_PG_PORT") + " dbname=" + db + " user=" +
                           setting("ADAPTER_TEST_PG_SCRAM_USER") + " password=" +
                           setting("ADAPTER_TEST_PG_SCRAM_PASSWORD");
  const std::string advice = " is not valid UTF-8 \u2014 convert it in the query, to hex for example\n";
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> cursor_column;
    std::vector<std::string> records;  // after hello
    std::string err;
  };
  const Case cases[] = {
      {"text repaired", "select 'caf' as address, 'ok ' || E'\\xc3\\xa9' || E'\\xff' || 'end' as text", std::nullopt,
       {"{\"t\":\"doc\",\"address\":\"caf\",\"text\":\"ok \xC3\xA9\xEF\xBF\xBD" "end\"}", R"({"t":"done","complete":true})"},
       ""},
      {"addresses doc\\x80 and doc\\x81", "select address, text from pass_ascii order by text", std::nullopt, {},
       "adapter-sql: a row's `address`" + advice},
      {"the same addresses as hex", "select encode(convert_to(address, 'SQL_ASCII'), 'hex') as address, text "
                                    "from pass_ascii order by text",
       std::nullopt,
       {R"({"t":"doc","address":"646f6380","text":"one"})", R"({"t":"doc","address":"646f6381","text":"two"})",
        R"({"t":"done","complete":true})"},
       ""},
      {"cursor k\\x80 before k\\x90", "select address, text, k from pass_ascii_marks", "k",
       {R"({"t":"doc","address":"a1","text":"t"})"}, "adapter-sql: a row's `k`, the cursor column," + advice},
  };
  for (const Case& c : cases) {
    const auto o = run(Pass{text, c.query, c.cursor_column, std::nullopt, cert("ca.crt")});
    EXPECT_EQ(o.status, c.err.empty() ? 0 : 1) << c.name << ": " << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name;
    auto out = lines(o.out);
    ASSERT_FALSE(out.empty()) << c.name << ": " << shown(o);
    EXPECT_TRUE(out.front().starts_with(hello_prefix)) << c.name;
    out.erase(out.begin());
    EXPECT_EQ(out, c.records) << c.name;
  }
}

TEST(PgPass, AQueryThatChangesTheClientEncodingEndsThePass) {
  if (!ready()) return;
  // The server would send 'café' as LATIN1 bytes from the row on.
  const auto o = run(Pass{scram_dsn(),
                          "select 'caf' || chr(233) as address, "
                          "set_config('client_encoding', 'LATIN1', false) as text",
                          std::nullopt, std::nullopt, cert("ca.crt")});
  EXPECT_EQ(o.status, 1) << shown(o);
  EXPECT_EQ(o.err, "adapter-sql: reading: unexpected message from server\n") << shown(o);
  EXPECT_EQ(count_prefix(lines(o.out), doc_prefix), 0u) << shown(o);
}

// The session reads dates in ISO form; a query that sets another style would
// make every later date one the mapping drops without a word. The batch that
// reports it fails; the batches before it stay written.
TEST(PgPass, AQueryThatChangesTheDateStyleEndsThePass) {
  if (!ready()) return;
  admin_sql("drop table if exists pass_styles; create table pass_styles as "
            "select g as id, 'd' || g as address, 'x' as text, "
            "timestamptz '2024-03-01 12:00:00+00' as published from generate_series(1, 2500) g");
  const auto o = run(Pass{scram_dsn(),
                          "select address, text, published, case when id = 1500 "
                          "then set_config('datestyle', 'SQL, DMY', false) end as title from pass_styles order by id",
                          std::nullopt, std::nullopt, cert("ca.crt")});
  EXPECT_EQ(o.status, 1) << shown(o);
  EXPECT_EQ(o.err, "adapter-sql: reading: unexpected message from server\n") << shown(o);
  const auto out = lines(o.out);
  EXPECT_EQ(count_prefix(out, doc_prefix), 1000u) << shown(o);
  ASSERT_GE(out.size(), 1001u);
  EXPECT_EQ(out[1000], R"({"t":"doc","address":"d1000","text":"x","published":"2024-03-01T12:00:00Z"})");
}

}  // namespace
