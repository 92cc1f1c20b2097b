// Passes against a real MariaDB server: what the host reads on standard output
// and standard error, and the exit status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/mysql_servers.hpp"

namespace {

using my_servers::dsn;
using my_servers::pass;
using my_servers::query;
using my_servers::records;

// Runs whole passes of the adapter against live MariaDB servers and compares the record lines, the
// error text and the exit status with literal expectations. A test builds the configuration with
// `query` plus any cursor lines, picks a server through `dsn`, hands both to `pass`, and looks at
// what `records` leaves once the hello line is gone. Most tests loop over a table of cases, whose
// name goes into the failure message. The fixture holds no state and only skips when the servers
// are not set up. The test that kills a server uses that instance up, so it needs freshly started
// servers for another run.
class MysqlReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  }
};

// Builds the record expected for row `i` of `pass_docs`; 7 gives address doc-7, text "body 7" and
// title "Title 7". Records are compared as whole strings, so the order of the fields here is part
// of what is tested.
std::string doc_line(int i) {
  const std::string n = std::to_string(i);
  return "{\"t\":\"doc\",\"address\":\"doc-" + n + "\",\"text\":\"body " + n + "\",\"title\":\"Title " + n +
         "\",\"language\":\"en\"}";
}

TEST_F(MysqlReader, FullPassWithMarksTheSameForBothSchemes) {
  // `id` is selected for the cursor alone and appears in marks, never in a document. `query` ends
  // its line with a newline, so further settings can simply be appended.
  const std::string config =
      query("select address, body as text, title, lang as language, id from pass_docs") + "cursor_column = \"id\"\n";
  std::vector<std::string> expected;
  // A mark follows each thousandth row: after 1000 and after 2000. The last 500 rows are covered
  // by the closing mark at 2500, so the list holds 2500 documents, three marks and the done
  // record, 2504 lines.
  for (int i = 1; i <= 2500; ++i) {
    expected.push_back(doc_line(i));
    if (i % 1000 == 0) expected.push_back("{\"t\":\"mark\",\"cursor\":\"" + std::to_string(i) + "\"}");
  }
  expected.push_back("{\"t\":\"mark\",\"cursor\":\"2500\"}");
  expected.push_back("{\"t\":\"done\",\"complete\":true}");

  for (const char* scheme : {"mysql", "mariadb"}) {
    const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT", my_servers::native, scheme), config);
    EXPECT_EQ(outcome.status, 0) << scheme << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << scheme;
    // `records` drops the hello line, so its presence has to be checked on the raw output.
    EXPECT_TRUE(testing_support::lines(outcome.out).front().starts_with("{\"t\":\"hello\"")) << scheme;
    EXPECT_EQ(records(outcome), expected) << scheme;
  }

  // Resuming reads from the cursor value on.
  const auto resumed = pass(dsn("ADAPTER_TEST_MY_PORT"), config + "cursor = \"2499\"\n");
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // The cursor is inclusive: starting at 2499 delivers row 2499 again, then 2500. A resumed pass
  // has not seen the earlier rows, so its done record says `complete` false.
  EXPECT_EQ(records(resumed), (std::vector<std::string>{doc_line(2499), doc_line(2500), "{\"t\":\"mark\",\"cursor\":\"2500\"}",
                                                        "{\"t\":\"done\",\"complete\":false}"}));
}

