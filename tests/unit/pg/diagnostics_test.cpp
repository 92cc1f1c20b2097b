// The cause shown beside an error's kind: the server's report on one line,
// and a text that can neither show the password nor break the line.

#include "pg/diagnostics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using pg::protocol::ErrorFields;

// The initialisers give the severity first and the code second, while the report leads with the
// code. A missing field takes its label and separator along: a message alone has no colon before
// it, and a detail alone no leading semicolon.
TEST(ServerReport, PutsTheFieldsOnOneLineAndLeavesOutWhatIsMissing) {
  struct Case {
    const char* name;
    ErrorFields fields;
    std::string expected;
  };
  const Case cases[] = {
      {"code, severity, message", {"FATAL", "28P01", "password authentication failed for user \"indexer\"", "", ""},
       "28P01 FATAL: password authentication failed for user \"indexer\""},
      {"with detail and hint", {"ERROR", "42703", "column \"nam\" does not exist", "It went.", "Perhaps \"name\"."},
       "42703 ERROR: column \"nam\" does not exist; DETAIL: It went.; HINT: Perhaps \"name\"."},
      {"hint without detail", {"ERROR", "22P02", "invalid input", "", "A number."},
       "22P02 ERROR: invalid input; HINT: A number."},
      {"no code", {"FATAL", "", "bye", "", ""}, "FATAL: bye"},
      {"message alone", {"", "", "bye", "", ""}, "bye"},
      {"detail alone", {"", "", "", "It went.", ""}, "DETAIL: It went."},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::server_report(c.fields).plain(), c.expected) << c.name;
  // The server's fields may echo the password; the labels between them are the program's.
  const ErrorFields echoed{"ERROR", "42703", "role \"e\"", "It went.", "Type."};
  // With "e" as the password, the severity is masked as well, since ERROR came from the server and
  // letter case is ignored; the E in DETAIL stays because masking covers the fields only, not the
  // finished line.
  EXPECT_EQ(pg::server_report(echoed).masked("e"), "42703 ***RROR: rol*** \"***\"; DETAIL: It w***nt.; HINT: Typ***.");
}

TEST(ShownCause, ShowsTheCauseWithoutThePasswordOnOneLine) {
  struct Case {
    const char* name;
    std::string cause;
    std::optional<std::string> password;
    // A cause that is not empty comes with a leading space and parentheses, ready to be put after
    // the error's kind; an empty one adds nothing at all.
    std::string expected;
  };
  // Masking is needed on both sides of the escaping. A password holding a line feed matches only
  // the raw text, whereas one of two backslashes appears only after the single backslash in x\y
  // has been doubled. Overlapping matches merge: "aba" is found in "ababa" at 0 and at 2, and
  // replacing just the first would leave "ba" readable.
  const Case cases[] = {
      {"nothing known", "", "s3cret", ""},
      {"no password", "28P01 FATAL: failed for user \"s3cret\"", std::nullopt, " (28P01 FATAL: failed for user \"s3cret\")"},
      {"a role named like the password", "28P01 FATAL: failed for user \"s3cret\"", "s3cret",
       " (28P01 FATAL: failed for user \"***\")"},
      {"every occurrence", "s3crets3cret and s3cret", "s3cret", " (****** and ***)"},
      {"in other letter case", "database \"S3CRET\" does not exist", "s3cret", " (database \"***\" does not exist)"},
      {"an empty password replaces nothing", "FATAL: bye", "", " (FATAL: bye)"},
      {"line feeds and controls escaped", "ERROR: a\nb\tc\x1b[31m", std::nullopt, " (ERROR: a\\nb\\tc\\u{1b}[31m)"},
      // Replaced before escaping: an escaped form would no longer match it.
      {"a password with a line feed", "role \"pa\nss\" x", "pa\nss", " (role \"***\" x)"},
      {"bytes that are no text", "ERROR: \xff", std::nullopt, " (ERROR: \\u{fffd})"},
      {"occurrences that overlap", "role \"ababa\"", "aba", " (role \"***\")"},
      {"a backslash the escaping doubles into the password", "role \"x\\y\"", "\\\\", " (role \"x***y\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::shown_cause(c.cause, c.password), c.expected) << c.name;
}

}  // namespace
