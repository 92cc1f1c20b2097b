// What MariaDB's own value forms become in a record, as an operator meets
// them: the session's time zone, dates and times, fractions of a second,
// dates that cannot be read, booleans for `deleted`; and the messages of a
// cursor column the query does not return and of a syntax error, which
// quotes the composed query, line feeds and all.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/mysql_servers.hpp"

namespace {

using my_servers::dsn;
using my_servers::pass;
using my_servers::query;
using my_servers::records;

class MysqlValueForms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  }
};

TEST_F(MysqlValueForms, DatesTimesAndDeletions) {
  // The server itself runs in Europe/Berlin (+01:00 on this day).
  struct Case {
    const char* name;
    std::string columns;  // after "select 'a' as address, 'b' as text, "
    std::string record;
  };
  const std::string doc = R"({"t":"doc","address":"a","text":"b")";
  const Case cases[] = {
      {"the session runs in UTC", "@@session.time_zone as title", doc + R"(,"title":"+00:00"})"},
      {"a TIMESTAMP reads in UTC", "from_unixtime(1709294400) as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"a DATETIME is taken as UTC", "cast('2024-03-01 12:00:00' as datetime) as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"fractional seconds cut, not rounded", "cast('2024-03-01 12:00:00.999999' as datetime(6)) as published",
       doc + R"(,"published":"2024-03-01T12:00:00Z"})"},
      {"a DATE", "cast('2024-03-01' as date) as published", doc + R"(,"published":"2024-03-01T00:00:00Z"})"},
      {"a text that is no date is left out", "'next week' as published", doc + "}"},
      {"boolean true deletes", "true as deleted", R"({"t":"delete","address":"a"})"},
      {"deleted trimmed, in any case", "' Yes ' as deleted", R"({"t":"delete","address":"a"})"},
      {"boolean false does not", "false as deleted", doc + "}"},
  };
  for (const Case& c : cases) {
    const auto o = pass(dsn("ADAPTER_TEST_MY_PORT_NOTLS"), query("select 'a' as address, 'b' as text, " + c.columns));
    ASSERT_EQ(o.status, 0) << c.name << ": " << o.err;
    const auto got = records(o);
    ASSERT_EQ(got.size(), 2u) << c.name << ": " << o.out;
    EXPECT_EQ(got[0], c.record) << c.name;
  }
}

TEST_F(MysqlValueForms, MessagesAboutTheComposedQuery) {
  struct Case {
    const char* name;
    std::string config;
    std::string err;
  };
  const Case cases[] = {
      {"a cursor column the query does not return",
       query("select address, body as text from pass_docs") + "cursor_column = \"id\"\n",
       "adapter-sql: the query: MySqlError { ERROR 1054 (42S22): Unknown column 'id' in 'ORDER BY' }\n"},
      {"the same with a cursor",
       query("select address, body as text from pass_docs") + "cursor_column = \"id\"\ncursor = \"1\"\n",
       "adapter-sql: the query: MySqlError { ERROR 1054 (42S22): Unknown column 'id' in 'WHERE' }\n"},
      // The server quotes the text from the fault on, across the composed
      // query's lines: its line feeds are shown escaped, on the error's one line.
      {"a syntax error quoting several lines", query("select address, body as text, id frm pass_docs") + "cursor_column = \"id\"\n",
       "adapter-sql: the query: MySqlError { ERROR 1064 (42000): You have an error in your SQL syntax; check the "
       "manual that corresponds to your MariaDB server version for the right syntax to use near 'pass_docs\\n"
       ") as morvek_source\\norder by `id`' at line 2 }\n"},
  };
  for (const Case& c : cases) {
    const auto o = pass(dsn("ADAPTER_TEST_MY_PORT_NOTLS"), c.config);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(records(o).size(), 0u) << c.name << ": " << o.out;
  }
}

}  // namespace
