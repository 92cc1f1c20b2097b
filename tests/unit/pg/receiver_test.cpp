// The answer machine against scripted bytes, without a socket: what one
// answer may hold, what it ends on, what room it takes, and that the bytes
// give the same batch however the reads split them.

#include "pg/fetch_depth.hpp"
#include "pg/receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "wire.hpp"

namespace {

using namespace wire;
using K = pg::ClientError;

std::string ready(char status = 'T') { return message('Z', std::string(1, status)); }
// As a report this reads "42P01 ERROR: no such table", the text the tests below compare with.
std::string error_response() { return message('E', z("SERROR") + z("C42P01") + z("Mno such table") + z("")); }
// The number makes a lost, repeated or swapped row visible, and the i % 7 dots vary the lengths,
// so that message borders fall at different places within a read: row 13 is "row 13" with six
// dots.
std::string row_value(std::size_t i) { return "row " + std::to_string(i) + std::string(i % 7, '.'); }

// A fetch answer of `rows` rows with `between` before every row.
std::string answer_of(std::size_t rows, const std::string& between = "") {
  std::string out = description({"address"});
  // The extra bytes follow the description and precede each row, so an answer of no rows has none
  // of them.
  for (std::size_t i = 0; i < rows; ++i) out += between + data_row({row_value(i)});
  return out + complete("FETCH " + std::to_string(rows)) + ready();
}

// What an answer ended on, as a test compares it.
struct End {
  enum Kind { Complete, Failed, NeedMore } kind;
  // Compared for Failed only, as is the flag below.
  K error = K::Io;
  // True when the session can go on after the failure; among the cases here that is the server's
  // error followed by its readiness.
  bool usable = false;
};
const End complete_end{End::Complete};
const End more{End::NeedMore};
End failed(K kind, bool usable = false) { return {End::Failed, kind, usable}; }

std::string describe(const pg::Progress& p) {
  if (std::holds_alternative<pg::Complete>(p)) return "Complete";
  if (std::holds_alternative<pg::NeedMore>(p)) return "NeedMore";
  const auto& f = std::get<pg::Failed>(p);
  return "Failed{" + std::string(pg::text(f.failure)) + (f.usable ? ", usable" : "") + "}";
}

// A failure must agree in kind and in whether the session stays usable; its cause text is left to
// the tests that look at reports.
bool ends_as(const pg::Progress& p, const End& end) {
  switch (end.kind) {
    case End::Complete: return std::holds_alternative<pg::Complete>(p);
    case End::NeedMore: return std::holds_alternative<pg::NeedMore>(p);
    case End::Failed: {
      const auto* f = std::get_if<pg::Failed>(&p);
      return f && f->failure.kind == end.error && f->usable == end.usable;
    }
  }
  return false;
}

// Feeds `bytes` to the receiver `chunk` bytes per read (0: all at once),
// advancing after each read until the answer ends or the bytes run out.
// `fed` tells how many bytes were read in.
pg::Progress take(pg::Receiver& receiver, std::string_view bytes, std::size_t chunk, std::size_t* fed = nullptr) {
  std::size_t at = 0;
  for (;;) {
    // Advancing comes before the first read, so that bytes left over from an earlier answer are
    // used first, and it happens once more after the last read, so NeedMore is returned only when
    // everything fed has been looked at.
    pg::Progress p = receiver.advance();
    if (!std::holds_alternative<pg::NeedMore>(p) || at == bytes.size()) {
      if (fed) *fed = at;
      return p;
    }
    const std::span<char> room = receiver.room();
    // The receiver has to offer this much on every round; with no room at all n would be 0 and the
    // loop would never end.
    EXPECT_GE(room.size(), pg::Receiver::read_ahead);
    // The smallest of the three wins: with 20 bytes left and a chunk of 7 the reads are 7, 7 and
    // 6. A chunk of 0 is still bound by the room, so "all at once" can take several reads.
    const std::size_t n = std::min({room.size(), bytes.size() - at, chunk == 0 ? bytes.size() : chunk});
    std::memcpy(room.data(), bytes.data() + at, n);
    receiver.received(n);
    at += n;
  }
}

// A batch as type and body of each message, to compare two of them.
std::vector<std::string> contents(const pg::Batch& batch) {
  // The bodies are copied into strings of their own, so the list stays comparable after its batch
  // is gone.
  std::vector<std::string> out;
  for (const auto& m : batch.messages()) out.push_back(m.type + std::string(batch.body(m)));
  return out;
}

TEST(Answer, OneAnswerEndsAsItsBytesSayWhateverTheReadsSplitThem) {
  // These may come between rows without ending the answer. The encoding report is among them on
  // purpose: repeating UTF8 is harmless, and only a change to another encoding fails.
  const std::string asides = notice(50) + message('A', i32(7) + z("channel") + z("payload")) +
                             parameter("application_name", "x") + parameter("client_encoding", "UTF8");
  struct Case {
    const char* name;
    std::string bytes;
    End end;
    std::size_t rows = 0;  // of a complete batch
    bool batch = true;     // false: the answer is dropped, as execute() does
  };
  // A batch holds at most 1000 rows, so 1001 fail when they are kept and pass when the answer is
  // dropped. The announced lengths are judged from the header alone: the 2 GiB row and the report
  // of 30001 bytes have no body here, yet they must end in Failed rather than in NeedMore. A
  // length counts its own four bytes, which makes 3 impossible.
  const Case cases[] = {
      {"a full batch", answer_of(1000), complete_end, 1000},
      {"an answer without rows", description({"address"}) + complete("FETCH 0") + ready(), complete_end, 0},
      {"an empty query", message('I', "") + ready(), complete_end, 0},
      {"notices, notifications and parameters between the rows", answer_of(1000, asides), complete_end, 1000},
      {"a long notice is no short message", answer_of(1, notice(40000)), complete_end, 1},
      {"date style reported again as ISO", answer_of(2, parameter("DateStyle", "ISO, DMY")), complete_end, 2},
      {"one row more than the fetch asked for", answer_of(1001), failed(K::Unexpected)},
      {"more rows than a batch, dropped", answer_of(1001), complete_end, 0, false},
      {"a second description", description({"a"}) + answer_of(1), failed(K::Unexpected)},
      {"a second completion", complete("FETCH 0") + answer_of(1), failed(K::Unexpected)},
      {"client encoding changed mid-answer", answer_of(2, parameter("client_encoding", "LATIN1")),
       failed(K::Unexpected)},
      {"client encoding changed in a dropped answer", complete("SET") + parameter("client_encoding", "LATIN1") +
       ready(), failed(K::Unexpected), 0, false},
      {"date style changed mid-answer", answer_of(2, parameter("DateStyle", "SQL, DMY")), failed(K::Unexpected)},
      {"a parameter report that does not parse", message('S', "client_encoding") + ready(), failed(K::Parse)},
      {"the server's error, then readiness", description({"address"}) + data_row({"a"}) + error_response() + ready('E'),
       failed(K::Db, true)},
      {"the server's error, then nothing", error_response(), more},
      {"an answer cut short", description({"address"}) + data_row({"a"}), more},
      {"a readiness with an unknown status", complete("FETCH 0") + ready('X'), failed(K::Parse)},
      {"COPY", message('G', std::string(1, '\0') + i16(0)), failed(K::Unexpected)},
      {"a data row announcing 2 GiB", description({"address"}) + "D" + i32(0x7fffffff), failed(K::Parse)},
      {"a completion over the short limit", std::string("C") + i32(30001) + std::string(30000, 'x'),
       failed(K::Parse)},
      {"a parameter report over the short limit", std::string("S") + i32(30001), failed(K::Parse)},
      {"a length under its own four bytes", std::string("N") + i32(3), failed(K::Parse)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> whole;
    // The undivided run has to stay first, because its batch is what the other chunk sizes are
    // compared with.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      const std::string name = std::string(c.name) + ", reads of " + std::to_string(chunk);
      pg::Receiver receiver;
      pg::ServerParameters params;
      pg::Batch batch;
      // Without a batch the answer is read to its end and its rows are dropped, so the local batch
      // stays empty and the expected count is 0.
      receiver.begin_answer(c.batch ? &batch : nullptr, params);
      const pg::Progress p = take(receiver, c.bytes, chunk);
      ASSERT_TRUE(ends_as(p, c.end)) << name << ": " << describe(p);
      // Rows may already have been taken in when the fault shows, as with the 1001st row, and they
      // must not be left for the caller.
      if (c.end.kind == End::Failed) {
        EXPECT_TRUE(batch.messages().empty()) << name << ": a failed answer leaves no rows";
      }
      if (c.end.kind != End::Complete) continue;
      EXPECT_EQ(batch.rows(), c.rows) << name;
      std::size_t row = 0;
      for (const auto& m : batch.messages()) {
        // The batch keeps the row description among its messages too, so only data rows are
        // counted and compared.
        if (m.type != 'D') continue;
        // The expected message is built whole and loses its type and length, since a batch's body
        // has neither.
        const std::string expected = data_row({row_value(row++)}).substr(pg::protocol::header_size);
        ASSERT_EQ(batch.body(m), expected) << name << ": row " << row - 1;
      }
      if (chunk == 0) whole = contents(batch);
      EXPECT_EQ(contents(batch), whole) << name << ": not the batch the bytes give in one read";
    }
  }
}

TEST(Answer, AServerErrorIsNotedAndOutlivesTheSession) {
  pg::Receiver receiver;
  pg::ServerParameters params;
  pg::Batch batch;
  receiver.begin_answer(&batch, params);
  // An error does not end the answer; the readiness after it does. Until then the receiver asks
  // for more, but it already holds the report.
  EXPECT_TRUE(std::holds_alternative<pg::NeedMore>(take(receiver, error_response(), 0)));
  EXPECT_TRUE(receiver.error_reported()) << "losing the session now is the server's error";
  EXPECT_EQ(receiver.report().plain(), "42P01 ERROR: no such table");
  // The next answer starts without it.
  receiver.begin_answer(&batch, params);
  // Beginning an answer clears the note, so an old error cannot be blamed for a later loss of the
  // session.
  EXPECT_FALSE(receiver.error_reported());
  EXPECT_TRUE(receiver.report().empty());
}

TEST(Answer, TheFirstReportThatSaysSomethingIsTheFailuresCause) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::string other = message('E', z("SFATAL") + z("C57P01") + z("Mbye") + z(""));
  // A report with no fields at all, which must not take the place of one that follows and has a
  // message.
  const std::string empty = message('E', z(""));
  const Case cases[] = {
      {"a second report", error_response() + other + ready('E')},
      {"an empty report first", empty + error_response() + ready('E')},
      {"a fault after the report", error_response() + message('G', std::string(1, '\0') + i16(0))},
  };
  for (const auto& c : cases) {
    pg::Receiver receiver;
    pg::ServerParameters params;
    pg::Batch batch;
    receiver.begin_answer(&batch, params);
    const pg::Progress p = take(receiver, c.answer, 0);
    const auto* failed = std::get_if<pg::Failed>(&p);
    ASSERT_TRUE(failed) << c.name;
    // Only the cause is compared, not the kind. In the last case the answer ends on the COPY
    // message without any readiness, and the server's earlier report is still given as the cause.
    EXPECT_EQ(failed->failure.cause.plain(), "42P01 ERROR: no such table") << c.name;
  }
}

