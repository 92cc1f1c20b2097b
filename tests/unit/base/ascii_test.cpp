// Locale-free character classes: the URL scheme syntax both connection-text
// readers refuse by, and the fold names are compared under.

#include <gtest/gtest.h>

#include <string_view>

#include "base/ascii.hpp"

namespace {

// A name passes when it starts with an ASCII letter and goes on with letters, digits, plus, minus
// or dot; each refused row breaks one of these rules.
TEST(UrlScheme, FollowsTheUriSyntax) {
  struct Case {
    const char* name;
    std::string_view text;
    bool scheme;
  };
  // The NUL row gives its length of 4, because a view built from the bare literal would stop at
  // "ab", which is a good scheme.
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

// The bytes on either side of the capitals catch a range that is off by one: adding 32 would turn
// '@' into a backquote and '[' into '{'.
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

}  // namespace
