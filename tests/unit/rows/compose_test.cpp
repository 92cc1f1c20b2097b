/*
 * Pins down the exact text that rows::compose_query returns for PostgreSQL and MySQL, both the SQL
 * and the error messages. A single table of inputs runs through one loop, which compares whole
 * strings, so a changed newline, quote or word fails a row. Without a cursor column the cleaned
 * query comes back alone and the cursor value is ignored, even one holding a NUL. With a column,
 * the query becomes a subselect ordered by it. Refusals have an order too: an empty query is
 * reported before a bad column name, and a bad name before a NUL in the cursor.
 */
#include "rows/compose.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using base::SourceKind;

// Rows fill this by position, so reordering the fields would shift values in the whole table.
struct Case {
  const char* name;
  // Decides how the column is quoted, "id" or `id`, and how a value with a backslash is written.
  SourceKind kind;
  // White space is trimmed at both ends and one final semicolon dropped, so " \n select 1 ;\t; \n"
  // gives "select 1 ;". Text made up of nothing but white space and semicolons counts as empty,
  // however many there are.
  std::string query;
  // nullopt means no wrapping, while an empty string is a name and is refused.
  std::optional<std::string> column;
  // nullopt leaves out the where line, but an empty string still yields >= ''. The comparison
  // includes equality, so rows equal to the cursor are selected again.
  std::optional<std::string> cursor;
  std::string expected;  // the SQL text, or the error message when `fails`
  // Last and defaulted, so that rows expecting SQL can leave it out.
  bool fails = false;
};

// The newline before the closing parenthesis matters: a query ending in "-- all" would otherwise
// comment the parenthesis out.
constexpr const char* wrapped_pg = "select * from (\nselect id as address, body as text, id from docs\n) as morvek_source";
constexpr const char* wrapped_my = wrapped_pg;