TEST(Answer, AnswersBackToBackKeepTheirOwnRows) {
  // Both answers arrive in one read; the second stays unread until it is asked for.
  const std::string first = answer_of(1000, notice(100));
  const std::string second = answer_of(5, notice(100));
  pg::Receiver receiver;
  pg::ServerParameters params;
  pg::Batch a, b;
  receiver.begin_answer(&a, params);
  std::size_t fed = 0;
  ASSERT_TRUE(std::holds_alternative<pg::Complete>(take(receiver, first + second, 0, &fed)));
  EXPECT_TRUE(receiver.holds_unread());
  receiver.begin_answer(&b, params);
  // No bytes are fed in between: the second answer must complete from what the first read left in
  // the buffer.
  ASSERT_TRUE(std::holds_alternative<pg::Complete>(receiver.advance()));
  EXPECT_FALSE(receiver.holds_unread());
  EXPECT_EQ(a.rows(), 1000u);
  EXPECT_EQ(b.rows(), 5u);
  // Index 0 is the description and the notices are not kept, so row n stands at index n + 1; the
  // last of the 1000 rows is therefore message 1000.
  EXPECT_EQ(b.body(b.messages()[1]), data_row({row_value(0)}).substr(pg::protocol::header_size));
  // The first batch is intact after the second was taken into the buffer it gave back.
  EXPECT_EQ(a.body(a.messages()[1000]), data_row({row_value(999)}).substr(pg::protocol::header_size));
}

