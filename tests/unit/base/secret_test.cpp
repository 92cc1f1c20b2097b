/*
 * Checks that a secret does not survive in text made ready for showing, in whatever letter case it
 * stands and even where escaping would spell it afresh. The first test feeds plain strings to
 * base::mask_secret; the second builds texts from fixed words and other parts, where only an
 * occurrence that touches a part not fixed is masked. Both run a table of rows, and both use a
 * secret made of all the characters a mask could consist of, to reach the case where no mask is
 * possible.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.hpp"

namespace {

// Whether `secret` occurs in `text`, its ASCII letters in either case.
bool shows(const std::string& text, const std::string& secret) {
  // The fold is written out here, so the check leans neither on the locale nor on the library's
  // own fold.
  const auto fold = [](std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  // An empty secret is found in every text, so callers must leave that case out.
  return fold(text).find(fold(secret)) != std::string::npos;
}

// Every character a mask could be made of.
std::string every_mask_character() {
  std::string out;
  // The printable ASCII characters without the space, 0x21 to 0x7E; stopping at '~' also keeps the
  // char from overflowing.
  for (char c = '!'; c <= '~'; ++c) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) out += c;
  }
  return out;
}

TEST(MaskSecret, HidesEveryFormAndKeepsTheLinePrintable) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::string expected;
  };
  const std::string every_mask = every_mask_character();
  const Case cases[] = {
      {"no secret", "role \"x\"\n", "", "role \"x\"\\n"},
      {"not there", "FATAL: bye", "s3cret", "FATAL: bye"},
      {"once", "user \"s3cret\"", "s3cret", "user \"***\""},
      {"in other letter case", "database \"S3CrET\"", "s3cret", "database \"***\""},
      {"two that touch stay two", "s3crets3cret and s3cret", "s3cret", "****** and ***"},
      // Left to right one at a time, "ababa" would leave "ba" of the second.
      {"occurrences that overlap are one", "ababa", "aba", "***"},
      {"overlapping in other letter case", "xABaBAy", "aba", "x***y"},
      {"a chain of overlaps", "aaaaa", "aa", "***"},
      {"a line feed inside, masked before escaping", "role \"pa\nss\" x", "pa\nss", "role \"***\" x"},
      // Escaped, one backslash left over becomes two, which are the password.
      {"spelled anew by a doubled backslash", "role \"x\\y\"", "\\\\", "role \"x***y\""},
      {"spelled anew by a written-out line feed", "a\nb", "\\n", "a***b"},
      {"spelled anew by the mark of a byte that is no text", "ERROR: \xff", "fffd", "ERROR: \\u{***}"},
      {"an asterisk in the secret: another mask", "log in as a*b now", "a*b", "log in as ### now"},
      {"asterisks only", "x ** y *** z", "**", "x ### y ### z"},
      {"a mask never ends up next to what makes the secret", "*aa", "*a", "###a"},
      {"a secret that is no text, matched inside a character", "caf\xc3\xa9", "\xa9", "caf\\u{fffd}***"},
      // The escaping doubles the backslash after the character: the mask
      // takes the whole character, not just its second byte.
      {"a secret that is no text, matched by the escaping inside a character", "\xc3\xa9\\", "\xa9\\\\", "***"},
      {"nothing can stand in for the secret", "see " + every_mask, every_mask, ""},
  };
  for (const Case& c : cases) {
    const std::string got = base::mask_secret(c.text, c.secret);
    EXPECT_EQ(got, c.expected) << c.name;
    // The search for an empty secret would succeed in any output, so the check is made only for a
    // real one.
    if (!c.secret.empty()) {
      EXPECT_FALSE(shows(got, c.secret)) << c.name;
    }
    // This must hold even where the text, or a secret that starts inside a character, is not valid
    // UTF-8.
    EXPECT_TRUE(base::is_valid_utf8(got)) << c.name;
    EXPECT_EQ(got.find('\n'), std::string::npos) << c.name;
  }
}

// What counts is where an occurrence lies. "password" wholly in fixed words stays, but "hunter2"
// spread over "xhunte" and "r2 port 1" is masked whole, including the "r2" from the fixed part.
TEST(ShownText, MasksWhatMayCarryTheSecretAndLeavesFixedWordsAlone) {
  using base::ShownText;
  // With this secret no mask can be chosen, and then the parts that are not fixed are dropped
  // altogether: the path vanishes although it does not hold the secret, leaving two spaces between
  // the braces.
  const std::string every_mask = every_mask_character();
  struct Case {
    const char* name;
    ShownText text;
    std::string secret;
    std::string expected;
  };
  const auto fixed = [](std::string_view words) { return ShownText::fixed(words); };
  const Case cases[] = {
      {"the system's words with a one-letter password", fixed("Permission denied"), "p", "Permission denied"},
      {"in the other letter case", fixed("Connection refused"), "E", "Connection refused"},
      {"a common word that the system's words hold", fixed("Connection refused"), "refused", "Connection refused"},
      {"a host that holds the letter, beside fixed words",
       ShownText("db.example") + fixed(" port 3306: Connection refused"), "e", "db.***xampl*** port 3306: Connection refused"},
      {"a server's text is masked, the words around it are not",
       fixed("MySqlError { ") + ShownText("Access denied for 'secret'") + fixed(" }"), "secret",
       "MySqlError { Access denied for '***' }"},
      {"an occurrence that reaches from a host into fixed words", ShownText("xhunte") + fixed("r2 port 1"), "hunter2",
       "x*** port 1"},
      {"one that reaches from fixed words into a path", fixed("socket /ru") + ShownText("n/s"), "run",
       "socket /***/s"},
      {"fixed words alone, wholly the secret", fixed("password"), "password", "password"},
      {"text of no declared sort may carry it", ShownText("Permission denied"), "p", "***ermission denied"},
      {"a line feed in fixed words is still escaped", fixed("a\nb"), "p", "a\\nb"},
      {"fixed words the escaping spells the secret in stay", fixed("a\\b"), "\\\\", "a\\\\b"},
      // The escaping of the path spells "\\": the path's bytes are among it.
      {"spelled anew by the escaping of a path", fixed("x") + ShownText("\\"), "\\\\", "x***"},
      {"an empty secret hides nothing", ShownText("p") + fixed(" p"), "", "p p"},
      {"nothing can stand in for the secret: the fixed words alone",
       fixed("IoError { ") + ShownText("/etc/ca.pem") + fixed(" }"), every_mask, "IoError {  }"},
  };
  for (const Case& c : cases) {
    // There is no search for the secret in the result here, because fixed words may rightly hold
    // it, as "Permission denied" does for "p".
    EXPECT_EQ(c.text.masked(c.secret), c.expected) << c.name;
  }
  // Text of no declared sort reads as mask_secret shows it.
  EXPECT_EQ(ShownText("user 'PENCIL'").masked("pencil"), base::mask_secret("user 'PENCIL'", "pencil"));
}

}  // namespace