TEST_F(MysqlReader, UrlParametersReachTheClient) {
  const std::string config =
      query("select address, body as text, title, lang as language, id from pass_docs") + "cursor_column = \"id\"\n";
  // This pass without URL parameters is the yardstick. It must succeed, or the cases below would
  // be compared with the output of a failure.
  const auto plain = pass(dsn("ADAPTER_TEST_MY_PORT"), config);
  ASSERT_EQ(plain.status, 0) << plain.err;

  const std::string socket_path = my_servers::setting("ADAPTER_TEST_MY_SOCKET");
  struct Case {
    const char* name;
    std::string dsn;
  };
  // Each URL changes how the connection is made or tuned, and none may change what is read. The
  // last case goes through the Unix socket instead of TCP, which is why it names localhost and
  // gives a path.
  const Case cases[] = {
      {"compression and every socket setting",
       dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", my_servers::setting("ADAPTER_TEST_MY_HOST"),
           "?compress=true&tcp_connect_timeout_ms=2500&tcp_user_timeout_ms=10000&tcp_keepalive_time_ms=30000"
           "&tcp_keepalive_probe_interval_secs=5&tcp_keepalive_probe_count=3&max_allowed_packet=16777216")},
      // The server fills its compressed packets with rows up to its own
      // buffer's size, whatever the client's bound on one packet.
      {"compression with a small max_allowed_packet",
       dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", my_servers::setting("ADAPTER_TEST_MY_HOST"),
           "?compress=true&max_allowed_packet=4096")},
      {"pool settings have no effect",
       dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", my_servers::setting("ADAPTER_TEST_MY_HOST"),
           "?pool_min=1&pool_max=2&check_health=true&reset_connection=false&stmt_cache_size=0&prefer_socket=false")},
      {"the server's Unix socket", dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", "localhost",
                                       "?socket=" + socket_path)},
  };
  for (const Case& c : cases) {
    const auto outcome = pass(c.dsn, config);
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    // Compares the full output, hello record included, byte for byte with the plain pass.
    EXPECT_EQ(outcome.out, plain.out) << c.name;
  }
}

// A keep-alive value the socket cannot take fails the connection, never runs
// with some other value (a huge idle time once wrapped round to one second);
// with keep-alive off, its other values are not used at all.
TEST_F(MysqlReader, KeepAliveValuesTheSocketRefusesFailTheConnection) {
  const std::string config = query("select 'a' as address, 'b' as text");
  struct Case {
    const char* name;
    const char* params;
    const char* err;  // "" for a pass that succeeds
  };
  // The time is given in milliseconds and the socket takes seconds: 32767000 is 32767 s and
  // passes, 32768000 is one second more and is refused. An interval of 0 is refused by itself, yet
  // passes next to a keep-alive time of 0, which turns keep-alive off. The largest 64-bit value is
  // refused as an idle time but accepted as a user time-out.
  const Case cases[] = {
      {"the largest idle time", "?tcp_keepalive_time_ms=18446744073709551615",
       "adapter-sql: connecting: IoError { Invalid argument }\n"},
      {"an idle time past Linux's 32767 s", "?tcp_keepalive_time_ms=32768000",
       "adapter-sql: connecting: IoError { Invalid argument }\n"},
      {"the longest idle time Linux takes", "?tcp_keepalive_time_ms=32767000", ""},
      {"a probe count past 127", "?tcp_keepalive_probe_count=128", "adapter-sql: connecting: IoError { Invalid argument }\n"},
      {"an interval of 0", "?tcp_keepalive_probe_interval_secs=0", "adapter-sql: connecting: IoError { Invalid argument }\n"},
      {"keep-alive off: its interval is not used", "?tcp_keepalive_time_ms=0&tcp_keepalive_probe_interval_secs=0", ""},
      {"the largest user time-out", "?tcp_user_timeout_ms=18446744073709551615", ""},
  };
  for (const Case& c : cases) {
    const auto outcome =
        pass(dsn("ADAPTER_TEST_MY_PORT_NOTLS", my_servers::native, "mysql", my_servers::setting("ADAPTER_TEST_MY_HOST"),
                 c.params),
             config);
    EXPECT_EQ(outcome.err, c.err) << c.name;
    // The expected status follows from the expected error text: an empty one means a pass that
    // ends with 0, anything else one that ends with 1.
    EXPECT_EQ(outcome.status, *c.err == '\0' ? 0 : 1) << c.name;
  }
}

