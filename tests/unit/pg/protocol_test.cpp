/*
 * Feeds hand-built bytes of the PostgreSQL wire protocol to the client's decoders and compares
 * what its encoders write with the exact bytes expected, with no socket involved. In decoding,
 * frame() cuts one message off the front of a stream by its type byte and length, and a message's
 * body is what decoders such as authentication() or data_row() take. The tests hand them bodies
 * directly, so each decoder is checked apart from the framing. Structured bodies must be used up
 * exactly: a cut field and a trailing byte are both refused. The encoders write into a string of
 * the caller's, and startup() and query() refuse a text with a NUL inside.
 */
#include "pg/protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire.hpp"

namespace {

using namespace pg::protocol;
using namespace wire;

// A length counts its own four bytes but not the type byte, so 4 is the smallest legal value and
// means an empty body. Incomplete asks for more bytes and Malformed ends the matter: mixing them
// up would either wait for bytes that cannot help or drop a message that is still arriving.
TEST(Frame, SplitsAStreamIntoMessagesWithinEachTypesLimit) {
  const auto long_limit = static_cast<std::int32_t>(max_length('D'));
  // 2^30 - 2 bytes of body plus 4 for the length field make 2^30 + 2. This still fits the signed
  // 32-bit length, as does the value one above it used below.
  ASSERT_EQ(max_length('D'), (std::size_t{1} << 30) + 2) << "1 GiB - 2 bytes of body and the length field";
  const std::string two = message('C', z("FETCH 2")) + message('Z', "I");
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
    // Read only when `ok` is false; successful cases carry Malformed as a filler.
    Fault fault;
    char type;
    std::string body;
    Phase phase = Phase::Session;
  };
  // The cases just over a limit mostly carry the header alone, so the refusal must come from the
  // announced length before any of the body is there. A length at its limit with the body absent
  // is Incomplete instead, which shows that the limit itself is still allowed. In a session D, E,
  // N, A and T may pass 30000, the other types tested may not. During start-up even D, E and N are
  // held to 30000, and version negotiation shares the 2000 of authentication: 4 bytes of length, 4
  // of code and 1992 of data just fit.
  const Case cases[] = {
      {"empty", "", false, Fault::Incomplete, 0, ""},
      {"type byte only", "Z", false, Fault::Incomplete, 0, ""},
      {"length cut", std::string("Z\0\0", 3), false, Fault::Incomplete, 0, ""},
      {"body cut", std::string("Z") + i32(5), false, Fault::Incomplete, 0, ""},
      {"length below four", std::string("Z") + i32(3) + "I", false, Fault::Malformed, 0, ""},
      {"negative length", std::string("D") + i32(-1), false, Fault::Malformed, 0, ""},
      {"empty body", std::string("I") + i32(4), true, Fault::Malformed, 'I', ""},
      {"first of two", two, true, Fault::Malformed, 'C', z("FETCH 2")},
      {"length zero", std::string("Z") + i32(0), false, Fault::Malformed, 0, ""},
      {"length four, nothing more", std::string("C") + i32(4), true, Fault::Malformed, 'C', ""},
      {"huge length on a data row", std::string("D") + i32(0x7fffffff), false, Fault::Malformed, 0, ""},
      {"data row at its limit, body still to come", std::string("D") + i32(long_limit), false, Fault::Incomplete, 0, ""},
      {"data row just over its limit", std::string("D") + i32(long_limit + 1), false, Fault::Malformed, 0, ""},
      {"error response just over the long limit", std::string("E") + i32(long_limit + 1), false, Fault::Malformed, 0, ""},
      {"notice far over the short limit is fine", message('N', std::string(40000, 'n')), true, Fault::Malformed, 'N',
       std::string(40000, 'n')},
      {"notification over the short limit is fine", std::string("A") + i32(30001), false, Fault::Incomplete, 0, ""},
      {"row description over the short limit is fine", std::string("T") + i32(30001), false, Fault::Incomplete, 0, ""},
      {"status at the short limit", message('Z', std::string(30000 - 4, 'I')), true, Fault::Malformed, 'Z',
       std::string(30000 - 4, 'I')},
      {"status just over the short limit", std::string("Z") + i32(30001), false, Fault::Malformed, 0, ""},
      {"authentication just over", std::string("R") + i32(30001), false, Fault::Malformed, 0, ""},
      {"parameter status just over", std::string("S") + i32(30001), false, Fault::Malformed, 0, ""},
      {"key data just over", std::string("K") + i32(30001), false, Fault::Malformed, 0, ""},
      {"completion just over", std::string("C") + i32(30001), false, Fault::Malformed, 0, ""},
      {"version negotiation just over", std::string("v") + i32(30001), false, Fault::Malformed, 0, ""},
      {"unknown type just over", std::string("?") + i32(30001), false, Fault::Malformed, 0, ""},
      {"completion at its limit, body cut", std::string("C") + i32(30000) + "FETCH", false, Fault::Incomplete, 0, ""},
      {"over the limit is refused before the body", std::string("S") + i32(0x40000000) + "x", false, Fault::Malformed, 0,
       ""},
      // Before the session: authentication in 2000 bytes, everything else in 30000.
      {"authentication request at the start-up limit", message('R', i32(10) + std::string(2000 - 8, 'm')), true,
       Fault::Malformed, 'R', i32(10) + std::string(2000 - 8, 'm'), Phase::Startup},
      {"authentication request just over", std::string("R") + i32(2001), false, Fault::Malformed, 0, "", Phase::Startup},
      {"version negotiation just over", std::string("v") + i32(2001), false, Fault::Malformed, 0, "", Phase::Startup},
      {"error before the session at its limit", std::string("E") + i32(30000), false, Fault::Incomplete, 0, "",
       Phase::Startup},
      {"error before the session just over", std::string("E") + i32(30001), false, Fault::Malformed, 0, "",
       Phase::Startup},
      {"notice before the session just over", std::string("N") + i32(30001), false, Fault::Malformed, 0, "",
       Phase::Startup},
      {"a data row before the session is short too", std::string("D") + i32(30001), false, Fault::Malformed, 0, "",
       Phase::Startup},
      {"parameter status before the session at its limit", std::string("S") + i32(30000), false, Fault::Incomplete, 0, "",
       Phase::Startup},
  };
  for (const auto& c : cases) {
    const auto f = frame(c.stream, c.phase);
    // Fatal, because the lines below read either the error or the message, and only one of them
    // exists.
    ASSERT_EQ(f.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(f.error(), c.fault) << c.name;
      continue;
    }
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->body, c.body) << c.name;
    // The size covers the type byte and the length field as well, so it is the distance to the
    // next message. For "FETCH 2" with its NUL the body is 8 bytes and the size 13, even though a
    // second message follows in the same stream.
    EXPECT_EQ(f->size, 5 + c.body.size()) << c.name;
  }
}

