// The packet stream's framing: bytes fed in any split give the same
// packets, chunks past 16 MiB are reassembled and split, sequence ids and
// the packet bound are checked from the headers alone, and compressed
// packets make the same round trip.

#include "mysql/channel.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "feed.hpp"
#include "packets.hpp"

namespace {

using namespace packets;

// The most that the three length bytes of a packet header can say, 16777215. A chunk of exactly
// this length means that another follows, if only an empty one.
constexpr std::size_t chunk = 0xFFFFFF;
// Above the longest payload used with it (two full chunks, just under 32 MiB), so the bound stays
// out of the cases that do not test it.
constexpr std::size_t big_bound = 64 * 1024 * 1024;

using feed::Read;

// The bytes in pieces of `step`; the room offered is never short.
Read feed_in(mysql::Channel& channel, std::string_view bytes, std::size_t step) {
  Read read = feed::pieces(channel, bytes, step);
  EXPECT_GE(read.smallest_room, 64u * 1024);
  EXPECT_TRUE(read.fault_repeated);
  return read;
}

Read feed_all(std::string_view bytes, std::size_t max_packet = big_bound, std::size_t step = 1 << 20) {
  mysql::Channel channel(max_packet);
  return feed_in(channel, bytes, step);
}

// A logical packet framed as the server frames it, chunks numbered from `first`.
std::string server_framed(std::string_view payload, std::uint8_t first = 0) {
  std::string out;
  for (std::uint8_t seq = first;; ++seq) {
    const std::size_t n = std::min(payload.size(), chunk);
    out += framed(seq, payload.substr(0, n));
    payload.remove_prefix(n);
    // A chunk shorter than the limit ends the packet. A payload of exactly 0xFFFFFF bytes goes
    // round once more with n = 0 and gets an empty closing chunk; an empty payload gives one bare
    // header.
    if (n < chunk) return out;
  }
}

std::string filled(std::size_t n) {
  std::string s(n, '\0');
  // The letters step by 7 and shift by one more every 251 bytes, so a lost or misplaced piece is
  // unlikely to go unseen. The text is still regular enough for zlib to shrink, which the round
  // trip below counts on.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Channel, PacketsAndFaultsFromTheStream) {
  const mysql::ClientError out_of_order = mysql::codec_error("packet out of order: sequence id 2 where 1 was due");
  // A fault does not take back what came before it: `packets` lists what is handed out ahead of
  // `error`. A header that lacks its body is no fault. The two cases past the bound send no body
  // for the offending header: 101 > 100, and 16777215 + 1 > 16777215 once the second chunk's
  // length is added to the first's.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> packets;
    std::optional<mysql::ClientError> error = std::nullopt;
    std::size_t max_packet = big_bound;
  } cases[] = {
      {"one packet", framed(0, "hello"), {"hello"}},
      {"an empty packet between two", framed(0, "a") + framed(1, "") + framed(2, "b"), {"a", "", "b"}},
      {"a header without its body yet", framed(0, "a") + le(5, 3) + '\x01' + "ab", {"a"}},
      {"sequence id skipped", framed(0, "a") + framed(2, "b"), {"a"}, out_of_order},
      {"first packet not numbered 0", framed(3, "a"), {}, mysql::codec_error("packet out of order: sequence id 3 where 0 was due")},
      {"at the bound", framed(0, std::string(100, 'x')), {std::string(100, 'x')}, std::nullopt, 100},
      {"past the bound, judged by its header alone", framed(0, "ok") + le(101, 3) + '\x01', {"ok"},
       mysql::codec_error("a packet longer than max_allowed_packet (100 bytes)"), 100},
      {"chunks past the bound, judged by the second header", le(chunk, 3) + '\0' + std::string(chunk, 'x') + le(1, 3) + '\x01',
       {}, mysql::codec_error("a packet longer than max_allowed_packet (16777215 bytes)"), chunk},
      {"a chunk numbered wrong", le(chunk, 3) + '\0' + std::string(chunk, 'x') + framed(2, "y"), {},
       mysql::codec_error("packet out of order: sequence id 2 where 1 was due")},
  };
  for (const Case& c : cases) {
    const Read r = feed_all(c.stream, c.max_packet);
    EXPECT_EQ(r.packets, c.packets) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(Channel, MultiChunkPacketsAreReassembled) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunks;  // on the wire, the empty final one included
  } cases[] = {
      {"16 MiB - 1: one full chunk and an empty one", chunk, 2},
      {"16 MiB: one full chunk and one byte", chunk + 1, 2},
      {"20 MiB", 20 * 1024 * 1024, 2},
      {"two full chunks and an empty one", 2 * chunk, 3},
  };
  for (const Case& c : cases) {
    const std::string payload = filled(c.size);
    std::string wire;
    mysql::Channel writer(big_bound);
    writer.write_packet(wire, payload);
    EXPECT_EQ(wire, server_framed(payload)) << c.name;
    // Four header bytes for each chunk: a payload of 16777215 bytes in two chunks makes 16777223
    // on the wire.
    EXPECT_EQ(wire.size(), c.size + 4 * c.chunks) << c.name;
    // A packet after it, numbered on from the last chunk, comes out whole too.
    wire += framed(static_cast<std::uint8_t>(c.chunks), "next");
    for (const std::size_t step : {std::size_t{65536}, std::size_t{3} << 20}) {
      const Read r = feed_all(wire, big_bound, step);
      ASSERT_FALSE(r.error) << c.name << ": " << r.error->cause.plain();
      ASSERT_EQ(r.packets.size(), 2u) << c.name;
      EXPECT_TRUE(r.packets[0] == payload) << c.name << " in steps of " << step;
      EXPECT_EQ(r.packets[1], "next") << c.name;
    }
    // Once the long packet is handed out, the buffer is of its normal size again.
    mysql::Channel channel(big_bound);
    feed_in(channel, wire, 1 << 20);
    // Were the room left at the size a long packet needs, one long row would cost the connection
    // that memory from then on.
    EXPECT_EQ(channel.room().size(), 256u * 1024) << c.name;
  }
}