TEST_F(MysqlReader, AGivenSocketIsUsedWhateverTheHost) {
  // The server sees a session through its socket as one from localhost,
  // and one over TCP as one from the address it came from.
  const std::string config = query("select substring_index(user(), '@', -1) as address, 'x' as text");
  const std::string socket = "?socket=" + my_servers::setting("ADAPTER_TEST_MY_SOCKET");
  struct Case {
    const char* name;
    std::string dsn;
    const char* seen_from;
  };
  // The first case shows what TCP looks like, so that "localhost" in the others proves the socket
  // was used. The last one names a host and port where a TCP attempt would fail, so its success
  // shows that they are not tried.
  const Case cases[] = {
      {"no socket: TCP", dsn("ADAPTER_TEST_MY_PORT"), "127.0.0.1"},
      {"a socket and the host localhost", dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", "localhost", socket),
       "localhost"},
      {"a socket and an address", dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", "127.0.0.1", socket),
       "localhost"},
      {"a socket and a port nothing listens on",
       dsn("ADAPTER_TEST_MY_PORT_VICTIM", my_servers::native, "mysql", "127.0.0.2", socket), "localhost"},
  };
  for (const Case& c : cases) {
    const auto outcome = pass(c.dsn, config);
    ASSERT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    EXPECT_EQ(records(outcome).front(), std::string(R"({"t":"doc","address":")") + c.seen_from + R"(","text":"x"})")
        << c.name;
  }
}

TEST_F(MysqlReader, ValuesArriveAsTextNullOrRepairedUtf8) {
  struct Case {
    const char* name;
    const char* column;
    std::vector<std::string> expected;  // the row records for ids 1, 2, 3
  };
  // Row 1 holds NULL, row 2 an empty value and row 3 real content. The last case differs in row 1,
  // because `concat_ws` leaves NULL arguments out and returns an empty string, so the reason there
  // is "empty" and not "null". In the varbinary case the literal is split before the b, since a
  // hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"NULL, empty and UTF-8 text", "title",
       {R"({"t":"skip","address":"1","reason":"the `text` column is null"})",
        R"({"t":"skip","address":"2","reason":"the `text` column is empty"})",
        "{\"t\":\"doc\",\"address\":\"3\",\"text\":\"caf\xC3\xA9\"}"}},
      {"varbinary bytes that are not UTF-8", "bin",
       {R"({"t":"skip","address":"1","reason":"the `text` column is null"})",
        R"({"t":"skip","address":"2","reason":"the `text` column is empty"})",
        "{\"t\":\"doc\",\"address\":\"3\",\"text\":\"a\xEF\xBF\xBD" "b\"}"}},
      {"blob with a truncated sequence at the end", "blob_col",
       {R"({"t":"skip","address":"1","reason":"the `text` column is null"})",
        R"({"t":"skip","address":"2","reason":"the `text` column is empty"})",
        "{\"t\":\"doc\",\"address\":\"3\",\"text\":\"\xC3\xA9\xE2\x82\x8C\xF0\x9F\x98\x80\xEF\xBF\xBD\"}"}},
      {"latin1 column converted by the server", "latin",
       {R"({"t":"skip","address":"1","reason":"the `text` column is null"})",
        R"({"t":"skip","address":"2","reason":"the `text` column is empty"})",
        "{\"t\":\"doc\",\"address\":\"3\",\"text\":\"\xC3\xA9\"}"}},
      {"numbers and dates in the server's text form", "concat_ws('|', num, day)",
       {R"({"t":"skip","address":"1","reason":"the `text` column is empty"})",
        R"({"t":"doc","address":"2","text":"0.000|2024-02-29"})",
        R"({"t":"doc","address":"3","text":"12.500|1999-12-31"})"}},
  };
  for (const Case& c : cases) {
    // Without `order by` the server could return the rows in another order, and the comparison
    // below depends on it.
    const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT"),
                              query(std::string("select id as address, ") + c.column + " as text from value_kinds order by id"));
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    auto expected = c.expected;
    expected.push_back("{\"t\":\"done\",\"complete\":true}");
    EXPECT_EQ(records(outcome), expected) << c.name;
  }
}

