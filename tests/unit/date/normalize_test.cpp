/*
 * Runs date::normalize_date over tables of input texts and compares each result with a UTC text
 * such as 2003-07-01T08:52:37Z, or with no date at all. Numeric dates, mail-style dates and the
 * far ends of the year range have a table each, and all three go through the same check helper.
 * The rows share no state and may stand in any order. Together they fix which fields may run over
 * and carry, which are refused, and how a zone moves the time to UTC.
 */
#include "date/normalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct Case {
  // Printed with each failure, since the rows of a table share the same assertion lines and the
  // line alone does not tell which row failed.
  const char* name;
  std::string_view input;
  std::optional<std::string_view> expected;  // nullopt: no date
};

// Checks one row. A fatal ASSERT_TRUE returns from this function alone, so the loop in the calling
// test still goes on to the rows that follow.
void check(const Case& c) {
  const auto got = date::normalize_date(c.input);
  if (c.expected) {
    // Has to be fatal, because the next line dereferences got and an empty optional has no text to
    // compare.
    ASSERT_TRUE(got.has_value()) << c.name << ": no date for \"" << c.input << "\"";
    EXPECT_EQ(got->view(), *c.expected) << c.name;
  } else {
    // The message may dereference got because the streamed part is evaluated only once the
    // expectation has failed, and then got holds a value.
    EXPECT_FALSE(got.has_value()) << c.name << ": got " << got->view();
  }
}

constexpr auto none = std::nullopt;