TEST(Channel, WritesFramedPacketsWithTheNextSequenceId) {
  mysql::Channel channel(big_bound);
  std::string out;
  channel.write_packet(out, "\x03select 1");
  channel.write_packet(out, "");
  EXPECT_EQ(out, framed(0, "\x03select 1") + framed(1, ""));
  // The next command starts a new exchange at id 0; without the reset this packet would go out as
  // number 2.
  channel.reset_sequence();
  out.clear();
  channel.write_packet(out, "\x01");
  EXPECT_EQ(out, framed(0, "\x01"));
}

TEST(Channel, AnySplitOfTheBytesGivesTheSamePackets) {
  const std::string stream = framed(0, "first") + framed(1, "") + framed(2, std::string(300, 'z')) + framed(3, "end");
  const Read whole = feed_all(stream);
  ASSERT_EQ(whole.packets.size(), 4u);
  // The stream is 308 payload bytes and four headers, 324 in all, so this tries 325 cuts, both
  // ends included, where one part is empty. Both parts go to the same channel, which has to keep
  // half a header or half a body between the two calls.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    mysql::Channel channel(big_bound);
    Read r = feed_in(channel, std::string_view(stream).substr(0, cut), stream.size());
    const Read rest = feed_in(channel, std::string_view(stream).substr(cut), stream.size());
    r.packets.insert(r.packets.end(), rest.packets.begin(), rest.packets.end());
    EXPECT_EQ(r.packets, whole.packets) << "cut at " << cut;
    EXPECT_FALSE(r.error || rest.error) << "cut at " << cut;
  }
  EXPECT_EQ(feed_all(stream, big_bound, 1).packets, whole.packets) << "one byte at a time";
}

