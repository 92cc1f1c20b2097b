/*
 * Exercises the UTF-8 helpers on well-formed and broken text: the white space test, trimming,
 * validation, repair and decoding of a single character. The tables state the expected result for
 * each input, and related helpers are run on the same row so that they must agree with each other.
 * Ill-formed bytes are never white space, and each maximal broken piece is repaired to one U+FFFD.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Unicode, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes the failure message show the code point as a hexadecimal number.
  for (const char32_t c : white) EXPECT_TRUE(base::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Neighbours, and characters that look blank but are not White_Space.
  const char32_t other[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84,   0x86,   0x9F,
                            0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2030,
                            0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
  for (const char32_t c : other) EXPECT_FALSE(base::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// One input with the result of trimming both ends and of trimming the end alone; an empty
// `trimmed` also says that the input is blank.
struct TrimCase {
  const char* name;
  std::string input;
  std::string trimmed;
  std::string trimmed_end;
};

TEST(Unicode, Trim) {
  // Trimming from the end must not take stray bytes for part of a character. U+3000 is E3 80 80,
  // so with one more 80 behind it the text ends in a stray byte and trim_end keeps it all, while
  // trim still removes the whole character in front.
  const TrimCase cases[] = {
      {"empty", "", "", ""},
      {"ASCII white space", " \t\r\n\v\fa b\t \n", "a b", " \t\r\n\v\fa b"},
      {"two- and three-byte white space", "\u00a0\u0085\u3000x\u2028\u202f\u205f", "x", "\u00a0\u0085\u3000x"},
      {"only white space", " \u2003\u1680 ", "", ""},
      {"inner white space kept", "a\u00a0\u3000b", "a\u00a0\u3000b", "a\u00a0\u3000b"},
      {"zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"lone bytes of white space are not white space", "\x85x\xa0", "\x85x\xa0", "\x85x\xa0"},
      {"truncated sequences are not white space", "\xe3\x80x\xe3\x80", "\xe3\x80x\xe3\x80", "\xe3\x80x\xe3\x80"},
      {"white space after an ill-formed lead byte", "\xe0\xc2\xa0", "\xe0", "\xe0"},
      {"white space before a stray continuation byte", "\u3000\x80", "\x80", "\u3000\x80"},
      {"four-byte character at the end", "\U0001F600 ", "\U0001F600", "\U0001F600"},
      {"surrogate bytes are not white space", "\xed\xa0\x80 ", "\xed\xa0\x80", "\xed\xa0\x80"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(base::trim(c.input), c.trimmed) << c.name;
    EXPECT_EQ(base::trim_end(c.input), c.trimmed_end) << c.name;
    EXPECT_EQ(base::is_blank(c.input), c.trimmed.empty()) << c.name;
  }
}

struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string lossy;
};

TEST(Unicode, ValidationAndLossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // C0 can start no sequence, so C0 AF gives two replacements. E2 82 is the start of a good
  // sequence cut short and gives one. E0 80 AF gives three, because 80 may not follow E0. The
  // literal "a\x80" "b" is split since the b would otherwise be read as a hex digit.
  const Utf8Case cases[] = {
      {"ASCII", "abc", true, "abc"},
      {"NUL is a character", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"every length", "\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF", true,
       "\u007f\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF"},
      {"around the surrogates", "\ud7ff\ue000", true, "\ud7ff\ue000"},
      {"lone continuation", "a\x80" "b", false, "a" + r + "b"},
      {"C0 and C1 overlongs", "\xc0\xaf\xc1\xbf", false, r + r + r + r},
      {"three-byte overlong", "\xe0\x80\xaf", false, r + r + r},
      {"four-byte overlong", "\xf0\x8f\xbf\xbf", false, r + r + r + r},
      {"surrogate", "\xed\xa0\x80", false, r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, r + r + r + r},
      {"F5 and FF", "\xf5\xff", false, r + r},
      {"truncated at the end", "a\xe2\x82", false, "a" + r},
      {"truncated four-byte at the end", "\xf0\x9f\x98", false, r},
      {"truncated before ASCII", "\xe2\x82z", false, r + "z"},
      // The example of the Unicode Standard, "U+FFFD substitution of maximal subparts".
      {"maximal subparts", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", false,
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.input), c.valid) << c.name;
    // The text already there shows that the helper appends and leaves earlier contents alone.
    std::string out = "<";
    base::append_utf8_lossy(out, c.input);
    EXPECT_EQ(out, "<" + c.lossy) << c.name;
    EXPECT_TRUE(base::is_valid_utf8(out)) << c.name;
    // Valid text is handed back itself, a repair lands in the scratch text,
    // whatever an earlier repair left there.
    std::string scratch = "left over";
    const std::string_view repaired = base::repaired_utf8(c.input, scratch);
    EXPECT_EQ(repaired, c.lossy) << c.name;
    // Equal pointers mean that nothing was copied. The view then depends on the input, and after a
    // repair on the scratch text, so that one must outlive it.
    EXPECT_EQ(repaired.data() == c.input.data(), c.valid) << c.name;
    // Runs of ASCII are passed sixteen bytes at a time, and long texts take
    // another path: the same bytes with ASCII before and after them,
    // wherever they fall in such a block, in short and in long texts.
    for (std::size_t before = 0; before <= 20; ++before) {
      // Starting offsets 0 to 20 put the input at every position of a sixteen-byte block and
      // across its end.
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{33},
                                      std::size_t{40}, std::size_t{63}, std::size_t{100}}) {
        // ASCII can neither complete a cut sequence nor break a whole one, so the framed text is
        // valid exactly when the input is.
        const std::string framed = std::string(before, 'x') + c.input + std::string(after, 'y');
        EXPECT_EQ(base::is_valid_utf8(framed), c.valid) << c.name << " after " << before << ", before " << after;
      }
    }
  }
}

// The one decoder every other helper reads characters with, at the start of
// a text and inside it.
TEST(Unicode, CodePointAtAndWhiteSpaceAt) {
  // `at` is a byte offset, and `white_space` is the length in bytes of the white space found
  // there, zero when there is none.
  struct Case {
    const char* name;
    std::string text;
    std::size_t at;
    std::optional<base::CodePoint> expected;
    std::size_t white_space;
  };
  // In the continuation byte row, offset 1 falls inside a two-byte character: the decoder does not
  // step back to its start but gives nothing.
  const Case cases[] = {
      {"ASCII", "ab", 1, base::CodePoint{'b', 1}, 0},
      {"space", "a b", 1, base::CodePoint{' ', 1}, 1},
      {"two bytes", "\u00e9", 0, base::CodePoint{0xE9, 2}, 0},
      {"no-break space", "x\u00a0", 1, base::CodePoint{0xA0, 2}, 2},
      {"three bytes", "\u20ac", 0, base::CodePoint{0x20AC, 3}, 0},
      {"ideographic space", "\u3000", 0, base::CodePoint{0x3000, 3}, 3},
      {"four bytes, the last code point", "\U0010FFFF", 0, base::CodePoint{0x10FFFF, 4}, 0},
      {"continuation byte", "\u00e9", 1, std::nullopt, 0},
      {"overlong space", "\xc0\xa0", 0, std::nullopt, 0},
      {"surrogate", "\xed\xa0\x80", 0, std::nullopt, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, std::nullopt, 0},
      {"cut at the end", "a\xe3\x80", 1, std::nullopt, 0},
      {"cut before ASCII", "\xe3\x80 ", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto got = base::code_point_at(c.text, c.at);
    // Stopping here on a mismatch keeps the lines below from reading an expected value that is
    // absent.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->value, c.expected->value) << c.name;
      EXPECT_EQ(got->size, c.expected->size) << c.name;
    }
    EXPECT_EQ(base::white_space_at(c.text, c.at), c.white_space) << c.name;
  }
}

}  // namespace
