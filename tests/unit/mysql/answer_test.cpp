// The answer to one query against scripted packets: each case lists the
// packets and what the machine hands out for each, with and without
// CLIENT_DEPRECATE_EOF.

#include "mysql/answer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "mysql/channel.hpp"
#include "packets.hpp"

namespace {

using namespace packets;

// Status bits of OK and EOF packets. A result whose last packet carries `more` is followed by
// another, so the answer is not finished when that result ends.
constexpr std::uint16_t autocommit = 0x0002, more = 0x0008;
// Given to Answer as its capability flags: with this bit the rows end on an OK packet with header
// 0xFE. With 0 they end on an EOF packet, and another one closes the column definitions.
constexpr std::uint32_t without_eof = packets::deprecate_eof;

// One event as a short text: "-" for nothing, "columns[a,b]", "row[x,NULL]",
// "end", "failed{…}".
std::string describe(const mysql::Event& e) {
  if (std::holds_alternative<std::monostate>(e)) return "-";
  if (const auto* c = std::get_if<mysql::Columns>(&e)) {
    std::string out = "columns[";
    for (std::size_t i = 0; i < c->names.size(); ++i) out += (i ? "," : "") + c->names[i];
    return out + "]";
  }
  if (const auto* r = std::get_if<mysql::Row>(&e)) {
    std::string out = "row[";
    for (std::size_t i = 0; i < r->values.size(); ++i) {
      out += i ? "," : "";
      // An absent value prints NULL and an empty one prints nothing, so row({"", ""}) gives row[,]
      // and the two stay apart.
      out += r->values[i] ? std::string(*r->values[i]) : "NULL";
    }
    return out + "]";
  }
  if (std::holds_alternative<mysql::End>(e)) return "end";
  return "failed{" + mysql::text(std::get<mysql::Failed>(e).error) + "}";
}

// `packets` and `events` run in parallel and must be equally long, with "-" where a packet hands
// out nothing. A case that leaves out the last member gets finished = true.
struct Case {
  const char* name;
  std::vector<std::string> packets;
  std::vector<std::string> events;  // one per packet
  bool finished = true;  // false: later results still follow
};

void check(const Case& c, bool deprecate_eof) {
  mysql::Answer answer(deprecate_eof ? without_eof : 0);
  std::vector<std::string> got;
  // Each event becomes text at once, while the packet it came from is alive: the values of a row
  // are views into that packet.
  for (const std::string& p : c.packets) got.push_back(describe(answer.on_packet(p)));
  const char* mode = deprecate_eof ? " (CLIENT_DEPRECATE_EOF)" : " (EOF packets)";
  EXPECT_EQ(got, c.events) << c.name << mode;
  EXPECT_EQ(answer.finished(), c.finished) << c.name << mode;
}

// The packets that end the column definitions and the rows in either mode.
struct Ends {
  bool deprecate_eof;
  std::vector<std::string> definitions() const {
    // An empty list, not an empty packet, stands for the missing EOF, so concat adds nothing to
    // the script in this mode.
    if (deprecate_eof) return {};
    return {eof()};
  }
  std::string rows(std::uint16_t status = autocommit) const { return deprecate_eof ? ok(status, '\xFE') : eof(status); }
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The column definitions end on Columns: the last definition without EOF
// packets' help, the EOF packet with it.
std::vector<std::string> columns_events(const Ends& e, std::size_t n, const std::string& names) {
  // One entry per definition, plus one for the EOF packet where there is one. For n = 2 that is
  // "-", names without EOF packets and "-", "-", names with them. n must be at least 1, since
  // back() on an empty vector is undefined.
  std::vector<std::string> out(n, "-");
  if (e.deprecate_eof) out.back() = names;
  else out.push_back(names);
  return out;
}

std::vector<Case> cases(const Ends& e) {
  const std::string interrupted = err(1317, "70100", "Query execution was interrupted");
  const std::string interrupted_text = "failed{MySqlError { ERROR 1317 (70100): Query execution was interrupted }}";
  const auto header = [](std::uint64_t n) { return lenenc(n); };
  const auto two_columns = concat({{header(2), column("address"), column("text")}, e.definitions()});
  const auto two_columns_events = concat({{"-"}, columns_events(e, 2, "columns[address,text]")});
  const auto three_columns = concat({{header(3), column("a"), column("b"), column("c")}, e.definitions()});
  const auto three_columns_events = concat({{"-"}, columns_events(e, 3, "columns[a,b,c]")});
  // In the CALL case the later packets are two_columns again, a row, an end that carries `more`
  // and a last OK, hence size + 3 times "-": 6 without EOF packets, 7 with them. An empty packet
  // among the rows is a row without values, so its columns are NULL; as the first packet it is a
  // malformed header. The zero count is written FC 00 00 because a first byte of 00 would be taken
  // for an OK packet.
  return {
      {"rows, NULL and the empty text",
       concat({two_columns, {row({"d1", "x"}), row({"d2", std::nullopt}), row({"", ""}), e.rows()}}),
       concat({two_columns_events, {"row[d1,x]", "row[d2,NULL]", "row[,]", "end"}})},
      {"no rows", concat({two_columns, {e.rows()}}), concat({two_columns_events, {"end"}})},
      {"an OK and no result set", {ok()}, {"columns[]"}},
      {"an OK with more results to drain", {ok(autocommit | more)}, {"columns[]"}, false},
      {"a CALL: the later results are read to their end and handed out as nothing",
       concat({two_columns, {row({"d1", "x"}), e.rows(autocommit | more)}, two_columns,
               {row({"later", "row"}), e.rows(autocommit | more), ok()}}),
       concat({two_columns_events, {"row[d1,x]", "end"}, std::vector<std::string>(two_columns.size() + 3, "-")})},
      {"first result still open", concat({two_columns, {row({"d1", "x"})}}), concat({two_columns_events, {"row[d1,x]"}}),
       false},
      {"draining, not yet done", concat({two_columns, {e.rows(more), header(1)}}),
       concat({two_columns_events, {"end", "-"}}), false},
      {"an error for the query", {interrupted}, {interrupted_text}},
      {"an error in the middle of the rows",
       concat({two_columns, {row({"d1", "x"}), interrupted}}), concat({two_columns_events, {"row[d1,x]", interrupted_text}})},
      {"an error among the column definitions", {header(2), column("a"), interrupted}, {"-", "-", interrupted_text}},
      {"an error in a later result ends the answer quietly",
       concat({two_columns, {e.rows(more), interrupted}}), concat({two_columns_events, {"end", "-"}})},
      {"fewer values than columns: the rest are NULL",
       concat({three_columns, {row({"only"}), "", e.rows()}}),
       concat({three_columns_events, {"row[only,NULL,NULL]", "row[NULL,NULL,NULL]", "end"}})},
      {"more values than columns",
       concat({two_columns, {row({"a", "b", "c"})}}),
       concat({two_columns_events, {"failed{CodecError { a row with more values than the result has columns }}"}})},
      {"a value cut short", concat({two_columns, {"\x02" "d1" "\x05" "ab"}}),
       concat({two_columns_events, {"failed{CodecError { malformed row }}"}})},
      {"LOCAL INFILE: nothing is sent", {"\xFB/etc/passwd"},
       {"failed{CodecError { the server asked for a local file (LOCAL INFILE), which this client never sends }}"}},
      {"no columns (a zero that is no OK packet)", {"\xFC\x00\x00"s}, {"failed{CodecError { a result set header announcing 0 columns }}"}},
      {"absurdly many columns", {header(65536)}, {"failed{CodecError { a result set header announcing 65536 columns }}"}},
      {"the most columns", {header(65535)}, {"-"}, false},
      {"a header with a byte after the count", {header(2) + "x"}, {"failed{CodecError { malformed result set header }}"}},
      {"a header cut short", {"\xFC\x01"}, {"failed{CodecError { malformed result set header }}"}},
      {"a malformed column definition", {header(1), column("a").substr(0, 10)},
       {"-", "failed{CodecError { malformed column definition }}"}},
      {"a malformed OK", {"\x00\x01"s}, {"failed{CodecError { malformed OK packet }}"}},
      {"a malformed ERR", {"\xFF\x01"s},
       {"failed{CodecError { malformed ERR packet }}"}},
      {"an empty packet", {""}, {"failed{CodecError { malformed result set header }}"}},
      {"a malformed ERR among the rows", concat({two_columns, {"\xFF\x01"s}}),
       concat({two_columns_events, {"failed{CodecError { malformed ERR packet }}"}})},
      {"a packet after the end", {ok(), ok()}, {"columns[]", "failed{CodecError { a packet after the end of the answer }}"}},
  };
}

TEST(Answer, ResultsInBothEofModes) {
  for (const bool deprecate_eof : {true, false}) {
    // The mode goes in twice, to build the packets and to set up the Answer, and the two must
    // agree. cases() returns its vector by value, so the loop keeps it alive after the Ends
    // temporary is gone.
    for (const Case& c : cases(Ends{deprecate_eof})) check(c, deprecate_eof);
  }
}

// An EOF packet has five bytes, so among the rows a packet beginning with 0xFE is taken for their
// end if it is shorter than nine bytes. At nine it may be a length prefix: FE and eight bytes
// saying 3 announce a value of three bytes, none of which follow, so the error names a row and not
// an EOF.
TEST(Answer, EndPacketsOfTheOlderProtocol) {
  const std::vector<std::string> defs = {lenenc(1), column("a")};
  struct EndCase {
    const char* name;
    std::string packet;
    std::string event;
  } end_cases[] = {
      {"an EOF with a byte too many", eof() + "x", "failed{CodecError { malformed EOF packet at the end of the rows }}"},
      {"an EOF cut short", "\xFE\x00\x00"s, "failed{CodecError { malformed EOF packet at the end of the rows }}"},
      {"a row of nine bytes or more beginning with 0xFE is a row", "\xFE"s + le(3, 8), "failed{CodecError { malformed row }}"},
  };
  for (const EndCase& c : end_cases) {
    mysql::Answer answer(0);
    for (const std::string& p : defs) answer.on_packet(p);
    EXPECT_EQ(describe(answer.on_packet(eof())), "columns[a]") << c.name;
    EXPECT_EQ(describe(answer.on_packet(c.packet)), c.event) << c.name;
  }
  mysql::Answer answer(0);
  for (const std::string& p : defs) answer.on_packet(p);
  // Where the EOF packet is due, an OK packet is a fault and not the first row.
  EXPECT_EQ(describe(answer.on_packet(ok())), "failed{CodecError { malformed EOF packet after the column definitions }}");
}

TEST(Answer, AValueOf16MiBBeginsWith0xFEAndIsARow) {
  // 0x1000000 is the first length that no longer fits three bytes: the prefix becomes FE and eight
  // bytes, nine in all, and the row begins like an end packet. Its size is what tells the two
  // apart.
  const std::string value(0x1000000, 'v');
  const std::string packet = lenenc_str(value);
  ASSERT_EQ(packet[0], '\xFE');
  for (const std::uint32_t caps : {without_eof, 0u}) {
    mysql::Answer answer(caps);
    answer.on_packet(lenenc(1));
    answer.on_packet(column("body"));
    // With EOF packets one more packet stands between the definition and the first row; left out,
    // the row would arrive where that EOF is due.
    if (caps == 0) answer.on_packet(eof());
    const mysql::Event e = answer.on_packet(packet);
    const auto* r = std::get_if<mysql::Row>(&e);
    ASSERT_NE(r, nullptr) << describe(e);
    ASSERT_EQ(r->values.size(), 1u);
    EXPECT_TRUE(r->values[0] == std::string_view(value));
    // The value is a view into the packet, not a copy.
    EXPECT_EQ(r->values[0]->data(), packet.data() + 9);
  }
}

// Rows of one packet of 16 MiB - 1 (sent as a full chunk and an empty one),
// of 16 MiB and of 20 MiB, through the channel as the server frames them.
TEST(Answer, RowsLongerThanOneChunkArriveWhole) {
  // value_size is payload_size less the length prefix. Up to 0xFFFFFF the prefix takes 4 bytes, so
  // 0xFFFFFB + 4 = 0xFFFFFF fills one chunk exactly and 0xFFFFFC + 4 is one byte more; the 20 MiB
  // case needs the prefix of 9 bytes.
  struct SizeCase {
    const char* name;
    std::size_t value_size;
    std::size_t payload_size;
  } size_cases[] = {
      {"16 MiB - 1", 0xFFFFFB, 0xFFFFFF},
      {"16 MiB", 0xFFFFFC, 0x1000000},
      {"20 MiB", 20 * 1024 * 1024 - 9, 20 * 1024 * 1024},
  };
  for (const SizeCase& c : size_cases) {
    const std::string value(c.value_size, 'v');
    const std::string payload = lenenc_str(value);
    ASSERT_EQ(payload.size(), c.payload_size) << c.name;
    // The server's side of the exchange, numbered from 1 after the query.
    mysql::Channel server(64u << 20);
    std::string wire, query;
    // Writing the query uses up sequence id 0, so the answer starts at 1; the bytes in `query` are
    // not looked at.
    server.write_packet(query, "\x03select");
    for (const std::string& p : {lenenc(1), column("body"), payload, ok(2, '\xFE')}) server.write_packet(wire, p);

    mysql::Channel client(64u << 20);
    // The client has to count the query too, or it would expect id 0 for the first packet of the
    // answer.
    client.write_packet(query, "\x03select");
    mysql::Answer answer(without_eof);
    std::vector<std::string> events;
    std::string_view rest = wire;
    while (!answer.finished()) {
      auto p = client.next_packet();
      if (std::holds_alternative<std::monostate>(p)) {
        // If the wire is used up while a packet is still due, the test stops here; the loop would
        // otherwise never end.
        ASSERT_FALSE(rest.empty()) << c.name;
        const auto room = client.room();
        const std::size_t n = std::min(room.size(), rest.size());
        std::memcpy(room.data(), rest.data(), n);
        client.received(n);
        rest.remove_prefix(n);
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<std::string_view>(p)) << c.name;
      // The values of a row point into the packet, so they are compared before the next packet is
      // asked for.
      const mysql::Event e = answer.on_packet(std::get<std::string_view>(p));
      if (const auto* r = std::get_if<mysql::Row>(&e)) {
        ASSERT_EQ(r->values.size(), 1u) << c.name;
        EXPECT_TRUE(r->values[0] == std::string_view(value)) << c.name;
        // A row is noted by one short word, as describe would copy the whole value into the list.
        events.push_back("row");
      } else {
        events.push_back(describe(e));
      }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"-", "columns[body]", "row", "end"})) << c.name;
  }
}

}  // namespace