TEST(Channel, AWholePacketIsAViewIntoTheReceiveBuffer) {
  mysql::Channel channel(big_bound);
  const std::string stream = framed(0, "in place");
  const std::span<char> room = channel.room();
  std::memcpy(room.data(), stream.data(), stream.size());
  channel.received(stream.size());
  EXPECT_TRUE(channel.holds_unread());
  const auto p = channel.next_packet();
  ASSERT_TRUE(std::holds_alternative<std::string_view>(p));
  // Four bytes past the start of the room, just behind the header: a copy would lie at another
  // address.
  EXPECT_EQ(std::get<std::string_view>(p).data(), room.data() + 4);
  // Handing out the view is enough to count the packet as read, though its bytes still lie in the
  // buffer.
  EXPECT_FALSE(channel.holds_unread());
}

TEST(Channel, TheBufferGrowsWithBytesThatArriveNotWithWhatAHeaderAnnounces) {
  mysql::Channel channel(big_bound);
  // A header alone, announcing 16777215 bytes of body. If room were made for the announced length,
  // four bytes from a server would cost the client 16 MiB.
  const std::string header = le(chunk, 3) + '\0';
  std::memcpy(channel.room().data(), header.data(), header.size());
  channel.received(header.size());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(channel.next_packet()));
  EXPECT_LE(channel.room().size(), 256u * 1024);
}

// ---- compression

std::string compressed_frame(std::uint8_t sequence, std::string_view inner, std::optional<std::size_t> announced = {}) {
  // compressBound gives the largest size the result can take; compress then sets n to the true
  // one, and the text is cut to it so that no padding reaches the frame.
  uLongf n = compressBound(static_cast<uLong>(inner.size()));
  std::string packed(n, '\0');
  EXPECT_EQ(::compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(inner.data()),
                     static_cast<uLong>(inner.size())),
            Z_OK);
  packed.resize(n);
  // The header has seven bytes: length on the wire, sequence id, length after inflating.
  // `announced` replaces the last, so that a case can state a false one.
  return le(packed.size(), 3) + static_cast<char>(sequence) + le(announced.value_or(inner.size()), 3) + packed;
}
std::string raw_frame(std::uint8_t sequence, std::string_view inner) {
  // An inflated length of 0 marks a body sent as it is, without zlib.
  return le(inner.size(), 3) + static_cast<char>(sequence) + le(0, 3) + std::string(inner);
}

Read feed_compressed(std::string_view bytes, std::size_t step = 1 << 20) {
  mysql::Channel channel(big_bound);
  channel.start_compression();
  return feed_in(channel, bytes, step);
}