// The body starts with a four-byte code that decides what may follow: nothing for 0 and 3, exactly
// four bytes of salt for 5, a list of names closed by an empty one for 10, and the whole rest as
// data for 11 and 12. A method the client does not support still decodes, since refusing it is
// left to the caller.
TEST(Authentication, DecodesEveryRequestAndRefusesBrokenOnes) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::int32_t code;
    std::string data;
    std::vector<std::string> mechanisms;
  };
  const Case cases[] = {
      {"ok", i32(0), true, 0, "", {}},
      {"ok with trailing byte", i32(0) + "x", false, 0, "", {}},
      {"cleartext", i32(3), true, 3, "", {}},
      {"md5 salt", i32(5) + "abcd", true, 5, "abcd", {}},
      {"md5 salt short", i32(5) + "abc", false, 0, "", {}},
      {"md5 salt long", i32(5) + "abcde", false, 0, "", {}},
      {"sasl list", i32(10) + z("SCRAM-SHA-256-PLUS") + z("SCRAM-SHA-256") + z(""), true, 10, "",
       {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}},
      {"sasl list unterminated", i32(10) + z("SCRAM-SHA-256"), false, 0, "", {}},
      {"sasl list trailing bytes", i32(10) + z("SCRAM-SHA-256") + z("") + "x", false, 0, "", {}},
      {"sasl continue", i32(11) + "r=abc,s=c2FsdA==,i=4096", true, 11, "r=abc,s=c2FsdA==,i=4096", {}},
      {"sasl final", i32(12) + "v=abc", true, 12, "v=abc", {}},
      {"kerberos, refused by the caller", i32(2), true, 2, "", {}},
      {"code cut", std::string("\0\0", 2), false, 0, "", {}},
  };
  for (const auto& c : cases) {
    const auto a = authentication(c.body);
    ASSERT_EQ(a.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(a->code, c.code) << c.name;
    EXPECT_EQ(a->data, c.data) << c.name;
    // Fatal on a different count, as the loop below indexes both lists by the expected one.
    ASSERT_EQ(a->mechanisms.size(), c.mechanisms.size()) << c.name;
    for (std::size_t i = 0; i < c.mechanisms.size(); ++i) EXPECT_EQ(a->mechanisms[i], c.mechanisms[i]) << c.name;
  }
}

