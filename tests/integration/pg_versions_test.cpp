// What differs between PostgreSQL major versions and could change a pass:
// the server under test is the one asked for, and a resume position with a
// backslash reads back the same whether or not the session takes backslashes
// in plain literals as escapes (which servers before 19 allow).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using testing_support::lines;

TEST(PgVersions, TheServerIsTheMajorVersionTheServersWereStartedAs) {
  if (!ready()) return;
  ASSERT_GT(major_version(), 0) << "ADAPTER_TEST_PG_VERSION is not set: start the servers with scripts/pg-server";
  const auto o = run(Pass{scram_dsn(), "select current_setting('server_version_num')::int / 10000 as address, 'x' as text",
                          std::nullopt, std::nullopt, cert("ca.crt")});
  ASSERT_EQ(o.status, 0) << shown(o);
  const auto out = lines(o.out);
  ASSERT_EQ(out.size(), 3u) << shown(o);
  EXPECT_EQ(out[1], R"({"t":"doc","address":")" + std::to_string(major_version()) + R"(","text":"x"})");
}

struct ResumeCase {
  const char* name;
  std::string cursor;
  std::vector<std::string> keys;  // as the records spell them, JSON-escaped
};

// Resumes at each case's cursor in sessions whose standard_conforming_strings
// is `conforming`, and compares the keys read with the expected ones.
void check_resumes(const std::string& conforming) {
  const std::string table = "versions_slash_" + conforming;
  // In byte order: a, a\, a\\, a\b, a\c, ab, b\'
  admin_sql("drop table if exists " + table + "; create table " + table +
            R"( as select v as address, 'x' as text, v as key from unnest(array[)"
            R"('a', E'a\\', E'a\\\\', E'a\\b', E'a\\c', 'ab', E'b\\''']) v)");
  const ResumeCase cases[] = {
      {"one backslash", R"(a\b)", {R"(a\\b)", R"(a\\c)", "ab", R"(b\\')"}},
      {"a doubled backslash", R"(a\\)", {R"(a\\\\)", R"(a\\b)", R"(a\\c)", "ab", R"(b\\')"}},
      {"a backslash before an apostrophe", R"(b\')", {R"(b\\')"}},
  };
  for (const auto& c : cases) {
    const auto o = run(Pass{scram_dsn("options='-c standard_conforming_strings=" + conforming + "'"),
                            "select address, text, key from " + table, "key", c.cursor, cert("ca.crt")});
    ASSERT_EQ(o.status, 0) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, "") << c.name;
    std::vector<std::string> keys;
    const std::string prefix = R"({"t":"doc","address":")";
    for (const auto& l : lines(o.out)) {
      if (l.starts_with(prefix)) keys.push_back(l.substr(prefix.size(), l.find(R"(","text")") - prefix.size()));
    }
    EXPECT_EQ(keys, c.keys) << c.name << " (standard_conforming_strings " << conforming << ")\n" << shown(o);
  }
}

TEST(PgVersions, BackslashCursorResumesWithConformingStrings) {
  if (!ready()) return;
  check_resumes("on");
}

TEST(PgVersions, BackslashCursorResumesWhereBackslashesEscape) {
  if (!ready()) return;
  if (major_version() >= 19) {
    GTEST_SKIP() << "PostgreSQL " << major_version() << " no longer lets a session turn standard_conforming_strings off";
  }
  check_resumes("off");
}

}  // namespace
