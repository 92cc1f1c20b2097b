// The receive path against a scripted server in a thread of the test, over a
// Unix socket: what one answer may hold, what it may cost in memory, and the
// text the reader hands on whatever bytes arrive.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.hpp"
#include "pg/conninfo.hpp"
#include "pg/protocol.hpp"
#include "pg/reader.hpp"
#include "tls/client_config.hpp"
#include "wire.hpp"

// The largest single allocation while `watching`, to show that an announced
// length is not reserved before its bytes arrive.
namespace {
// Atomic because the replaced operator new below runs in the scripted server's thread as well as
// in the test's. Allocations of both threads count while the flag is set.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};
// Raises `largest` to n unless it is already as high. A failed exchange loads the current value
// into `seen`, so the loop ends as soon as another thread has stored something larger. It must not
// allocate, since operator new calls it.
void note_allocation(std::size_t n) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load();
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
}
}  // namespace

// Replaces the global operator for the whole test program, so allocations inside the client and
// the standard library are seen too. The array form reaches this one by default. malloc(0) may
// return null, which would look like exhausted memory, hence at least 1 byte.
void* operator new(std::size_t n) {
  note_allocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return std::malloc(n == 0 ? 1 : n);
}
// The memory came from malloc above, so the matching deletes have to be replaced along with the
// allocations.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace wire;

std::string ready(char status = 'I') { return message('Z', std::string(1, status)); }

// A session's start-up as a UTF8 database with ISO dates answers it, so that
// the session needs no settings of its own and the first query is the test's.
std::string accepted() {
  // The order of a real login: authentication accepted, parameters, key data, then the ready
  // status that ends start-up.
  return message('R', i32(0)) + parameter("server_encoding", "UTF8") + parameter("client_encoding", "UTF8") +
         parameter("DateStyle", "ISO, MDY") + message('K', i32(1) + i32(2)) + ready();
}

