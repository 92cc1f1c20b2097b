// The one checked cursor both wire decoders read with: the same bytes in
// either byte order, and a read that comes up short changes nothing.

#include "base/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Big = base::ByteCursor<base::ByteOrder::BigEndian>;
using Little = base::ByteCursor<base::ByteOrder::LittleEndian>;

// The same ten bytes go through both cursors. The big-endian reads take 1 + 3 + 2 + 4 and end
// exactly at the end; the little-endian ones take 2 + 3 + 4 and leave one byte.
TEST(ByteCursor, ReadsIntegersInItsByteOrder) {
  // The length is given because the text holds NULs: without it the string would end after seven
  // bytes.
  const std::string bytes("\x01\x02\x03\x04\xff\xfe\x80\x00\x00\x00", 10);
  Big big(bytes);
  Little little(bytes);
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u24 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  // Each read starts where the one before stopped, and && keeps them in this order.
  ASSERT_TRUE(big.u8(u8) && big.u24(u24) && big.i16(i16) && big.i32(i32));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u24, 0x020304u);
  EXPECT_EQ(i16, -2) << "0xFFFE";
  EXPECT_EQ(i32, INT32_MIN) << "0x80000000";
  EXPECT_TRUE(big.done());
  ASSERT_TRUE(little.u16(u16) && little.u24(u24));
  EXPECT_EQ(u16, 0x0201);
  EXPECT_EQ(u24, 0xff0403u);
  std::uint32_t u32 = 0;
  ASSERT_TRUE(little.u32(u32));
  // The four bytes are fe 80 00 00, lowest first, hence 0x000080fe.
  EXPECT_EQ(u32, 0x80feu);
  EXPECT_EQ(little.rest(), std::string_view("\x00", 1));
}

TEST(ByteCursor, AShortReadChangesNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    // Returns true when the rule is broken: the read succeeded, or it failed but overwrote the 7
    // or "x" put in the output beforehand.
    bool (*read)(Big&);
  };
  const Case cases[] = {
      {"u8 of nothing", "", [](Big& r) { std::uint8_t v = 7; return r.u8(v) || v != 7; }},
      {"u16 of one byte", "\x01", [](Big& r) { std::uint16_t v = 7; return r.u16(v) || v != 7; }},
      {"u24 of two bytes", "\x01\x02", [](Big& r) { std::uint32_t v = 7; return r.u24(v) || v != 7; }},
      {"i32 of three bytes", "\x01\x02\x03", [](Big& r) { std::int32_t v = 7; return r.i32(v) || v != 7; }},
      {"bytes past the end", "abc", [](Big& r) { std::string_view v = "x"; return r.bytes(4, v) || v != "x"; }},
      {"skip past the end", "abc", [](Big& r) { return r.skip(4); }},
      {"a string without its NUL", "abc", [](Big& r) { std::string_view v = "x"; return r.cstring(v) || v != "x"; }},
  };
  for (const auto& c : cases) {
    Big r(c.bytes);
    EXPECT_FALSE(c.read(r)) << c.name << ": read, or the output changed";
    EXPECT_EQ(r.rest(), c.bytes) << c.name << ": the position moved";
  }
}

TEST(ByteCursor, StringsAndBytesAreViewsOfTheMessage) {
  // Fifteen bytes: 4 + 1 for the name, 5 + 1 for the value, 4 for the tail, which has no NUL after
  // it.
  const std::string bytes("name\0value\0tail", 15);
  Big r(bytes);
  std::string_view name, value, tail;
  ASSERT_TRUE(r.cstring(name) && r.cstring(value));
  EXPECT_EQ(name, "name");
  EXPECT_EQ(value, "value");
  // Equal addresses show that the view points into the message, so the message must outlive it.
  // Offset 5 is the four letters of "name" and its NUL.
  EXPECT_EQ(value.data(), bytes.data() + 5);
  // The skip drops the 't', so the three bytes left are "ail".
  ASSERT_TRUE(r.skip(1) && r.bytes(3, tail));
  EXPECT_EQ(tail, "ail");
  EXPECT_TRUE(r.done());
  // At the end of the message a read of zero bytes still succeeds, and it replaces the earlier
  // "ail" with an empty view.
  EXPECT_TRUE(r.bytes(0, tail) && tail.empty()) << "nothing is always there";
}

}  // namespace