TEST(Answer, TheRoomFollowsTheBytesThatCameNotTheLengthsAnnounced) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t most_capacity;
  };
  std::string flood;
  for (int i = 0; i < 16; ++i) flood += notice(1000);
  const Case cases[] = {
      // 1000 rows of about 20 bytes with 16 KiB of notices before each: 16 MiB
      // that must pass through without being kept.
      {"notices flooding an answer", answer_of(1000, flood), std::size_t{2} << 20},
      // Just under the limit for a data row, of which 64 KiB come.
      {"a data row announcing 1 GiB", description({"address"}) + "D" + i32(0x3ffffff0) + std::string(64 * 1024, 'x'),
       std::size_t{1} << 20},
  };
  for (const auto& c : cases) {
    pg::Receiver receiver;
    pg::ServerParameters params;
    pg::Batch batch;
    receiver.begin_answer(&batch, params);
    // Reads of 64 KiB keep the input itself from forcing a large buffer, so any excess comes from
    // what the receiver keeps or reserves.
    const pg::Progress p = take(receiver, c.bytes, 64 * 1024);
    if (std::holds_alternative<pg::Complete>(p)) {
      EXPECT_LE(batch.capacity(), c.most_capacity) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<pg::NeedMore>(p)) << c.name << ": " << describe(p);
      // The answer is unfinished, so the receiver is measured instead of the batch: the bytes fed
      // plus the room still offered. Reserving the announced length at once would go far beyond
      // the 1 MiB allowed.
      EXPECT_LE(receiver.room().size() + c.bytes.size(), c.most_capacity) << c.name;
    }
  }
}