// One session of a scripted PostgreSQL server: start-up is answered with
// `startup` at once, every query with what `answer` gives for its text (and
// then the session ends when `hang_up`). Each wait is bounded by a time-out
// and the session by a count of queries.
class ScriptedServer {
 public:
  ScriptedServer(std::function<std::string(const std::string&)> answer, std::string startup = accepted(),
                 bool hang_up = false)
      : answer_(std::move(answer)), startup_(std::move(startup)), hang_up_(hang_up) {
    // An array and not a pointer to the literal, because mkdtemp() writes the chosen name over the
    // X's.
    char dir_template[] = "/tmp/pg-receive.XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // PostgreSQL clients look for this file name in the socket directory, with the port at its
    // end, so it has to agree with the port in conninfo(). With its NUL the path takes 37 bytes,
    // which fits sun_path.
    const std::string path = dir_ + "/.s.PGSQL.5432";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Done before the thread starts: once listen() has returned, a client may connect and waits in
    // the backlog until serve() accepts it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    // Last in the constructor, since serve() reads the members set above.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // Joined before the listener is closed and the members go, as serve() uses them. The tests
    // declare their connection after the server, so it is destroyed first; its closed socket ends
    // a pending recv() and spares this join the ten-second time-out.
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  // A host beginning with a slash is taken as the directory of a Unix socket.
  std::string conninfo() const { return "host=" + dir_ + " port=5432 user=u dbname=d"; }

 private:
  // Plays one session and returns; any failed read or write just ends it, and the test notices
  // through the client's own error.
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Makes a recv() on a silent client fail after ten seconds, so that the destructor's join
    // cannot hang on it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string header(4, '\0'), body;
    // The start-up message begins with its length and has no type byte, unlike the queries read in
    // the loop. The && keeps the order: the header must be filled before length() looks at it.
    if (read_exact(fd, header) && read_exact(fd, body, length(header) - 4) && send_all(fd, startup_)) {
      for (int n = 0; n < 64; ++n) {
        std::string type(1, '\0');
        if (!read_exact(fd, type) || !read_exact(fd, header) || !read_exact(fd, body, length(header) - 4)) break;
        // Whatever is not a simple query, such as the client's terminate message, ends the
        // session.
        if (type[0] != 'Q') break;
        // The last byte of the body is the query's NUL, which `answer_` is not given. Hanging up
        // comes after the sending, so the client still gets the whole answer first.
        if (!send_all(fd, answer_(body.substr(0, body.size() - 1))) || hang_up_) break;
      }
    }
    ::close(fd);
  }
  // Reads a big-endian length: bytes 0, 0, 1, 4 give 260. Anything below 4 or above 1 MiB becomes
  // 4, so the callers' `- 4` cannot wrap below zero and no large body is read.
  static std::size_t length(const std::string& be) {
    std::size_t n = 0;
    for (const char c : be) n = (n << 8) | static_cast<unsigned char>(c);
    return n < 4 || n > (1 << 20) ? 4 : n;
  }
  // Fills `out` to its present size, or to `size` when given. A stream socket may deliver a
  // message in pieces, hence the loop; 0 from recv() is a closed peer and -1 an error or the
  // time-out. A size of 0 succeeds without reading.
  static bool read_exact(int fd, std::string& out, std::optional<std::size_t> size = std::nullopt) {
    if (size) out.resize(*size);
    for (std::size_t got = 0; got < out.size();) {
      const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // The client may close while a large answer is still being sent, as it does after refusing
      // one. Without MSG_NOSIGNAL that would raise SIGPIPE and kill the whole test program; with
      // it send() fails and the session ends.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::function<std::string(const std::string&)> answer_;
  std::string startup_;
  bool hang_up_;
  std::string dir_;
  int listener_ = -1;
  std::thread thread_;
};

pg::ClientResult<pg::Connection> connect(const ScriptedServer& server) {
  auto info = pg::parse_conninfo(server.conninfo());
  if (!info) return pg::fail(pg::ClientError::ConnectionString);
  auto tls_config = tls::make_client_config({});
  if (!tls_config) return pg::fail(pg::ClientError::Configuration);
  return pg::Connection::connect(*info, *tls_config);
}

// The number tells the rows apart and the dots vary their length from row to row, so a wrong
// offset in the batch shows up: row 9 is "row 9..".
std::string row_value(std::size_t i) { return "row " + std::to_string(i) + std::string(i % 7, '.'); }

// A fetch answer of `rows` rows with `between` sent before every row.
std::string answer_of(std::size_t rows, const std::string& between = "") {
  // The status is T because a fetch runs inside the transaction that holds its cursor open.
  std::string out = description({"address", "text"});
  for (std::size_t i = 0; i < rows; ++i) out += between + data_row({row_value(i), "t"});
  return out + complete("FETCH " + std::to_string(rows)) + ready('T');
}

// One fetch, sent and then answered, as the reader runs it.
pg::ClientStatus fetch(pg::Connection& connection, pg::Batch& batch) {
  if (auto s = connection.send_query("fetch 1000 from morvek_rows"); !s) return s;
  return connection.receive(batch);
}

// The rows of a received batch, checked to be the ones answer_of() sent.
::testing::AssertionResult holds_rows(const pg::Batch& batch, std::size_t rows) {
  // Counts the data rows in the order they arrived and compares the first column of each with
  // row_value() of that count. A lost, doubled or swapped row therefore fails at its position,
  // while a loss at the end is caught by the total. Other messages in the batch are skipped.
  std::size_t seen = 0;
  std::vector<pg::protocol::Field> values;
  for (const auto& m : batch.messages()) {
    if (m.type != 'D') continue;
    const std::string expected = row_value(seen);
    if (!pg::protocol::data_row(batch.body(m), values) || values.size() != 2 || values[0] != expected) {
      return ::testing::AssertionFailure() << "row " << seen << " is not what was sent";
    }
    ++seen;
  }
  if (seen != rows) return ::testing::AssertionFailure() << seen << " rows, not " << rows;
  return ::testing::AssertionSuccess();
}

TEST(Receive, AnAnswerHoldsOneStatementsRowsAndNothingElse) {
  // Messages a server may send at any time. The client encoding is reported again with the value
  // it already has, which is no change and must pass.
  const std::string asides = notice(50) + message('A', i32(7) + z("channel") + z("payload")) +
                             parameter("application_name", "x") + parameter("client_encoding", "UTF8");
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: received
    std::size_t rows;
  };
  // A ready message is 6 bytes long (type, four of length, status), so inserting at size - 6 puts
  // the notice between the completion and the ready status. The limit on rows comes from the query
  // text of fetch(): 1000 rows pass, 1001 are refused. Refusals differ in kind: a length over its
  // limit is a parsing error, a well-formed message in the wrong place or with a forbidden setting
  // is an unexpected one.
  const Case cases[] = {
      {"a full batch", answer_of(1000), "", 1000},
      {"notices, notifications and parameters between the rows", answer_of(1000, asides), "", 1000},
      {"a notice after the completion", answer_of(3).insert(answer_of(3).size() - 6, notice(10)), "", 3},
      {"one row more than the fetch asked for", answer_of(1001), "unexpected message from server", 0},
      {"a second description", description({"a"}) + answer_of(1), "unexpected message from server", 0},
      {"a second completion", complete("FETCH 0") + answer_of(1), "unexpected message from server", 0},
      {"client encoding changed mid-answer", answer_of(2, parameter("client_encoding", "LATIN1")),
       "unexpected message from server", 0},
      {"SQL_ASCII reported by a UTF8 database", parameter("client_encoding", "SQL_ASCII") + answer_of(1),
       "unexpected message from server", 0},
      {"date style changed mid-answer", answer_of(2, parameter("DateStyle", "SQL, DMY")),
       "unexpected message from server", 0},
      {"date style reported again as ISO", answer_of(2, parameter("DateStyle", "ISO, DMY")), "", 2},
      {"a long notice is no short message", answer_of(1, notice(40000)), "", 1},
      {"a data row announcing 2 GiB", description({"address", "text"}) + "D" + i32(0x7fffffff),
       "error parsing response from server", 0},
      {"a completion over the short limit", std::string("C") + i32(30001) + std::string(30000, 'x'),
       "error parsing response from server", 0},
  };
  for (const auto& c : cases) {
    // One server for each case, as it accepts a single connection and a refused answer leaves the
    // session unusable.
    ScriptedServer server([&](const std::string&) { return c.answer; });
    auto connection = connect(server);
    ASSERT_TRUE(connection) << c.name << ": " << pg::text(connection.error());
    pg::Batch batch;
    const auto s = fetch(*connection, batch);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << pg::text(s.error());
      EXPECT_TRUE(holds_rows(batch, c.rows)) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(pg::text(s.error()), c.error) << c.name;
    }
  }
}

