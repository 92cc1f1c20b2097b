// What PostgreSQL's own value forms become in a record, as an operator meets
// them: dates and times under a role whose time zone is not UTC, fractions of
// a second, dates that cannot be read, booleans for `deleted`; and what a
// pass says when the cursor column is not among the query's columns.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using testing_support::lines;

TEST(PgValueForms, DatesTimesAndDeletions) {
  if (!ready()) return;
  // This role's own settings are DateStyle 'SQL, DMY' and TimeZone Asia/Kolkata (+05:30).
  const std::string role = dsn(setting("ADAPTER_TEST_PG_DMY_USER"), setting("ADAPTER_TEST_PG_DMY_PASSWORD"));
  const std::string instant = "timestamptz '2024-03-01 12:00:00+00'";
  struct Case {
    const char* name;
    std::string columns;  // after "select 'a' as address, 'b' as text, "
    std::string record;
  };
  const std::string doc = R"({"t":"doc","address":"a","text":"b")";
  const Case cases[] = {
      {"timestamptz, whatever the session's zone", instant + " as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"timestamp without time zone, taken as UTC", "timestamp '2024-03-01 12:00:00' as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"a wall-clock time of the role's zone comes out that far off", "(" + instant + ")::timestamp as published",
       doc + R"(,"published":"2024-03-01T17:30:00Z"})"},
      {"the same converted in the query", "(" + instant + ")::timestamp at time zone 'Asia/Kolkata' as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"fractional seconds cut, not rounded", "timestamptz '2024-03-01 12:00:00.999999+00' as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"a date", "date '2024-03-01' as published", doc + R"(,"published":"2024-03-01T00:00:00Z"})"},
      {"a text that is no date is left out", "'next week' as published", doc + "}"},
      {"boolean true deletes", "true as deleted", R"({"t":"delete","address":"a"})"},
      {"deleted trimmed, in any case", "' TRUE ' as deleted", R"({"t":"delete","address":"a"})"},
      {"boolean false does not", "false as deleted", doc + "}"},
  };
  for (const Case& c : cases) {
    const auto o = run(Pass{role, "select 'a' as address, 'b' as text, " + c.columns, std::nullopt, std::nullopt,
                            cert("ca.crt")});
    ASSERT_EQ(o.status, 0) << c.name << "\n" << shown(o);
    const auto out = lines(o.out);
    ASSERT_EQ(out.size(), 3u) << c.name << "\n" << shown(o);
    EXPECT_EQ(out[1], c.record) << c.name;
  }
}

// The composed query orders by the cursor column, so a query that runs alone
// still fails when it does not return that column.
TEST(PgValueForms, ACursorColumnTheQueryDoesNotReturn) {
  if (!ready()) return;
  admin_sql("drop table if exists forms_docs; create table forms_docs as select 1 as id, 'a' as address, 'b' as text; "
            "grant select on forms_docs to public");
  for (const std::optional<std::string>& cursor : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    const std::string label = cursor ? "with a cursor" : "without a cursor";
    Pass pass{scram_dsn(), "select address, text from forms_docs", "id", cursor, cert("ca.crt")};
    const auto plain = run(pass);
    EXPECT_EQ(plain.status, 1) << label << "\n" << shown(plain);
    EXPECT_EQ(plain.err, "adapter-sql: the query: db error\n") << label << "\n" << shown(plain);
    pass.detail = "1";
    const auto detailed = run(pass);
    EXPECT_EQ(detailed.err, "adapter-sql: the query: db error (42703 ERROR: column \"id\" does not exist)\n")
        << label << "\n" << shown(detailed);
  }
}

}  // namespace