// Values that sit next to each other in the server's row: a sequence cut at
// the end of one value, or a stray byte at the start of the next, must be
// repaired in its own value, whatever the lengths between them look like.
TEST_F(MysqlReader, IllFormedBytesAtTheEdgesOfNeighbouringValues) {
  // U+FFFD, the replacement character, in UTF-8. One of them stands for each ill-formed sequence
  // in these cases, whether that is a stray byte or a cut sequence of two or three bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    const char* columns;  // after `1 as address`
    // The fields come in the record's own order, text, title, language, url, whatever the order of
    // the columns in the query. A column that is NULL has no field.
    std::string fields;   // the record after "address":"1"
  };
  // In the server's row each value follows its length, so length bytes lie between neighbouring
  // values and can look like UTF-8. 169 is 0xA9, which after a cut C3 would read as é. 49985 is
  // 0xC341, sent low byte first, so C3 stands right before the value's A9. 400 bytes, from 200
  // times é, is 0x0190 and puts 0x90 in the length. 70000 needs a marker byte and three length
  // bytes. Repairing the row as one run of bytes would get these wrong.
  const Case cases[] = {
      {"a cut sequence before a value of 169 bytes that starts with a continuation byte",
       "'x' as text, x'C3' as title, concat(x'A9', repeat('b', 168)) as url",
       R"("text":"x","title":")" + fffd + R"(","url":")" + fffd + std::string(168, 'b') + "\""},
      {"a value whose length ends in a lead byte and that starts with a continuation byte",
       "concat(x'A9', repeat('a', 49984)) as text", R"("text":")" + fffd + std::string(49984, 'a') + "\""},
      {"a cut sequence, a NULL, then a continuation byte", "'x' as text, x'E282' as title, NULL as language, x'AC' as url",
       R"("text":"x","title":")" + fffd + R"(","url":")" + fffd + "\""},
      {"valid values around a length with a byte above 0x7F", "'é' as title, repeat('é', 200) as text, 'é' as url",
       R"("text":")" + [] { std::string t; for (int i = 0; i < 200; ++i) t += "é"; return t; }() +
           R"(","title":"é","url":"é")"},
      {"a cut four-byte sequence before a value with a four-byte length", "x'F09F98' as title, repeat('a', 70000) as text",
       R"("text":")" + std::string(70000, 'a') + R"(","title":")" + fffd + "\""},
  };
  for (const Case& c : cases) {
    const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT"), query(std::string("select 1 as address, ") + c.columns));
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    // The query yields a single row and no cursor column is set, so one document and the done
    // record are the whole output, with no mark between them.
    EXPECT_EQ(records(outcome), (std::vector<std::string>{R"({"t":"doc","address":"1",)" + c.fields + "}",
                                                          R"({"t":"done","complete":true})"}))
        << c.name;
  }
}