TEST(Channel, CompressedPacketsFromTheServer) {
  // 4 + 200 and 4 + 4 bytes, 212 in all, which is why the false announcements below are refused as
  // 213 and 211.
  const std::string rows = framed(1, std::string(200, 'r')) + framed(2, "tail");
  // The two layers count separately: compressed ids must run on without a gap, while inner packets
  // numbered 7 and 9 are accepted here. An inner packet may also begin in one compressed packet
  // and end in the next.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> packets;
    std::optional<mysql::ClientError> error = std::nullopt;
  } cases[] = {
      {"one compressed packet holding two", compressed_frame(1, rows), {std::string(200, 'r'), "tail"}},
      {"a short packet sent as it is", raw_frame(1, framed(1, "ok")), {"ok"}},
      {"a packet split across two compressed packets",
       compressed_frame(1, rows.substr(0, 100)) + raw_frame(2, rows.substr(100)), {std::string(200, 'r'), "tail"}},
      {"inner sequence ids are not the compressed ones", raw_frame(1, framed(7, "a") + framed(9, "b")), {"a", "b"}},
      {"compressed sequence id skipped", raw_frame(1, framed(1, "a")) + raw_frame(3, framed(2, "b")), {"a"},
       mysql::codec_error("compressed packet out of order: sequence id 3 where 2 was due")},
      {"announcing more than it holds", compressed_frame(1, rows, rows.size() + 1), {},
       mysql::codec_error("a compressed packet that does not inflate to the 213 bytes it announces")},
      {"announcing less than it holds", compressed_frame(1, rows, rows.size() - 1), {},
       mysql::codec_error("a compressed packet that does not inflate to the 211 bytes it announces")},
      {"not zlib at all", le(5, 3) + '\x01' + le(10, 3) + "junk!", {},
       mysql::codec_error("a compressed packet that does not inflate to the 10 bytes it announces")},
      {"zlib data with a byte after it", [&] {
         std::string f = compressed_frame(1, rows);
         f += 'x';
         // The added byte is counted into the frame's length, or it would be read as the start of
         // the next header. Raising the lowest length byte alone needs no carry, because 212 bytes
         // of mostly one letter pack to far fewer than 255.
         f[0] = static_cast<char>(f[0] + 1);
         return f;
       }(), {}, mysql::codec_error("a compressed packet that does not inflate to the 212 bytes it announces")},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{1} << 20}) {
      mysql::Channel channel(big_bound);
      std::string ignored;
      channel.write_packet(ignored, "\x03q");  // the command: the server's answer is numbered from 1
      channel.start_compression();
      // The first command took id 0 before the switch; after the reset the second takes 0 again,
      // so the first frame of the stream is due as 1.
      channel.reset_sequence();
      ignored.clear();
      channel.write_packet(ignored, "\x03q");
      const Read r = feed_in(channel, c.stream, step);
      EXPECT_EQ(r.packets, c.packets) << c.name << " in steps of " << step;
      EXPECT_EQ(r.error, c.error) << c.name << " in steps of " << step;
    }
  }
}

