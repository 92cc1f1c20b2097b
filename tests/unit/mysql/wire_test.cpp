// The packet decoders against well-formed, truncated and over-long packets.

#include "mysql/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "packets.hpp"

namespace {

using namespace packets;

TEST(Wire, LengthEncodedIntegersRoundTripAtEveryWidth) {
  // The values sit on both sides of each change of width: 250 is the last to fit in one byte, 251
  // to 0xFFFF take a marker and two bytes, 0x10000 to 0xFFFFFF a marker and three, and anything
  // larger a marker and eight.
  const std::uint64_t values[] = {0, 250, 251, 0xFFFF, 0x10000, 0xFFFFFF, 0x1000000, 0xFFFFFFFFFFFFFFFFull};
  for (const std::uint64_t v : values) {
    std::string out;
    mysql::put_lenenc_int(out, v);
    // The bytes are checked before they are read back, because a writer and a reader with the same
    // mistake would still agree with each other.
    EXPECT_EQ(out, lenenc(v)) << v;
    mysql::WireReader r(out);
    // Starts at 1 so that for the value 0 a reader that reports success without storing anything
    // is noticed.
    std::uint64_t back = 1;
    ASSERT_TRUE(r.lenenc_int(back)) << v;
    EXPECT_EQ(back, v);
    EXPECT_TRUE(r.done()) << v;
    // Cut anywhere, it reads as nothing and consumes nothing.
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
      mysql::WireReader shorter(std::string_view(out).substr(0, cut));
      // A failed read must leave the caller's variable alone; 7 is none of the values under test.
      std::uint64_t untouched = 7;
      EXPECT_FALSE(shorter.lenenc_int(untouched)) << v << " cut at " << cut;
      EXPECT_EQ(untouched, 7u);
    }
  }
  // 0xFB (NULL) and 0xFF (an ERR packet) start no integer.
  for (const char* bad : {"\xFB", "\xFF"}) {
    mysql::WireReader r(bad);
    std::uint64_t v = 0;
    EXPECT_FALSE(r.lenenc_int(v));
  }
}

// The length has to be compared with the bytes that remain, not added to the position. In the
// eight-byte case the position after the length is 9, and 9 + (2^64 - 1) wraps round to 8, which
// would look as if it lay inside the 12-byte packet.
TEST(Wire, LengthEncodedStringsNeverReadPastThePacket) {
  struct Case {
    const char* name;
    std::string bytes;
    // Empty where the read must fail.
    std::optional<std::string> expected;
  } cases[] = {
      {"empty", lenenc_str(""), ""},
      {"short", lenenc_str("abc"), "abc"},
      {"two-byte length", lenenc_str(std::string(300, 'x')), std::string(300, 'x')},
      {"length past the end", "\x05" "abc", std::nullopt},
      {"eight-byte length past the end", "\xFE"s + le(0xFFFFFFFFFFFFFFFFull, 8) + "abc", std::nullopt},
      {"no length", "", std::nullopt},
  };
  for (const Case& c : cases) {
    mysql::WireReader r(c.bytes);
    std::string_view got;
    const bool read = r.lenenc_string(got);
    ASSERT_EQ(read, c.expected.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(got, *c.expected) << c.name;
    }
  }
}

// The code is two bytes, low byte first: 1045 is 0x0415, so `\xFF\x15` ends in the middle of it. A
// `#` announces five characters of state; without it the rest is all message and the state becomes
// HY000. Once the `#` is there, a shorter state makes the packet malformed.
TEST(Wire, ErrPackets) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<mysql::ServerError> expected;
  } cases[] = {
      {"with the state marker", err(1045, "28000", "Access denied"), mysql::ServerError{1045, "28000", "Access denied"}},
      {"without it, as before capabilities are agreed", "\xFF"s + le(1040, 2) + "Too many connections",
       mysql::ServerError{1040, "HY000", "Too many connections"}},
      {"a number of 3000 and above", err(3024, "HY000", "Query execution was interrupted"),
       mysql::ServerError{3024, "HY000", "Query execution was interrupted"}},
      {"empty message", err(1064, "42000", ""), mysql::ServerError{1064, "42000", ""}},
      {"code cut", "\xFF\x15"s, std::nullopt},
      {"state cut", "\xFF"s + le(1045, 2) + "#280", std::nullopt},
      {"not an ERR packet", ok(), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysql::decode_err(c.payload), c.expected) << c.name;
  }
  EXPECT_EQ(mysql::describe({1045, "28000", "Access denied"}).plain(), "ERROR 1045 (28000): Access denied");
  // The server's state and message may echo the password; the client's own words around them do not.
  EXPECT_EQ(mysql::describe({1045, "28E00", "Access denied"}).masked("e"), "ERROR 1045 (28***00): Acc***ss d***ni***d");
  // An ERR packet that cannot be decoded still yields an error, one of the codec in place of the
  // server's.
  EXPECT_EQ(mysql::error_packet("\xFF\x15"s), mysql::codec_error("malformed ERR packet"));
}