TEST_F(MysqlReader, CursorLiteralsWithBackslashesAndApostrophesUnderBothSqlModes) {
  struct Case {
    const char* name;
    // Written as a TOML string, where a doubled backslash stands for one: "a\\b" is the cursor
    // a\b.
    const char* cursor_toml;
    std::vector<std::string> addresses;
  };
  // The addresses are in JSON's escaped form, which also doubles a backslash. The table's keys in
  // order are a\b, a\c'd, b'c, b followed by two backslashes, and c. Each case starts at its own
  // key, inclusive, so a cursor quoted wrongly for SQL would show as a failed query or a different
  // first row.
  const Case cases[] = {
      {"backslash", R"("a\\b")", {R"(a\\b)", R"(a\\c'd)", "b'c", R"(b\\\\)", "c"}},
      {"backslash and apostrophe", R"("a\\c'd")", {R"(a\\c'd)", "b'c", R"(b\\\\)", "c"}},
      {"apostrophe", R"("b'c")", {"b'c", R"(b\\\\)", "c"}},
      {"two backslashes", R"("b\\\\")", {R"(b\\\\)", "c"}},
  };
  // With NO_BACKSLASH_ESCAPES a backslash in an SQL string is an ordinary character; without it,
  // it begins an escape. A literal that is right in one mode can be wrong in the other, so the
  // same cases run on both instances and expect the same rows.
  for (const char* port : {"ADAPTER_TEST_MY_PORT", "ADAPTER_TEST_MY_PORT_NOTLS"}) {
    for (const Case& c : cases) {
      const auto outcome = pass(dsn(port), query("select k as address, body as text, k from cursor_quotes") +
                                               "cursor_column = \"k\"\ncursor = " + c.cursor_toml + "\n");
      ASSERT_EQ(outcome.status, 0) << port << ", " << c.name << ": " << outcome.err;
      const auto got = records(outcome);
      std::vector<std::string> addresses;
      for (const auto& line : got) {
        const auto at = line.find("\"address\":\"");
        // Marks and the done record carry no address and are passed over.
        if (at == std::string::npos) continue;
        // 11 is the length of the searched text, the key with its quotes, the colon and the
        // opening quote. The value ends where the `text` field begins and is kept escaped, as in
        // the expected lists.
        const auto start = at + 11;
        addresses.push_back(line.substr(start, line.find("\",\"text\"") - start));
      }
      EXPECT_EQ(addresses, c.addresses) << port << ", " << c.name;
      EXPECT_EQ(got.back(), "{\"t\":\"done\",\"complete\":false}") << port << ", " << c.name;
      // The mark stands just before the done record. It is c in each case, since c is the last row
      // whatever the starting point.
      EXPECT_EQ(got[got.size() - 2], "{\"t\":\"mark\",\"cursor\":\"c\"}") << port << ", " << c.name;
    }
  }
}

TEST_F(MysqlReader, TimestampsInUtcThroughADaylightSavingChange) {
  // The server runs in Europe/Berlin, where 2024-10-27 02:00-03:00 happens twice.
  const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT"),
                            query("select id as address, ts as text, dt as title, ts from dst_times") +
                                "cursor_column = \"ts\"\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The rows come in the order of `ts`, not of the id, so row 5 from March is first. Local 02:15
  // occurs twice: row 1 at 00:15 UTC, with summer time two hours ahead, and row 3 at 01:15 UTC,
  // one hour ahead. `dt` is the same for both, and only `ts` in UTC tells them apart, which a
  // cursor needs.
  EXPECT_EQ(records(outcome),
            (std::vector<std::string>{
                R"({"t":"doc","address":"5","text":"2024-03-31 01:30:00","title":"2024-03-31 03:30:00"})",
                R"({"t":"doc","address":"1","text":"2024-10-27 00:15:00","title":"2024-10-27 02:15:00"})",
                R"({"t":"doc","address":"2","text":"2024-10-27 00:45:00","title":"2024-10-27 02:45:00"})",
                R"({"t":"doc","address":"3","text":"2024-10-27 01:15:00","title":"2024-10-27 02:15:00"})",
                R"({"t":"doc","address":"4","text":"2024-10-27 01:45:00","title":"2024-10-27 02:45:00"})",
                R"({"t":"mark","cursor":"2024-10-27 01:45:00"})", R"({"t":"done","complete":true})"}));

  // Resuming inside the repeated local hour misses nothing.
  const auto resumed = pass(dsn("ADAPTER_TEST_MY_PORT"),
                            query("select id as address, ts as text, ts from dst_times") +
                                "cursor_column = \"ts\"\ncursor = \"2024-10-27 00:45:00\"\n");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // Rows 2, 3 and 4, then the mark and the done record. Row 2 is the cursor's own row and is read
  // again.
  EXPECT_EQ(records(resumed).size(), 5u) << resumed.out;
}

TEST_F(MysqlReader, FailuresEndWithOneErrorLine) {
  struct Case {
    const char* name;
    std::string dsn;
    std::string config;
    std::string error;
  };
  const std::string user = my_servers::setting("ADAPTER_TEST_MY_NATIVE_USER");
  const std::string host = my_servers::setting("ADAPTER_TEST_MY_HOST");
  const std::string port = my_servers::setting("ADAPTER_TEST_MY_PORT");
  // The words after "adapter-sql:" show how far a pass got: "connecting", "the query", or
  // "reading" once rows are under way. The database case adds "_missing" to the end of the URL,
  // which is where the database name stands. An update returns no columns, hence the empty list in
  // its message. In the last case rows up to 2999 satisfy the condition, and at 3000 the subquery
  // yields two rows, so the error arrives after the query itself was accepted.
  const Case cases[] = {
      {"wrong password", "mysql://" + user + ":wrong@" + host + ":" + port + "/adapter_test", query("select 1"),
       "adapter-sql: connecting: MySqlError { ERROR 1045 (28000): Access denied for user '" + user + "'@'" + host +
           "' (using password: YES) }\n"},
      {"unknown database", dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", host) + "_missing", query("select 1"),
       "adapter-sql: connecting: MySqlError { ERROR 1044 (42000): Access denied for user '" + user + "'@'%' to database "
       "'adapter_test_missing' }\n"},
      {"unknown table", dsn("ADAPTER_TEST_MY_PORT"), query("select address, text from no_such_table"),
       "adapter-sql: the query: MySqlError { ERROR 1146 (42S02): Table 'adapter_test.no_such_table' doesn't exist }\n"},
      {"missing required columns", dsn("ADAPTER_TEST_MY_PORT"), query("select id, body from no_address"),
       "adapter-sql: the query returns id, body, and a document needs a column named address and text — name them "
       "with `as`\n"},
      {"a statement without a result set", dsn("ADAPTER_TEST_MY_PORT"), query("update touched set n = n + 1"),
       "adapter-sql: the query returns , and a document needs a column named address and text — name them with "
       "`as`\n"},
      {"an error in the middle of the result", dsn("ADAPTER_TEST_MY_PORT"),
       query("select seq as address, 'x' as text from seq_1_to_5000 where if(seq < 3000, 1, "
             "(select 1 union select 2)) = 1"),
       "adapter-sql: reading: MySqlError { ERROR 1242 (21000): Subquery returns more than 1 row }\n"},
  };
  for (const Case& c : cases) {
    const auto outcome = pass(c.dsn, c.config);
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.err, c.error) << c.name;
    const auto got = records(outcome);
    // Documents may have been written before the failure, so they are allowed here. What must not
    // appear is a done record at the end, which would tell the host that the pass finished.
    EXPECT_TRUE(got.empty() || !got.back().starts_with("{\"t\":\"done\"")) << c.name;
  }
}