// What a compressed packet's header announces is judged before a byte of it
// is inflated, or even arrives: a few kilobytes of zlib may announce 16 MiB.
// The bound is max_allowed_packet, never less than 1 MiB (a server's buffer
// of small packets), with a margin of 64 KiB.
TEST(Channel, CompressedPacketsAreBoundedBeforeTheyInflate) {
  constexpr std::size_t mib = 1 << 20;
  constexpr std::size_t margin = 64 * 1024;
  // Small packets that fill `total` bytes exactly, headers included.
  const auto packets_of = [](std::size_t total) {
    std::string inner;
    std::uint8_t seq = 1;
    while (total - inner.size() > 1004 + 4) inner += framed(seq++, std::string(1000, 'r'));
    // The loop leaves between 5 and 1008 bytes, so the last packet holds at least one byte and the
    // subtraction cannot wrap. For 1114112 bytes that is 1109 packets of 1004 bytes and a last one
    // of 676, headers included.
    inner += framed(seq, std::string(total - inner.size() - 4, 't'));
    return inner;
  };
  const auto over = [](std::size_t announced, std::size_t max_packet) {
    // The text names max_allowed_packet as it was set, not the bound in force, which lies at least
    // 64 KiB higher.
    return mysql::codec_error("a compressed packet of " + std::to_string(announced) +
                              " bytes, more than max_allowed_packet (" + std::to_string(max_packet) + " bytes) allows");
  };
  const std::string at_bound = packets_of(mib + margin);
  const std::string past_bound = packets_of(mib + margin + 1);
  // 3145732 bytes with its header: under a limit of 4 MiB, over one of 2 MiB even with its margin
  // (2162688).
  const std::string big_packet = framed(1, filled(3 * mib));
  // 4 header bytes and 0xFFFFFB zeros make 0xFFFFFF, the most the announced length can say.
  const std::string bomb = compressed_frame(1, framed(1, std::string(chunk - 4, '\0')));
  // substr(0, 7) leaves the frame's header alone, so a fault there shows that no body was waited
  // for. Either length can be the one that is over: the announced one for the bomb, the one on the
  // wire for a body that announces 0 or 100. In the accepted cases of small packets, (size + 1003)
  // / 1004 rounds up to 1110 packets.
  struct Case {
    const char* name;
    std::size_t max_packet;
    std::string stream;
    std::size_t packets;  // handed out before the end or the fault
    std::optional<mysql::ClientError> error;
  } cases[] = {
      {"16 MiB of zeros in 16 KiB of zlib, the header alone", mib, bomb.substr(0, 7), 0, over(chunk, mib)},
      {"16 MiB of zeros in 16 KiB of zlib, all of it", mib, bomb, 0, over(chunk, mib)},
      {"announcing 16 MiB, holding a few bytes", mib, le(5, 3) + '\x01' + le(chunk, 3) + "junk!", 0,
       over(chunk, mib)},
      {"sent as it is, 16 MiB long", mib, le(chunk, 3) + '\x01' + le(0, 3), 0, over(chunk, mib)},
      {"zlib of 16 MiB that announces little", mib, le(chunk, 3) + '\x01' + le(100, 3), 0, over(chunk, mib)},
      {"small packets up to the bound", mib, compressed_frame(1, at_bound), (at_bound.size() + 1003) / 1004, {}},
      {"small packets one byte past it", mib, compressed_frame(1, past_bound).substr(0, 7), 0,
       over(past_bound.size(), mib)},
      {"below 1 MiB, the bound stays 1 MiB", 4096, compressed_frame(1, at_bound), (at_bound.size() + 1003) / 1004,
       {}},
      {"a larger max_allowed_packet, a larger bound", 4 * mib, compressed_frame(1, big_packet), 1, {}},
      {"the same packet past a smaller one", 2 * mib, compressed_frame(1, big_packet).substr(0, 7), 0,
       over(big_packet.size(), 2 * mib)},
  };
  for (const Case& c : cases) {
    mysql::Channel channel(c.max_packet);
    std::string ignored;
    channel.start_compression();
    channel.write_packet(ignored, "\x03q");  // the command: the server's answer is numbered from 1
    const Read r = feed_in(channel, c.stream, 1 << 20);
    EXPECT_EQ(r.packets.size(), c.packets) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(Channel, CompressionRoundTripsEveryLength) {
  // 0, 10 and 45 go out uncompressed. chunk - 4 and its header fill the three-byte length exactly,
  // chunk needs an empty second inner chunk, and 20 MiB is more than one compressed packet can
  // announce.
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{45}, std::size_t{5000}, chunk - 4, chunk,
                                 std::size_t{20} * 1024 * 1024}) {
    const std::string payload = filled(size);
    mysql::Channel writer(big_bound);
    writer.start_compression();
    std::string wire;
    writer.write_packet(wire, payload);
    writer.write_packet(wire, "after");
    if (size >= 5000) {
      EXPECT_LT(wire.size(), size) << size << ": compressed";
    } else {
      // For size 45 these seven bytes say 49 bytes on the wire, id 0 and an inflated length of 0.
      EXPECT_EQ(wire.substr(0, 7), le(size + 4, 3) + '\0' + le(0, 3)) << size << ": too short to compress";
    }
    const Read r = feed_compressed(wire);
    ASSERT_FALSE(r.error) << size << ": " << r.error->cause.plain();
    ASSERT_EQ(r.packets.size(), 2u) << size;
    EXPECT_TRUE(r.packets[0] == payload) << size;
    EXPECT_EQ(r.packets[1], "after") << size;
  }
}

TEST(Channel, BytesAheadOfTheSwitchToCompressionAreAFault) {
  mysql::Channel channel(big_bound);
  const std::string early = framed(0, "early");
  std::memcpy(channel.room().data(), early.data(), early.size());
  channel.received(early.size());
  // The bytes already received are framed the plain way and cannot be read as compressed packets.
  // The fault comes out at the next call of next_packet.
  channel.start_compression();
  const auto p = channel.next_packet();
  ASSERT_TRUE(std::holds_alternative<mysql::ClientError>(p));
  EXPECT_EQ(std::get<mysql::ClientError>(p), mysql::codec_error("bytes arrived before the switch to compression"));
}

}  // namespace
