// Base64 both ways: the RFC's vectors, one spelling per byte string where the
// spare bits must be zero, and which fault a broken text reports first.

#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using base::Base64Fault;
using base::SpareBits;

// Each row is checked in both directions. For "f", 0x66 is 01100110: the first six bits give 25,
// 'Z', and the last two, filled up with four zeros, give 32, 'g', so the text is "Zg==".
TEST(Base64, EncodesTheRfcVectorsAndDecodesThemBack) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg=="},
      {"two bytes", "fo", "Zm8="},
      {"three bytes", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg=="},
      {"five bytes", "fooba", "Zm9vYmE="},
      {"six bytes", "foobar", "Zm9vYmFy"},
      {"high bytes and the last two letters", "\xfb\xff\xbf", "+/+/"},
      {"NUL bytes", std::string(4, '\0'), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.bytes), c.text) << c.name;
    EXPECT_EQ(base::base64_decode(c.text), c.bytes) << c.name;
  }
}

// Every pair of bytes is tried, and with it every single byte, so both padded endings are covered.
// ASSERT stops at the first mismatch, where EXPECT could print over a hundred thousand.
TEST(Base64, EveryTwoByteStringRoundTrips) {
  for (unsigned v = 0; v < 0x10000; ++v) {
    const std::string bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    const std::string one(1, static_cast<char>(v & 0xFF));
    ASSERT_EQ(base::base64_decode(base::base64_encode(bytes)), bytes) << v;
    ASSERT_EQ(base::base64_decode(base::base64_encode(one)), one) << v;
  }
}

// Length is judged before anything else, then groups from left to right. In a group before the
// last, closing padding outranks a bad character, while misplaced padding in the last group counts
// as a bad character.
TEST(Base64, RefusesBrokenTextWithTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    SpareBits spare;
    std::variant<std::string, Base64Fault> expected;
  };
  // In "YR==" the digits are 011000 and 010001: eight bits make 'a' and the four left over are
  // 0001, so the text is refused or read as "a" depending on the mode. "YWI=" leaves 00 and
  // passes.
  const Case cases[] = {
      {"length not a multiple of four", "YWJ", SpareBits::MustBeZero, Base64Fault::Length},
      {"length before a bad character", "YW*", SpareBits::MustBeZero, Base64Fault::Length},
      {"padding closes a group before the last", "YQ==YWJj", SpareBits::Ignored, Base64Fault::Padding},
      {"padding before a bad character in its group", "Y*==YWJj", SpareBits::Ignored, Base64Fault::Padding},
      {"bad character before later padding", "Y*JjYQ==", SpareBits::Ignored, Base64Fault::Character},
      {"padding inside a group", "Y=Jj", SpareBits::MustBeZero, Base64Fault::Character},
      {"padding then data", "YW=j", SpareBits::MustBeZero, Base64Fault::Character},
      {"three padding characters", "Y===", SpareBits::MustBeZero, Base64Fault::Character},
      {"four padding characters", "====", SpareBits::Ignored, Base64Fault::Character},
      {"character outside the alphabet", "YW*j", SpareBits::MustBeZero, Base64Fault::Character},
      {"URL-safe alphabet", "-_-_", SpareBits::Ignored, Base64Fault::Character},
      {"white space", "YW Jj", SpareBits::Ignored, Base64Fault::Length},
      {"line feed in a group", "YW\nj", SpareBits::Ignored, Base64Fault::Character},
      {"spare bits set after two pads", "YR==", SpareBits::MustBeZero, Base64Fault::SpareBits},
      {"spare bits set after one pad", "YWJ=", SpareBits::MustBeZero, Base64Fault::SpareBits},
      {"spare bits ignored after two pads", "YR==", SpareBits::Ignored, std::string("a")},
      {"spare bits ignored after one pad", "YWJ=", SpareBits::Ignored, std::string("ab")},
      {"spare bits clear", "YWI=", SpareBits::MustBeZero, std::string("ab")},
  };
  for (const auto& c : cases) {
    const auto got = base::base64_decode(c.text, c.spare);
    // The alternative held by the variant picks the check: a string means the text must decode to
    // it, a fault means it must be refused with that one.
    if (const auto* bytes = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *bytes) << c.name;
    } else {
      // The message is built only when the assertion fails, which is when there is a decoded value
      // to print.
      ASSERT_FALSE(got) << c.name << ": decoded " << *got;
      EXPECT_EQ(got.error(), std::get<Base64Fault>(c.expected)) << c.name;
    }
  }
}

}  // namespace