// The year takes four places and a sign uses up one of them, so -001 and +999 are years. Month and
// day are held to 1 to 12 and 1 to 31, without regard to the length of the month. White space
// around the text is dropped, but between date and time only a single separator is accepted.
TEST(NormalizeDate, NumericForm) {
  // An offset is subtracted from the written time: 10:52:37 at +05:30 gives 05:22:37Z. In the row
  // with the largest fields, 99:99:99 and the 99 hours 99 minutes of the west offset add up to
  // 201:19:39, or 8 days and 09:19:39, which takes 9999-12-31 to 10000-01-08. A date with no time
  // skips this arithmetic, so 2023-02-31 stays as read, while with T00:00 it becomes 3 March, as
  // that February has 28 days.
  const Case cases[] = {
      {"date alone", "2023-01-01", "2023-01-01T00:00:00Z"},
      {"date alone is written as read", "2023-02-31", "2023-02-31T00:00:00Z"},
      {"with a time the day carries", "2023-02-31T00:00", "2023-03-03T00:00:00Z"},
      {"no zone is UTC", "2003-07-01T10:52:37", "2003-07-01T10:52:37Z"},
      {"no seconds", "2003-07-01T10:52", "2003-07-01T10:52:00Z"},
      {"space, fraction, offset", "2003-07-01 10:52:37.123456 +05:30", "2003-07-01T05:22:37Z"},
      {"lower-case t, fraction dropped", "2003-07-01t10:52:37.9Z", "2003-07-01T10:52:37Z"},
      {"only digits after the sign count", "2003-07-01T10:52:37+0530junk", "2003-07-01T05:22:37Z"},
      {"zone name", "2003-07-01T10:52:37 PST", "2003-07-01T18:52:37Z"},
      {"hour 24", "2003-07-01T24:00:00Z", "2003-07-02T00:00:00Z"},
      {"leap second carries", "2023-12-31T23:59:60Z", "2024-01-01T00:00:00Z"},
      {"west offset", "2024-02-29T12:00:00-0130", "2024-02-29T13:30:00Z"},
      {"1900 is not leap", "1900-02-29T00:00:00Z", "1900-03-01T00:00:00Z"},
      {"2000 is leap", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2100 is not leap", "2100-02-29T00:00:00Z", "2100-03-01T00:00:00Z"},
      {"leap year before the era", "-004-02-29T00:00Z", "-004-02-29T00:00:00Z"},
      {"century before the era is not leap", "-100-02-29T00:00Z", "-100-03-01T00:00:00Z"},
      {"day 31 of a 30-day month carries", "2023-04-31T00:00Z", "2023-05-01T00:00:00Z"},
      {"last second of a UTC day", "2023-04-30 23:59:59+00", "2023-04-30T23:59:59Z"},
      {"as PostgreSQL writes UTC", "2024-03-01 12:34:56+00", "2024-03-01T12:34:56Z"},
      {"as MySQL writes it", "2024-03-01 12:34:56", "2024-03-01T12:34:56Z"},
      {"plus-signed year", "+999-01-01", "0999-01-01T00:00:00Z"},
      {"minus-signed year", "-001-01-01", "-001-01-01T00:00:00Z"},
      {"month 13", "2023-13-01", none},
      {"month 0", "2023-00-10", none},
      {"one-digit month", "2023-1-01", none},
      {"no separators", "20230101", none},
      {"comma after the date", "2003-07-01, 10:00", none},
      {"two spaces before the time", "2003-07-01  10:00", none},
      {"surrounding white space", " \t\r\n2023-01-01\n\t ", "2023-01-01T00:00:00Z"},
      {"Unicode white space around", "\u3000\u00a02023-01-01\u2028", "2023-01-01T00:00:00Z"},
      {"day 32", "2023-01-32", none},
      {"day 0", "2023-01-00", none},
      {"plus-signed month and day", "2023-+1-+1", "2023-01-01T00:00:00Z"},
      {"minus-signed month", "2023--1-01", none},
      {"signed hour in the time", "2003-07-01T-1:30", "2003-06-30T23:30:00Z"},
      {"seconds cut short", "2003-07-01T10:52:3", none},
      {"bad separator", "2003-07-01X10:52", none},
      {"short time", "2003-07-01T10:5", none},
      {"non-ASCII minute", "2003-07-01T10:\xc3\xa9", none},
      {"non-ASCII second", "2003-07-01T10:52:\xc3\xa9", none},
      {"non-ASCII day", "2003-07-\xc3\xa9T10:52", none},
      {"six-digit offset, last two ignored", "2003-07-01T10:52:37+023059", "2003-07-01T08:22:37Z"},
      {"odd digit count in offset", "2003-07-01T10:52:37+020", none},
      {"eight digits in offset", "2003-07-01T10:52:37+02000000", none},
      {"offset with no digits", "2003-07-01T10:52:37+", none},
      {"lower-case zone name", "2003-07-01T10:52:37 gmt", none},
      {"fraction without digits", "2003-07-01T10:52:37.Z", "2003-07-01T10:52:37Z"},
      {"fraction after minutes", "2003-07-01T10:52.5Z", "2003-07-01T10:52:00Z"},
      {"year zero is leap", "0000-02-29T00:00", "0000-02-29T00:00:00Z"},
      {"back into year zero", "0000-03-01T-1:00", "0000-02-29T23:00:00Z"},
      {"before the era", "-001-12-31T23:59:59Z", "-001-12-31T23:59:59Z"},
      {"before 1970, floor division", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"the epoch", "1970-01-01T00:00:00+0000", "1970-01-01T00:00:00Z"},
      {"largest fields carry to year 10000", "9999-12-31T99:99:99-9999", "10000-01-08T09:19:39Z"},
      {"smallest fields", "-999-01-01T-9:-9:-9+9999", "-1000-12-27T10:11:51Z"},
  };
  for (const auto& c : cases) check(c);
}

// The text is taken word by word, which matters for offsets: one glued to the time is dropped
// without an error, so 10:52:37+0200 stays 10:52:37Z, whereas the numeric form applies it. Words
// after the zone are ignored, but a zone word that is not understood refuses the whole text.
TEST(NormalizeDate, MailForm) {
  // The length of the year word chooses its meaning. Two bytes make a short year: below 70 it
  // counts from 2000, otherwise from 1900, so 69 is 2069 and 70 is 1970. A sign is one of the
  // bytes, so -5 is short and gives 2000 - 5 = 1995, while -44 has three bytes and stands as
  // written. The month is told by its first three letters, in either case, which is why julio
  // passes as July.
  const Case cases[] = {
      {"full", "Tue, 1 Jul 2003 10:52:37 +0200", "2003-07-01T08:52:37Z"},
      {"date only", "1 Jul 2003", "2003-07-01T00:00:00Z"},
      {"two-digit year and zone name", "Tue, 01 Jul 03 10:52 PST", "2003-07-01T18:52:00Z"},
      {"leap day carries", "Thu, 29 Feb 2024 23:30:00 -0100", "2024-03-01T00:30:00Z"},
      {"east offset back before 1970", "1 Jul 1969 12:00:00 +1400", "1969-06-30T22:00:00Z"},
      {"long month name", "1 January 2023", "2023-01-01T00:00:00Z"},
      {"day past month end", "31 Feb 2023", "2023-03-03T00:00:00Z"},
      {"hour 25", "1 Jul 2003 25:00", "2003-07-02T01:00:00Z"},
      {"year 99", "1 Jul 99", "1999-07-01T00:00:00Z"},
      {"year 69", "1 Jul 69", "2069-07-01T00:00:00Z"},
      {"year 70", "1 Jul 70", "1970-07-01T00:00:00Z"},
      {"year +5 (two bytes)", "1 Jul +5", "2005-07-01T00:00:00Z"},
      {"year -5 (two bytes)", "1 Jul -5", "1995-07-01T00:00:00Z"},
      {"one-digit year", "1 Jul 5", "0005-07-01T00:00:00Z"},
      {"four-digit small year", "1 Jul 0003", "0003-07-01T00:00:00Z"},
      {"negative year", "1 Jul -44", "-044-07-01T00:00:00Z"},
      {"five-digit year", "1 Jul 12345", "12345-07-01T00:00:00Z"},
      {"extra words ignored", "1 Jul 2003 10:52:37 +0200 (CEST)", "2003-07-01T08:52:37Z"},
      {"offset inside the time word", "1 Jul 2003 10:52:37+0200", "2003-07-01T10:52:37Z"},
      {"fraction inside the time word", "1 Jul 2003 10:52:37.5", "2003-07-01T10:52:37Z"},
      {"lower-case z", "1 Jul 2003 10:52:37 z", "2003-07-01T10:52:37Z"},
      {"day 0", "0 Jan 2023", none},
      {"day 32", "32 Jan 2023", none},
      {"short month", "1 Ju 2023", none},
      {"unknown month", "1 Jux 2023", none},
      {"upper-case month", "1 JULY 2003", "2003-07-01T00:00:00Z"},
      {"month with a suffix", "1 julio 2003", "2003-07-01T00:00:00Z"},
      {"one-digit hour", "1 Jul 2003 9:52", none},
      {"one-digit offset", "1 Jul 2003 10:52:37 +2", none},
      {"lower-case zone name", "1 Jul 2003 10:52:37 est", none},
      {"zone name with offset", "Tue, 1 Jul 2003 10:52:37 GMT+2", none},
      {"no space after the comma", "Tue,1 Jul 2003", none},
      {"comma after the date", "1 Jul 2003, 10:52", none},
      {"signed hour", "1 Jul 2003 -1:30", "2003-06-30T23:30:00Z"},
      {"missing year", "1 Jul", none},
      {"empty", "", none},
      {"blank", " \t\n\u3000 ", none},
      {"words split at Unicode white space", "1\u00a0Jul\u3000\u30002003\u200a10:52", "2003-07-01T10:52:00Z"},
      {"words split at runs of tabs", "1\t\tJul \t 2003", "2003-07-01T00:00:00Z"},
      {"plus-signed day", "+1 Jul 2003", "2003-07-01T00:00:00Z"},
      {"minus-signed day", "-1 Jul 2003", none},
      {"day beyond 32 bits", "4294967297 Jul 2003", none},
      {"sign only year", "1 Jul +", none},
      {"doubly signed year", "1 Jul +-5", none},
      {"year with a letter", "1 Jul 20x3", none},
      {"weekday is not checked", "Whatever, 1 Jul 2003", "2003-07-01T00:00:00Z"},
      {"bad time word", "1 Jul 2003 10.52", none},
      {"bad zone word", "1 Jul 2003 10:52 CEST", none},
      {"EDT", "1 Jul 2003 00:00 EDT", "2003-07-01T04:00:00Z"},
      {"CST", "1 Jul 2003 00:00 CST", "2003-07-01T06:00:00Z"},
      {"CDT", "1 Jul 2003 00:00 CDT", "2003-07-01T05:00:00Z"},
      {"MST", "1 Jul 2003 00:00 MST", "2003-07-01T07:00:00Z"},
      {"MDT", "1 Jul 2003 00:00 MDT", "2003-07-01T06:00:00Z"},
      {"PDT", "1 Jul 2003 00:00 PDT", "2003-07-01T07:00:00Z"},
      {"EST", "1 Jul 2003 00:00 EST", "2003-07-01T05:00:00Z"},
      {"UT", "1 Jul 2003 00:00 UT", "2003-07-01T00:00:00Z"},
      {"UTC", "1 Jul 2003 00:00 UTC", "2003-07-01T00:00:00Z"},
      {"offset with a colon", "1 Jul 2003 10:52:37 +02:00", "2003-07-01T08:52:37Z"},
      {"non-ASCII in the second", "1 Jul 2003 10:52:\xc3\xa9", none},
  };
  for (const auto& c : cases) check(c);
}

// The mail form's year is any 64-bit number: far years must give a correct
// date while the total of seconds fits in 64 bits, and nothing beyond, without
// any arithmetic overflowing on the way (the sanitizers watch).
TEST(NormalizeDate, ExtremeYears) {
  // The limit applies to the final total and not to the steps on the way. Midnight on 5 December
  // 292277026596 lies past the last second, yet an hour of -9 brings it back to 15:00 on the 4th.
  // Offsets work alike: 16:30:07 at +0100 is 15:30:07 and fits, while 15:30:07 at -0001 is
  // 15:31:07 and does not.
  const Case cases[] = {
      {"largest year", "1 Jan 9223372036854775807", none},
      {"smallest year", "1 Jan -9223372036854775808", none},
      {"smallest year in January with a time", "1 Jan -9223372036854775808 -9:-9:-9 -9999", none},
      {"largest year in December", "31 Dec 9223372036854775807 99:99:99 -9999", none},
      {"year beyond 64 bits", "1 Jan 9223372036854775808", none},
      {"year below 64 bits", "1 Jan -9223372036854775809", none},
      {"last representable second", "4 Dec 292277026596 15:30:07", "292277026596-12-04T15:30:07Z"},
      {"one past the last", "4 Dec 292277026596 15:30:08", none},
      {"the offset pushes past the last", "4 Dec 292277026596 15:30:07 -0001", none},
      {"the offset brings it back", "4 Dec 292277026596 16:30:07 +0100", "292277026596-12-04T15:30:07Z"},
      {"first representable second", "27 Jan -292277022657 08:29:52", "-292277022657-01-27T08:29:52Z"},
      {"one before the first", "27 Jan -292277022657 08:29:51", none},
      {"a day past the last, hours back into it", "5 Dec 292277026596 -9:00", "292277026596-12-04T15:00:00Z"},
      {"a day before the first, hours on into it", "26 Jan -292277022657 32:29:52", "-292277022657-01-27T08:29:52Z"},
      {"an east offset reaches the first second", "27 Jan -292277022657 08:30:52 +0001",
       "-292277022657-01-27T08:29:52Z"},
      {"an east offset reaches past the first", "27 Jan -292277022657 08:30:51 +0001", none},
      {"a trillion years out", "1 Jan 1000000000000", none},
      {"a trillion years back", "1 Jan -1000000000000", none},
      {"a billion years out", "1 Mar 1000000000", "1000000000-03-01T00:00:00Z"},
      {"a billion years back", "29 Feb -1000000000", "-1000000000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