TEST(RowDescription, ReadsNamesAndRejectsTruncation) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::string> names;
  };
  // A valid body of two text columns. The broken cases are made from it by cutting its last byte
  // or adding one, so nothing but the end differs.
  const std::string good = i16(2) + field("address") + field("Text");
  const Case cases[] = {
      {"two columns", good, true, {"address", "Text"}},
      {"no columns", i16(0), true, {}},
      {"count says three", i16(3) + field("address") + field("text"), false, {}},
      {"fixed part cut", good.substr(0, good.size() - 1), false, {}},
      {"name unterminated", i16(1) + "address", false, {}},
      {"trailing bytes", good + "x", false, {}},
      {"negative count", i16(-1), false, {}},
      {"count cut", std::string(1, '\0'), false, {}},
      // Values of any format but text would be read as text.
      {"a binary column", i16(2) + field("address") + field("n", 1), false, {}},
      {"an unknown format", i16(1) + field("address", 2), false, {}},
      {"a negative format", i16(1) + field("address", -1), false, {}},
  };
  for (const auto& c : cases) {
    // More entries than a case expects, so that a decoder which appends to the list, or overwrites
    // only the front of it, fails the comparison. The contents after a refusal are not checked.
    std::vector<std::string> names = {"stale", "stale", "stale", "stale"};
    ASSERT_EQ(row_description(c.body, names).has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(names, c.names) << c.name;
    }
  }
}

// Each value is a four-byte length and that many bytes. A length of -1 means null and has no
// bytes, 0 is an empty text, and the two must stay apart; a length below -1 is refused.
TEST(DataRow, ReadsTextNullAndEmptyAndRejectsBadLengths) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<Field> values;
  };
  const Case cases[] = {
      {"text, null, empty", i16(3) + i32(2) + "hi" + i32(-1) + i32(0), true,
       {std::string_view("hi"), std::nullopt, std::string_view("")}},
      {"nul byte kept", i16(1) + i32(3) + std::string("a\0b", 3), true, {std::string_view("a\0b", 3)}},
      {"no columns", i16(0), true, {}},
      {"value cut", i16(1) + i32(5) + "abc", false, {}},
      {"length cut", i16(1) + std::string("\0\0", 2), false, {}},
      {"length -2", i16(1) + i32(-2), false, {}},
      {"fewer values than count", i16(2) + i32(1) + "a", false, {}},
      {"trailing bytes", i16(1) + i32(1) + "ab", false, {}},
      {"huge length", i16(1) + i32(0x7fffffff) + "a", false, {}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so no case sees values left by the one before.
    std::vector<Field> values;
    ASSERT_EQ(data_row(c.body, values).has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(values, c.values) << c.name;
    }
  }

  // A count the body cannot hold makes no room: 32767 columns announced in
  // two bytes would otherwise cost half a megabyte for each such message.
  std::vector<Field> values;
  EXPECT_FALSE(data_row(i16(32767), values).has_value());
  // A vector keeps its capacity when it is emptied, so only one that was never used can show that
  // no room was made. This is why the list is not shared with the cases above.
  EXPECT_EQ(values.capacity(), 0u);
  std::vector<std::string> names;
  // One real column follows the count, so the refusal has to hold when the body begins well and
  // merely ends too early.
  EXPECT_FALSE(row_description(i16(32767) + field("a"), names).has_value());
  EXPECT_EQ(names.capacity(), 0u);
}

// The status is exactly one byte out of a fixed set: an unknown letter, no byte and two bytes are
// all refused.
TEST(SmallMessages, StatusAndParameter) {
  EXPECT_EQ(*ready_for_query("I"), 'I');
  EXPECT_EQ(*ready_for_query("T"), 'T');
  EXPECT_FALSE(ready_for_query("X"));
  EXPECT_FALSE(ready_for_query(""));
  EXPECT_FALSE(ready_for_query("II"));

  const std::string parameter = z("server_encoding") + z("SQL_ASCII");
  const auto p = parameter_status(parameter);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "server_encoding");
  EXPECT_EQ(p->value, "SQL_ASCII");
  // The value lacks its closing NUL. It must be refused and not taken as ending with the body, as
  // that would hide a cut message.
  EXPECT_FALSE(parameter_status(z("server_encoding") + "UTF8"));
  EXPECT_FALSE(parameter_status(z("a") + z("b") + "c"));
}