// 0xFE can start either packet, so both decoders see each payload and must not both accept it. An
// EOF is exactly five bytes. Read as an OK, `eof(2)` with a byte more has two zero counts and a
// status but just one byte of the two-byte warning count, so neither decoder takes it.
TEST(Wire, OkAndEofPackets) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<mysql::Ok> ok;
    std::optional<mysql::Eof> eof;
  } cases[] = {
      {"OK", "\x00"s + lenenc(3) + lenenc(70000) + le(0x0002, 2) + le(1, 2), mysql::Ok{3, 70000, 2, 1}, std::nullopt},
      {"OK with a message", ok(2) + "Rows matched: 1", mysql::Ok{0, 0, 2, 0}, std::nullopt},
      {"the OK that ends rows", ok(0x000A, '\xFE'), mysql::Ok{0, 0, 0x000A, 0}, std::nullopt},
      {"OK cut in its status", "\x00\x00\x00\x02"s, std::nullopt, std::nullopt},
      {"EOF", eof(0x0008), std::nullopt, mysql::Eof{0, 0x0008}},
      {"EOF with a byte more", eof(2) + "x", std::nullopt, std::nullopt},
      {"EOF cut", "\xFE\x00\x00\x02"s, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysql::decode_eof(c.payload), c.eof) << c.name;
    if (c.ok) {
      EXPECT_EQ(mysql::decode_ok(c.payload), c.ok) << c.name;
    } else {
      EXPECT_EQ(mysql::decode_ok(c.payload), std::nullopt) << c.name;
    }
  }
}

TEST(Wire, GreetingFieldsAndEveryTruncation) {
  const std::string whole = greeting();
  const auto g = mysql::decode_greeting(whole);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->protocol_version, 10);
  EXPECT_EQ(g->server_version, "5.5.5-10.11.6-MariaDB");
  EXPECT_EQ(g->connection_id, 42u);
  // The greeting carries this in two pieces, 8 bytes before the capabilities and 13 near the end.
  // They are joined in that order, with the closing NUL kept.
  EXPECT_EQ(g->auth_data, "abcdefghijklmnopqrst"s + '\0');
  EXPECT_EQ(g->capabilities, server_caps);
  EXPECT_EQ(g->charset, 45);
  EXPECT_EQ(g->status, 2);
  EXPECT_EQ(g->auth_plugin, "mysql_native_password");

  // The plug-in name may end with the packet; nothing else may.
  for (std::size_t cut = 1; cut < whole.size() - 1; ++cut) {
    const auto shorter = mysql::decode_greeting(std::string_view(whole).substr(0, cut));
    // The 1 is the NUL after the name. The longest cut leaves out that NUL and the name's last
    // letter, so the name is seen at lengths 0 to 20 of its 21.
    const std::size_t name_starts = whole.size() - std::string("mysql_native_password").size() - 1;
    if (cut >= name_starts) {
      ASSERT_TRUE(shorter) << "cut at " << cut;
      EXPECT_EQ(shorter->auth_plugin, whole.substr(name_starts, cut - name_starts)) << cut;
    } else {
      // A greeting of the protocol before 4.1 ends after the capabilities' first half.
      const bool pre_41_end = cut == 1 + 22 + 4 + 8 + 1 + 2;
      // The sum is 38: the version byte, 21 characters of server version with their NUL, the
      // connection id, the first 8 bytes of auth data, a filler byte and two bytes of
      // capabilities. One byte more or less must be refused.
      EXPECT_EQ(shorter.has_value(), pre_41_end) << "cut at " << cut;
    }
  }
  EXPECT_FALSE(mysql::decode_greeting(whole + "x")) << "a byte after the plug-in name";
  EXPECT_FALSE(mysql::decode_greeting(""));

  // For another protocol version the number alone is read: decoding succeeds although what follows
  // is no greeting.
  const auto v9 = mysql::decode_greeting("\x09garbage");
  ASSERT_TRUE(v9);
  EXPECT_EQ(v9->protocol_version, 9);
}

TEST(Wire, ColumnDefinitionsAreCheckedToTheirLastByte) {
  const std::string whole = column("title");
  EXPECT_EQ(mysql::decode_column_name(whole), "title");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(mysql::decode_column_name(std::string_view(whole).substr(0, cut))) << "cut at " << cut;
  }
  EXPECT_FALSE(mysql::decode_column_name(whole + '\0')) << "trailing byte";
  std::string wrong_block = whole;
  // The packet ends in a length byte and the 12 bytes it counts, so this is the length byte.
  // Together with the extra byte added below, the packet agrees with its own length of 13, which
  // leaves the length itself as the reason to refuse it.
  wrong_block[wrong_block.size() - 13] = '\x0d';
  EXPECT_FALSE(mysql::decode_column_name(wrong_block + '\0')) << "fixed block of 13";
}

TEST(Wire, AuthSwitchRequests) {
  const std::string request = auth_switch("caching_sha2_password", "01234567890123456789"s + '\0');
  const auto s = mysql::decode_auth_switch(request);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->plugin, "caching_sha2_password");
  EXPECT_EQ(s->data, "01234567890123456789"s + '\0');
  // A lone 0xFE is the old form of the request, which names no plug-in; it is accepted with an
  // empty name.
  const auto old = mysql::decode_auth_switch("\xFE");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->plugin.empty());
  EXPECT_FALSE(mysql::decode_auth_switch("\xFEno-terminator"));
  // An empty name is accepted in the one-byte form alone. The `s` suffix matters: without it the
  // literal would end at its NUL and turn into that accepted form.
  EXPECT_FALSE(mysql::decode_auth_switch("\xFE\0data"s));
}

}  // namespace