TEST_F(MysqlReader, EmptyResultAndMultipleStatements) {
  const auto empty = pass(dsn("ADAPTER_TEST_MY_PORT"), query("select address, text from empty_docs"));
  EXPECT_EQ(empty.status, 0) << empty.err;
  // With no row there is no cursor value to report, and an empty result still counts as a complete
  // pass.
  EXPECT_EQ(records(empty), (std::vector<std::string>{R"({"t":"done","complete":true})"}));

  // Only the first result is read; the second is never mapped.
  const auto multi = pass(dsn("ADAPTER_TEST_MY_PORT"),
                          query("select 'first' as address, 'one' as text; select 'second' as address, 'two' as text"));
  EXPECT_EQ(multi.status, 0) << multi.err;
  EXPECT_EQ(records(multi), (std::vector<std::string>{R"({"t":"doc","address":"first","text":"one"})",
                                                       R"({"t":"done","complete":true})"}));
}

TEST_F(MysqlReader, UnknownUrlParameterMakesNoConnectionAttempt) {
  // A listener of our own stands where the server would be.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // `addr` has port 0, which makes the kernel pick a free one; `getsockname` then reads back which
  // it was. The address is loopback, so nothing outside the machine can connect and spoil the
  // check.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const auto outcome = pass("mysql://u@127.0.0.1:" + port + "/d?ssl_mode=required", query("select 1"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "adapter-sql: `dsn`: Unknown URL parameter `ssl_mode'\n");
  // The kernel completes connections for a listening socket and queues them even when nobody
  // accepts. An attempt made during the pass would therefore still be found here, after the
  // adapter has ended.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the adapter connected";
  close(listener);
}

TEST_F(MysqlReader, EndsPromptlyWhenTheMappingFailsEarlyInAHugeResult) {
  const auto start = std::chrono::steady_clock::now();
  // Row 10 has a null address and ends the pass after nine good rows, with almost a hundred
  // million still to come. Reading on to the end of the result before closing would take far
  // longer than the limit below.
  const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT"),
                            query("select if(seq = 10, null, seq) as address, 'x' as text from seq_1_to_100000000"));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "adapter-sql: a row has no `address`, or it is null\n");
  const auto got = records(outcome);
  // Rows 1 to 9 and nothing after them: no mark, as no cursor column is set, and no done record.
  // The size is asserted first because `back` needs a record.
  ASSERT_EQ(got.size(), 9u) << outcome.out;
  EXPECT_EQ(got.back(), R"({"t":"doc","address":"9","text":"x"})");
  EXPECT_LT(seconds, 10.0) << "the rest of the result was read";
}