// The body is a run of fields, each a type letter and a NUL-terminated text, closed by a single
// NUL. Letters the client has no member for, such as P, F and L, are read past, so that a server
// may send more than is kept.
TEST(Decoding, ErrorFieldsTakeWhatTheServerReports) {
  // Built by count, as a plain "\0" literal would convert to an empty string.
  const std::string end(1, '\0');
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    ErrorFields expected;
  };
  // The severity comes as S, which may be translated, and as V, which is not. With "SFEHLER" and
  // "VERROR" the result is ERROR; a body with S alone falls back to it. An empty list is a valid
  // report with all members empty, whereas an empty body lacks even the closing NUL.
  const Case cases[] = {
      {"a login refused", z("SFATAL") + z("VFATAL") + z("C28P01") + z("Mpassword authentication failed") + end, true,
       {"FATAL", "28P01", "password authentication failed", "", ""}},
      {"detail and hint, other fields skipped",
       z("SERROR") + z("VERROR") + z("C42703") + z("Mcolumn \"nam\" does not exist") + z("P8") + z("DDetail.") +
           z("HPerhaps name.") + z("Fparse_relation.c") + z("L3722") + end,
       true, {"ERROR", "42703", "column \"nam\" does not exist", "Detail.", "Perhaps name."}},
      // Before 9.6 only the translated severity is sent; V wins wherever it stands.
      {"a translated severity alone", z("SFATAL") + z("C57P01") + z("Mbye") + end, true, {"FATAL", "57P01", "bye", "", ""}},
      {"V after a translated S", z("SFEHLER") + z("VERROR") + z("Mx") + end, true, {"ERROR", "", "x", "", ""}},
      {"no fields at all", end, true, {}},
      {"empty body", "", false, {}},
      {"field unterminated", "C57P01", false, {}},
      {"list unterminated", z("C57P01"), false, {}},
      {"trailing bytes", z("C57P01") + end + "x", false, {}},
  };
  for (const auto& c : cases) {
    const auto e = error_fields(c.body);
    ASSERT_EQ(e.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(e->severity, c.expected.severity) << c.name;
    EXPECT_EQ(e->code, c.expected.code) << c.name;
    EXPECT_EQ(e->message, c.expected.message) << c.name;
    EXPECT_EQ(e->detail, c.expected.detail) << c.name;
    EXPECT_EQ(e->hint, c.expected.hint) << c.name;
  }
}

TEST(Encoding, ProducesTheExactBytesAndRefusesNulInText) {
  std::string out;
  ssl_request(out);
  // No type byte here: the message is its length, 8, counting itself and the four-byte code after
  // it.
  EXPECT_EQ(out, i32(8) + i32(80877103));

  out.clear();
  const std::pair<std::string_view, std::string_view> params[] = {{"user", "u"}, {"DateStyle", "ISO"}};
  ASSERT_TRUE(startup(out, params));
  // Start-up has no type byte either, so message() cannot build the expected bytes. The name and
  // value pairs end with an empty name, and the length adds its own 4 bytes to the body.
  const std::string body = i32(196608) + z("user") + z("u") + z("DateStyle") + z("ISO") + z("");
  EXPECT_EQ(out, i32(static_cast<std::int32_t>(body.size() + 4)) + body);

  // Filled beforehand to show that a refused start-up leaves the buffer as it was. Half a message
  // left in it would go out ahead of the next one.
  out = "kept";
  // The explicit length keeps the bytes after the NUL; taken as a plain literal the value would be
  // just "u" and valid.
  const std::pair<std::string_view, std::string_view> bad[] = {{"user", std::string_view("u\0v", 3)}};
  EXPECT_FALSE(startup(out, bad));
  EXPECT_EQ(out, "kept");

  out.clear();
  ASSERT_TRUE(query(out, "fetch 1000 from morvek_rows"));
  EXPECT_EQ(out, message('Q', z("fetch 1000 from morvek_rows")));
  out.clear();
  // The protocol ends a query at its first NUL, so the server would see "select 1" as the
  // statement with stray bytes behind it.
  EXPECT_FALSE(query(out, std::string_view("select 1\0; drop table t", 24)));
  EXPECT_TRUE(out.empty());

  out.clear();
  ASSERT_TRUE(sasl_initial_response(out, "SCRAM-SHA-256", "n,,n=,r=abc"));
  // The mechanism ends with a NUL, but the response after it is counted instead: "n,,n=,r=abc" is
  // 11 bytes and has no terminator.
  EXPECT_EQ(out, message('p', z("SCRAM-SHA-256") + i32(11) + "n,,n=,r=abc"));

  out.clear();
  ASSERT_TRUE(password_message(out, "md5abc"));
  // The same type letter as the SASL response above, but the body is one NUL-terminated text
  // without a count.
  EXPECT_EQ(out, message('p', z("md5abc")));
  out.clear();
  terminate(out);
  EXPECT_EQ(out, std::string("X") + i32(4));
}

}  // namespace
