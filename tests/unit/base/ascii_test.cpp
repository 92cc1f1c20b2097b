// Locale-free character classes: the URL scheme syntax both connection-text
// readers refuse by, the fold names are compared under, hexadecimal digits;
// and the one decimal reader every number in a text goes through.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.hpp"
#include "base/decimal.hpp"

namespace {

// One unfit byte anywhere makes the whole text no scheme. The first character is held to a
// narrower set than the rest: a digit or a plus is refused in front, yet both pass further on, as
// in "a1+b-c.d".
TEST(UrlScheme, FollowsTheUriSyntax) {
  struct Case {
    const char* name;
    // A view carries its own length, which the NUL row needs: made from the bare literal it would
    // end at the NUL and hold "ab", which is a good scheme.
    std::string_view text;
    bool scheme;
  };
  const Case cases[] = {
      {"plain", "postgresql", true},
      {"capitals", "MySQL", true},
      {"digits, plus, minus and dot after the first letter", "a1+b-c.d", true},
      {"one letter", "x", true},
      {"empty", "", false},
      {"starts with a digit", "1abc", false},
      {"starts with a plus", "+abc", false},
      {"holds an underscore", "my_sql", false},
      {"holds a colon, as a password would", "user:secret", false},
      {"holds an at sign", "user@host", false},
      {"holds a space", "my sql", false},
      {"holds a byte past ASCII", "caf\xc3\xa9", false},
      {"holds a NUL", std::string_view("ab\0c", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::is_url_scheme(c.text), c.scheme) << c.name;
}

// The rows sit on the edges of the range. Capitals are 0x41 to 0x5A and folding adds 0x20, so a
// bound off by one would turn '@' into a backquote or '[' into '{'. Bytes past ASCII must come
// back unchanged, or the fold would damage UTF-8 text.
TEST(AsciiLower, FoldsOnlyAsciiCapitals) {
  struct Case {
    const char* name;
    char in;
    char out;
  };
  const Case cases[] = {
      {"first capital", 'A', 'a'},
      {"last capital", 'Z', 'z'},
      {"small letter", 'q', 'q'},
      {"the byte before A", '@', '@'},
      {"the byte after Z", '[', '['},
      {"digit", '7', '7'},
      {"byte past ASCII", '\xc3', '\xc3'},
      {"Latin-1 capital A grave", '\xc0', '\xc0'},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ascii_lower(c.in), c.out) << c.name;
}

TEST(HexDigits, ReadBackWhatIsWritten) {
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // The high four bits pick the first digit and the low four the second: 0xAF reads back as 10 *
    // 16 + 15 = 175.
    EXPECT_EQ(base::hex_value(base::hex_digits[b >> 4]) * 16 + base::hex_value(base::hex_digits[b & 0xF]), b) << b;
  }
  struct Case {
    const char* name;
    char in;
    // -1 stands for "no digit", since 0 is the value of a real one.
    int value;
  };
  const Case cases[] = {
      {"capital", 'F', 15},       {"small letter", 'a', 10}, {"digit", '9', 9},
      {"after f", 'g', -1},       {"after F", 'G', -1},      {"before 0", '/', -1},
      {"after 9", ':', -1},       {"byte past ASCII", '\xe6', -1},
  };
  for (const Case& c : cases) EXPECT_EQ(base::hex_value(c.in), c.value) << c.name;
}

TEST(ParseDecimal, TheWholeTextInRangeOrNothing) {
  struct Case {
    const char* name;
    std::string_view text;
    // Both results are widened to long long so that one row can hold them; nullopt means the text
    // is refused for that type.
    std::optional<long long> u16, i32;  // as std::uint16_t, as int
  };
  const Case cases[] = {
      {"digits", "8080", 8080, 8080},
      {"leading zeros", "007", 7, 7},
      {"largest of each", "65535", 65535, 65535},
      {"one past std::uint16_t", "65536", std::nullopt, 65536},
      {"one past int", "2147483648", std::nullopt, std::nullopt},
      {"minus only for a signed type", "-5", std::nullopt, -5},
      {"plus sign", "+5", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"minus alone", "-", std::nullopt, std::nullopt},
      {"space before", " 5", std::nullopt, std::nullopt},
      {"space after", "5 ", std::nullopt, std::nullopt},
      {"a letter after", "5x", std::nullopt, std::nullopt},
      {"hexadecimal", "0x10", std::nullopt, std::nullopt},
      {"a NUL after", std::string_view("5\0", 2), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto u16 = base::parse_decimal<std::uint16_t>(c.text);
    const auto i32 = base::parse_decimal<int>(c.text);
    // The value is read only when there is one, and widened before the comparison. For "65536"
    // this side is empty while the int below holds 65536.
    EXPECT_EQ(u16 ? std::optional<long long>(*u16) : std::nullopt, c.u16) << c.name;
    EXPECT_EQ(i32 ? std::optional<long long>(*i32) : std::nullopt, c.i32) << c.name;
  }
}

}  // namespace