// One answer of big rows grows the buffers; the answers after it, of small
// rows, give the room back: within two answers (the receiver and the batch
// trade storage) both are at their normal size again.
TEST(Answer, BuffersGoBackToTheirNormalSizeAfterAnAnswerOfBigRows) {
  std::string big = description({"address"});
  // Eight rows of 512 KiB make 4 MiB, the least capacity the batch must show below.
  for (int i = 0; i < 8; ++i) big += data_row({std::string(512 * 1024, 'x')});
  big += complete("FETCH 8") + ready();
  pg::Receiver receiver;
  pg::ServerParameters params;
  pg::Batch batch;
  receiver.begin_answer(&batch, params);
  ASSERT_TRUE(std::holds_alternative<pg::Complete>(take(receiver, big, 64 * 1024)));
  EXPECT_GE(batch.capacity(), std::size_t{4} << 20);
  for (int answers = 0; answers < 3; ++answers) {
    // The same batch is passed each time, because the storage moves between it and the receiver; a
    // new batch would hide a large buffer that keeps changing places.
    receiver.begin_answer(&batch, params);
    ASSERT_TRUE(std::holds_alternative<pg::Complete>(take(receiver, answer_of(5), 0)));
    EXPECT_EQ(batch.rows(), 5u);
  }
  EXPECT_LE(batch.capacity(), net::receive_normal_size);
  EXPECT_LE(receiver.room().size(), net::receive_normal_size);
}

TEST(Answer, ParameterReportsUpdateTheSession) {
  pg::Receiver receiver;
  pg::ServerParameters params;
  // The parameters are updated even though there is no batch and the answer's messages are
  // dropped.
  receiver.begin_answer(nullptr, params);
  ASSERT_TRUE(std::holds_alternative<pg::Complete>(
      take(receiver, complete("SET") + parameter("default_transaction_read_only", "on") + ready('I'), 0)));
  EXPECT_EQ(params.default_transaction_read_only, true);
}

TEST(FetchDepth, DeepensOnlyWhileAnswersHadToBeWaitedFor) {
  struct Case {
    const char* name;
    std::vector<bool> waited;  // one per full batch
    std::vector<std::size_t> depth;
  };
  // The depth starts at 1 and each wait adds one, up to 8: nine waits give 2 to 8 and then 8 twice
  // more. It does not go down again, so one wait followed by two batches without any stays at 2.
  const Case cases[] = {
      {"never waited", {false, false, false}, {1, 1, 1}},
      {"waited once", {true, false, false}, {2, 2, 2}},
      {"always waited", {true, true, true, true, true, true, true, true, true},
       {2, 3, 4, 5, 6, 7, 8, 8, 8}},
  };
  for (const auto& c : cases) {
    // One object serves a whole case, since the depth depends on all the batches before.
    pg::FetchDepth depth;
    std::vector<std::size_t> got;
    for (const bool w : c.waited) got.push_back(depth.after_full_batch(w));
    EXPECT_EQ(got, c.depth) << c.name;
  }
}

}  // namespace