TEST(Receive, NoticesFloodingAnAnswerTakeNoRoom) {
  // 1000 rows of about 20 bytes with 16 KiB of notices before each: 16 MiB
  // that must pass through without being kept.
  std::string flood;
  for (int i = 0; i < 16; ++i) flood += notice(1000);
  ScriptedServer server([&](const std::string&) { return answer_of(1000, flood); });
  auto connection = connect(server);
  ASSERT_TRUE(connection) << pg::text(connection.error());
  pg::Batch batch;
  ASSERT_TRUE(fetch(*connection, batch));
  EXPECT_TRUE(holds_rows(batch, 1000));
  // The rows need some 20 KiB, so 2 MiB leaves ample room for a read buffer but not for the 16 MiB
  // of notices.
  EXPECT_LE(batch.capacity(), std::size_t{2} << 20) << "the buffer grew with the notices";
}

TEST(Receive, AnswersBackToBackKeepTheirOwnRows) {
  // The second answer follows the first in the same reads; both carry gaps.
  ScriptedServer server([](const std::string& sql) { return answer_of(sql == "first" ? 1000 : 5, notice(100)); });
  auto connection = connect(server);
  ASSERT_TRUE(connection) << pg::text(connection.error());
  // Both queries are sent before anything is received, so bytes of the second answer can already
  // be in hand when the first one ends. They must go to the second batch.
  ASSERT_TRUE(connection->send_query("first"));
  ASSERT_TRUE(connection->send_query("second"));
  pg::Batch first, second;
  ASSERT_TRUE(connection->receive(first));
  ASSERT_TRUE(connection->receive(second));
  // Checked only after the second receive, so the first batch must not have lost its bytes to it.
  // Both answers start at row 0, and the count is what tells them apart.
  EXPECT_TRUE(holds_rows(first, 1000));
  EXPECT_TRUE(holds_rows(second, 5));
}

TEST(Receive, AnAnnouncedLengthIsNotReservedBeforeItsBytesCome) {
  // Just under the limit for a data row; 64 KiB of it come, then the server
  // is gone.
  const std::string answer =
      description({"address", "text"}) + "D" + i32(0x3ffffff0) + i16(2) + std::string(64 * 1024, 'x');
  // Hanging up after the answer is what ends the wait for the rest of the row, of which nearly 1
  // GiB never comes.
  ScriptedServer server([&](const std::string&) { return answer; }, accepted(), true);
  auto connection = connect(server);
  ASSERT_TRUE(connection) << pg::text(connection.error());
  pg::Batch batch;
  // Reset before watching starts, and the session is already set up by then, so only this fetch is
  // measured. The server's copy of its 64 KiB answer falls into the same window, but is far below
  // the bound.
  largest = 0;
  watching = true;
  const auto s = fetch(*connection, batch);
  watching = false;
  ASSERT_FALSE(s);
  EXPECT_EQ(pg::text(s.error()), "connection closed");
  // Reserving the announced length would take one allocation of nearly 1 GiB; 4 MiB allows a
  // buffer that grows with the bytes received.
  EXPECT_LE(largest.load(), std::size_t{4} << 20);
}

TEST(Receive, StartUpMessagesAreBoundedToo) {
  // No query is reached, so the answer is never asked for; the start-up reply alone is under test.
  ScriptedServer server([](const std::string&) { return std::string(); },
                        std::string("R") + i32(30001) + std::string(30000, 'x'));
  auto connection = connect(server);
  ASSERT_FALSE(connection);
  EXPECT_EQ(pg::text(connection.error()), "error parsing response from server");
}