TEST(ComposeQuery, Cases) {
  // The longest name accepted here; one more letter is refused.
  const std::string name63(63, 'a');
  const std::string name64(64, 'a');
  // Strings with an inner NUL pass their length, because construction from a plain literal stops
  // at the first NUL. Literals such as "4\0" "1" are split so that the escape does not swallow the
  // next character.
  const Case cases[] = {
      {"pg with resume cursor", SourceKind::PostgreSql, "select id as address, body as text, id from docs;", "id",
       "41", std::string(wrapped_pg) + "\nwhere \"id\" >= '41'\norder by \"id\"\n"},
      {"mysql with resume cursor", SourceKind::MySql, "select id as address, body as text, id from docs;", "id", "41",
       std::string(wrapped_my) + "\nwhere `id` >= '41'\norder by `id`\n"},
      {"pg without resume cursor", SourceKind::PostgreSql, "select id as address, body as text, id from docs", "id",
       std::nullopt, std::string(wrapped_pg) + "\norder by \"id\"\n"},
      {"mysql without resume cursor", SourceKind::MySql, "select id as address, body as text, id from docs", "id",
       std::nullopt, std::string(wrapped_my) + "\norder by `id`\n"},
      {"no cursor column: cleaned query only", SourceKind::PostgreSql, " \n select 1 ;\t; \n", std::nullopt, "41",
       "select 1 ;"},
      {"no cursor column ignores a NUL cursor", SourceKind::MySql, "select 1", std::nullopt,
       std::string("a\0b", 3), "select 1"},
      {"inner semicolon kept", SourceKind::PostgreSql, "select 1; ;", std::nullopt, std::nullopt, "select 1;"},
      {"inner semicolon kept when wrapped", SourceKind::MySql, "select 1; ;", "id", std::nullopt,
       "select * from (\nselect 1;\n) as morvek_source\norder by `id`\n"},
      {"unicode white space trimmed", SourceKind::PostgreSql, "\u3000select 1\u00a0;\u2028", std::nullopt,
       std::nullopt, "select 1"},
      {"trailing line comment stays on its line", SourceKind::PostgreSql, "select 1 -- all", "id", std::nullopt,
       "select * from (\nselect 1 -- all\n) as morvek_source\norder by \"id\"\n"},
      {"only white space and semicolons", SourceKind::PostgreSql, " ;; \n;", std::nullopt, std::nullopt,
       "this corpus needs a `query`", true},
      {"semicolons between white space", SourceKind::MySql, "\u2003; ;\n", "id", std::nullopt,
       "this corpus needs a `query`", true},
      {"empty query refused before the column", SourceKind::MySql, "", "9bad", std::nullopt,
       "this corpus needs a `query`", true},
      {"underscore name", SourceKind::PostgreSql, "q", "_id", std::nullopt,
       "select * from (\nq\n) as morvek_source\norder by \"_id\"\n"},
      {"upper-case name keeps its case", SourceKind::PostgreSql, "q", "ID", std::nullopt,
       "select * from (\nq\n) as morvek_source\norder by \"ID\"\n"},
      {"63-letter name", SourceKind::MySql, "q", name63, std::nullopt,
       "select * from (\nq\n) as morvek_source\norder by `" + name63 + "`\n"},
      {"64-letter name", SourceKind::MySql, "q", name64, std::nullopt,
       "`cursor_column` is \"" + name64 + "\", and is the name of one column in the query", true},
      {"leading digit", SourceKind::PostgreSql, "q", "9id", "1",
       "`cursor_column` is \"9id\", and is the name of one column in the query", true},
      {"space", SourceKind::PostgreSql, "q", "my col", std::nullopt,
       "`cursor_column` is \"my col\", and is the name of one column in the query", true},
      {"hyphen", SourceKind::MySql, "q", "e-mail", std::nullopt,
       "`cursor_column` is \"e-mail\", and is the name of one column in the query", true},
      {"empty name", SourceKind::MySql, "q", "", std::nullopt,
       "`cursor_column` is \"\", and is the name of one column in the query", true},
      {"quote, backslash and controls in the name", SourceKind::PostgreSql, "q",
       std::string("a\"b\\c\td\re\nf\0g\x01h\x7f", 16), std::nullopt,
       "`cursor_column` is \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{7f}\", and is the name of one column in the query",
       true},
      {"non-ASCII letters unchanged, invisible ones escaped", SourceKind::PostgreSql, "q",
       "\u00e9\u202e\u00a0\U0001F600\u200b", std::nullopt,
       "`cursor_column` is \"\u00e9\\u{202e}\\u{a0}\U0001F600\\u{200b}\", and is the name of one column in the query",
       true},
      {"ill-formed bytes in the name", SourceKind::PostgreSql, "q", "a\xff" "b", std::nullopt,
       "`cursor_column` is \"a\\u{fffd}b\", and is the name of one column in the query", true},
      {"NUL in the cursor", SourceKind::PostgreSql, "q", "id", std::string("4\0" "1", 3),
       "the cursor value holds a NUL and cannot be written into a query", true},
      {"bad name refused before the NUL cursor", SourceKind::MySql, "q", "a b", std::string("\0", 1),
       "`cursor_column` is \"a b\", and is the name of one column in the query", true},
      {"pg empty cursor", SourceKind::PostgreSql, "q", "id", "",
       "select * from (\nq\n) as morvek_source\nwhere \"id\" >= ''\norder by \"id\"\n"},
      {"mysql empty cursor", SourceKind::MySql, "q", "id", "",
       "select * from (\nq\n) as morvek_source\nwhere `id` >= ''\norder by `id`\n"},
      {"pg apostrophe doubled", SourceKind::PostgreSql, "q", "id", "O'Brien",
       "select * from (\nq\n) as morvek_source\nwhere \"id\" >= 'O''Brien'\norder by \"id\"\n"},
      {"mysql apostrophe doubled", SourceKind::MySql, "q", "id", "O'Brien",
       "select * from (\nq\n) as morvek_source\nwhere `id` >= 'O''Brien'\norder by `id`\n"},
      // A backslash must mean itself whatever standard_conforming_strings says.
      {"pg backslash: escape-string literal", SourceKind::PostgreSql, "q", "id", "a\\'b",
       "select * from (\nq\n) as morvek_source\nwhere \"id\" >= E'a\\\\''b'\norder by \"id\"\n"},
      // And whatever sql_mode says: the bytes go in hexadecimal, lowercase.
      {"mysql backslash: hex literal", SourceKind::MySql, "q", "id", "a\\'\u00e9Z",
       "select * from (\nq\n) as morvek_source\nwhere `id` >= _utf8mb4 X'615c27c3a95a'\norder by `id`\n"},
      {"mysql hex literal of high bytes", SourceKind::MySql, "q", "id", "\\\xff\xfe",
       "select * from (\nq\n) as morvek_source\nwhere `id` >= _utf8mb4 X'5cfffe'\norder by `id`\n"},
  };
  for (const Case& c : cases) {
    const auto got = rows::compose_query(c.kind, c.query, c.column, c.cursor);
    if (c.fails) {
      // ASSERT ends the whole test, so later rows do not run; it guards the error() call below.
      // The streamed *got is evaluated only on failure, when a value exists.
      ASSERT_FALSE(got.has_value()) << c.name << ": composed " << *got;
      EXPECT_EQ(got.error(), c.expected) << c.name;
    } else {
      // Here the streamed error() is read only if there is no value.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
}

}  // namespace