TEST_F(MysqlReader, ServerKilledInTheMiddleOfAPass) {
  std::ifstream pid_file(my_servers::setting("ADAPTER_TEST_MY_VICTIM_PIDFILE"));
  pid_t pid = 0;
  // Stops the test before `pid` can be used unset: a `kill` with 0 would signal the test's own
  // process group.
  ASSERT_TRUE(pid_file >> pid) << "the victim server is not running (it serves one run of this test)";
  // Killed once the host has seen rows, however long the server takes to
  // send the first: the failure is then one of reading, never of the query.
  testing_support::TempDir dir;
  // `pass` offers no way to act while the adapter runs, so the launch is put together here with a
  // callback on its output, and the redaction that `pass` does is repeated afterwards.
  testing_support::Launch launch;
  // The sleep in the query slows the server down: a hundred million rows at 0.0002 s each take at
  // least 20000 s, so the result cannot end before the kill.
  launch.args = {"--morvek-interface", "1", "--config",
                 dir.write("adapter.toml", "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" +
                                               query("select seq as address, 'x' as text from seq_1_to_100000000 "
                                                     "where sleep(0.0002) = 0"))};
  launch.env = {{"ADAPTER_DSN", dsn("ADAPTER_TEST_MY_PORT_VICTIM")}};
  bool killed = false;
  launch.on_output = [&](const std::string& seen) {
    // Waits for the first document and acts once. After the kill the process number may be given
    // to another process, so a second signal must not be sent.
    if (killed || seen.find("{\"t\":\"doc\"") == std::string::npos) return;
    killed = true;
    // SIGKILL leaves the server no chance to send a shutdown error, so the client sees a broken
    // connection (IoError) and not a message from the server (MySqlError).
    kill(pid, SIGKILL);
  };
  auto outcome = testing_support::run_adapter(launch);
  outcome.out = my_servers::redact(outcome.out);
  outcome.err = my_servers::redact(outcome.err);
  ASSERT_TRUE(killed) << "no row reached the host\n" << outcome.err;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "adapter-sql: reading: IoError { Lost connection to server during query }\n");
  const auto got = records(outcome);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), R"({"t":"doc","address":"1","text":"x"})");
  // The output ends with a document: the pass has written neither a mark nor a done record after
  // the loss.
  EXPECT_TRUE(got.back().starts_with("{\"t\":\"doc\"")) << got.back();
}

// A binary column can hold any bytes. Only read, they are repaired; as an
// address or a cursor value they end the pass, since repaired, doc\x80 and
// doc\x81 would be one document and a mark a value no row had. Converted to
// hex in the query they are distinct text.
TEST_F(MysqlReader, BinaryAddressOrCursorThatIsNotUtf8EndsThePass) {
  const std::string advice = " is not valid UTF-8 \u2014 convert it in the query, to hex for example\n";
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> records;
    std::string err;
  };
  // The first two cases stop at the first row, before any document is written. In the hex case the
  // bytes become distinct text, 646F6380 and 646F6381, and both rows pass. In the cursor case row
  // a1 is delivered, but a2 is not, although its address and text are good, and no mark is
  // written.
  const Case cases[] = {
      {"address doc\\x80", query("select x'646f6380' as address, 'b' as text"), {}, "adapter-sql: a row's `address`" + advice},
      {"addresses doc\\x80 and doc\\x81", query("select x'646f6380' as address, 'one' as text union all "
                                              "select x'646f6381', 'two'"),
       {}, "adapter-sql: a row's `address`" + advice},
      {"the same addresses as hex", query("select hex(x'646f6380') as address, 'one' as text union all "
                                          "select hex(x'646f6381'), 'two'"),
       {R"({"t":"doc","address":"646F6380","text":"one"})", R"({"t":"doc","address":"646F6381","text":"two"})",
        R"({"t":"done","complete":true})"},
       ""},
      {"cursor k\\x80 after a good row", query("select 'a1' as address, 't' as text, 'k1' as k union all "
                                               "select 'a2', 't', x'6b80'") + "cursor_column = \"k\"\n",
       {R"({"t":"doc","address":"a1","text":"t"})"}, "adapter-sql: a row's `k`, the cursor column," + advice},
  };
  for (const Case& c : cases) {
    const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT"), c.config);
    EXPECT_EQ(outcome.status, c.err.empty() ? 0 : 1) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.err) << c.name;
    EXPECT_EQ(records(outcome), c.records) << c.name;
  }
}

}  // namespace