// Keeps what the reader hands on.
class Recorder : public rows::RowSink {
 public:
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Copies the names, as the span is only lent for the call.
  base::Status set_columns(std::span<const std::string> n) override {
    names.assign(n.begin(), n.end());
    return {};
  }
  // Copies each value for the same reason, keeping null as nullopt so that it stays apart from an
  // empty text.
  base::Status row(std::span<const rows::Value> values) override {
    auto& r = rows.emplace_back();
    for (const auto& v : values) r.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
    return {};
  }
  base::Status idle() override { return {}; }
};

TEST(Reader, HandsOnValuesAsSentAndNamesAsText) {
  struct Case {
    const char* name;
    std::string fetch_answer;
    std::string error;  // empty: the pass succeeds
    std::vector<std::string> names;
    std::vector<std::string> values;  // of the one row, when it succeeds
  };
  // The byte 0xff in a name becomes EF BF BD, the UTF-8 form of U+FFFD, while the same byte in a
  // value stays. In the two cases with a changed setting the row and its completion have already
  // arrived when the change is reported, so the reader must have checked the answer up to its
  // ready status before it hands on a row.
  const Case cases[] = {
      // The mapping decides what a value that is no text means; a name is
      // only shown and matched, and is repaired.
      {"ill-formed bytes in values are handed on as they came",
       description({"address", "text"}) + data_row({"caf\xe9", std::string_view("ok\xc3\xa9\xff\xc0\xafz")}) +
           complete("FETCH 1") + ready('T'),
       "", {"address", "text"}, {"caf\xe9", "ok\xc3\xa9\xff\xc0\xafz"}},
      {"ill-formed bytes in a column name",
       description({"address", "text", "ti\xfftle"}) + data_row({"a", "b", "c"}) + complete("FETCH 1") + ready('T'),
       "", {"address", "text", "ti\xEF\xBF\xBDtle"}, {"a", "b", "c"}},
      {"valid text passes untouched",
       description({"address", "text"}) + data_row({"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) + complete("FETCH 1") +
           ready('T'),
       "", {"address", "text"}, {"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
      {"a value far longer than one read, ill-formed at its end",
       description({"address", "text"}) + data_row({"a", std::string(1 << 20, 'v') + "\xff"}) + complete("FETCH 1") +
           ready('T'),
       "", {"address", "text"}, {"a", std::string(1 << 20, 'v') + "\xff"}},
      {"client encoding changed by the query",
       description({"address", "text"}) + data_row({"caf\xe9", "t"}) + complete("FETCH 1") +
           parameter("client_encoding", "LATIN1") + ready('T'),
       "reading: unexpected message from server", {}, {}},
      {"date style changed by the query",
       description({"address", "text"}) + data_row({"a", "t"}) + complete("FETCH 1") +
           parameter("DateStyle", "SQL, DMY") + ready('T'),
       "reading: unexpected message from server", {}, {}},
      {"more rows than the fetch asked for", answer_of(1001), "reading: unexpected message from server", {}, {}},
      {"a column described in binary",
       message('T', i16(2) + field("address") + field("text", 1)) + data_row({"a", std::string_view("\0\0\0*", 4)}) +
           complete("FETCH 1") + ready('T'),
       "reading: error parsing response from server", {}, {}},
  };
  for (const auto& c : cases) {
    // Answers by the start of the query: a fetch gets the case's answer, the closing query two
    // completions and an idle status, as it closes the cursor and commits in one text, and
    // everything before them a plain success inside a transaction.
    ScriptedServer server([&](const std::string& sql) -> std::string {
      if (sql.starts_with("fetch ")) return c.fetch_answer;
      if (sql.starts_with("close ")) return complete("CLOSE CURSOR") + complete("COMMIT") + ready('I');
      return complete("OK") + ready('T');
    });
    Recorder sink;
    // With kind_only the error is the step and the kind without the server's cause, so the
    // expected texts can be compared whole.
    const auto s = pg::read_postgresql(server.conninfo(), std::nullopt, base::Detail::kind_only, "select 1", sink);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
      EXPECT_TRUE(sink.rows.empty()) << c.name << ": no row of a refused answer is handed on";
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(sink.names, c.names) << c.name;
    // The script gives the same answer to every fetch, so a reader that fetched again after this
    // short batch would leave a second row here.
    ASSERT_EQ(sink.rows.size(), 1u) << c.name;
    std::vector<std::string> values;
    // A null turns into a text no case expects, so it cannot pass for an empty value.
    for (const auto& v : sink.rows[0]) values.push_back(v.value_or("<null>"));
    EXPECT_EQ(values, c.values) << c.name;
  }
}

}  // namespace
