// A pass against scripted MySQL servers that misbehave at every stage of a
// session (tests/integration/hostile_mysql.py plays them): whatever a server
// sends, the adapter ends with one error line and status 1, keeps the records
// it wrote whole, writes no record of bytes that did not come through the TLS
// it asked for, stays within its time and memory, reads nothing from standard
// input and never shows the password. The well-behaved scripts prove the
// harness itself, and the protocol paths a real server here cannot play.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Outcome;

const std::string password = "hostile-secret-5be1d2c7";
const std::string& hello = testing_support::hello_record;
const std::string& done = testing_support::done_record;

// The client holds one row at a time; the sanitized build itself takes about
// 45 MiB. Rows of 16 MiB and more are held once as received and once as text.
constexpr long peak_rss_bound_mib = 128;
constexpr long big_row_rss_bound_mib = 192;
// A compressed packet that would inflate to 16 MiB must not be inflated: the
// adapter stays near what a pass of small rows takes.
constexpr long compressed_bomb_rss_bound_mib = 64;

// The payload of the three multi-packet rows is "a1" and a text of `n` bytes:
// 3 bytes for "a1" and 4 for the text's length prefix make 16 MiB - 1, 16 MiB
// and 20 MiB.
constexpr std::size_t text_16m_minus_1 = 0xFFFFFF - 7;
constexpr std::size_t text_16m = 0x1000000 - 7;
constexpr std::size_t text_20m = (20u << 20) - 7;

enum class Ends { Done, Error };

struct Case {
  std::string name = {};    // the script's scenario, and the test's name
  std::string params = {};  // the URL's query parameters
  Ends ends = Ends::Error;
  std::string err = {};        // the whole of standard error
  std::string err_start = {};  // or how it starts, where only the kind is settled
  std::string err_start_or = {};  // another acceptable start
  std::string err_has = {};       // words standard error must hold, in any letter case
  int docs = 0;                   // doc records expected
  std::string out_has = {};       // a line standard output must hold
  std::size_t big_text = 0;       // or: the doc a1 with a text of this many "x"
  std::chrono::milliseconds limit = 10s;  // the adapter is killed at this point
  bool tls = false;    // the adapter asks for TLS, trusting the test CA; the server has certificates
  bool certs = false;  // only the server has them: its RSA key serves on plaintext
  bool stdin_open = false;  // standard input an open pipe that never ends
  long rss_bound_mib = peak_rss_bound_mib;
};

// Keeps gtest from printing the whole case as bytes in every test name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string error_line(const std::string& message) { return "adapter-sql: " + message + "\n"; }

const std::string one_doc = R"({"t":"doc","address":"a1","text":"body"})";
const std::string timed_out = "timed out";

std::vector<Case> cases() {
  const std::string big = "max_allowed_packet=67108864";
  return {
      // Well-behaved servers: one per path of the protocol.
      {.name = "good_native", .ends = Ends::Done, .docs = 3},
      {.name = "good_native_tls", .ends = Ends::Done, .docs = 3, .tls = true},
      // The server counts it a fault when the adapter leaves CLIENT_DEPRECATE_EOF
      // (or, below, CLIENT_COMPRESS) untaken: the row would prove nothing of it.
      {.name = "good_deprecate_eof", .ends = Ends::Done, .docs = 3},
      {.name = "good_classic_eof", .ends = Ends::Done, .docs = 3},
      {.name = "good_null_value", .ends = Ends::Done, .docs = 1, .out_has = one_doc},
      // A row without a value for the last column: that value is null.
      {.name = "fewer_values", .ends = Ends::Done, .docs = 1, .out_has = one_doc},
      // Only the first result reaches the mapping.
      {.name = "second_result_ignored", .ends = Ends::Done, .docs = 2},
      {.name = "good_compressed", .params = "compress=true", .ends = Ends::Done, .docs = 2000},
      {.name = "clear_password_plaintext", .params = "enable_cleartext_plugin=true", .ends = Ends::Done, .docs = 3},
      {.name = "caching_sha2_fast", .ends = Ends::Done, .docs = 3},
      {.name = "caching_sha2_full_tls", .ends = Ends::Done, .docs = 3, .tls = true},
      {.name = "caching_sha2_full_plain", .ends = Ends::Done, .docs = 3, .certs = true},
      {.name = "sha256_tls", .ends = Ends::Done, .docs = 3, .tls = true},
      {.name = "sha256_plain", .ends = Ends::Done, .docs = 3, .certs = true},

      // A login and a whole result sent in plaintext behind the greeting, then
      // a real TLS handshake: nothing of it may become a record.
      {.name = "forged_before_tls", .err_start = "adapter-sql: connecting: ", .tls = true},

      // Authentication the adapter refuses, or bounds.
      {.name = "dialog_prompt", .params = "enable_cleartext_plugin=true", .err_start = "adapter-sql: connecting: ",
       .limit = 5s, .stdin_open = true},
      {.name = "clear_password_refused", .err_start = "adapter-sql: connecting: DriverError { "},
      {.name = "auth_switch_storm", .err_start = "adapter-sql: connecting: ", .limit = 20s},
      {.name = "unknown_plugin", .err_start = "adapter-sql: connecting: DriverError { "},

      // Deadlines: the connect time-out bounds the whole start-up.
      {.name = "close_at_once", .err_start = "adapter-sql: connecting: IoError { "},
      {.name = "silent_greeting", .params = "tcp_connect_timeout_ms=1000",
       .err_start = "adapter-sql: connecting: IoError { ", .err_has = timed_out, .limit = 4s},
      {.name = "trickle_greeting", .params = "tcp_connect_timeout_ms=2000",
       .err_start = "adapter-sql: connecting: IoError { ", .err_has = timed_out, .limit = 6s},
      {.name = "tls_stall", .params = "tcp_connect_timeout_ms=1000", .err_start = "adapter-sql: connecting: IoError { ",
       .err_has = timed_out, .limit = 4s, .tls = true},
      // Without tcp_connect_timeout_ms the start-up is bounded all the same,
      // at 30 s: the one slow row of the table.
      {.name = "silent_default_bound", .err_start = "adapter-sql: connecting: IoError { ", .err_has = timed_out,
       .limit = 40s},

      // Errors and broken packets.
      {.name = "err_echoes_password",
       .err = error_line("connecting: MySqlError { ERROR 1045 (28000): Access denied for user 'hostile': you sent "
                         "'***', then '***', then '***' }")},
      {.name = "err_3024_mid_result",
       .err = error_line("reading: MySqlError { ERROR 3024 (HY000): Query execution was interrupted, maximum "
                         "statement execution time exceeded }"),
       .docs = 2},
      {.name = "err_4166_query",
       .err = error_line("the query: MySqlError { ERROR 4166 (HY000): scripted failure numbered 4166 }")},
      {.name = "err_mid_result",
       .err = error_line("reading: MySqlError { ERROR 1317 (70100): Query execution was interrupted }"), .docs = 5},
      // Announced above max_allowed_packet, and then stalled: refused on the header.
      {.name = "over_long_packet", .params = "max_allowed_packet=1048576",
       .err_start = "adapter-sql: reading: CodecError { "},
      // With compression, what a compressed packet announces is judged before
      // any of it is inflated or waited for, and it inflates to no more.
      {.name = "compressed_bomb", .params = "compress=true&max_allowed_packet=1048576",
       .err = error_line("reading: CodecError { a compressed packet of 16777215 bytes, more than max_allowed_packet "
                         "(1048576 bytes) allows }"),
       .docs = 2, .rss_bound_mib = compressed_bomb_rss_bound_mib},
      {.name = "compressed_bomb_header", .params = "compress=true&max_allowed_packet=1048576",
       .err = error_line("reading: CodecError { a compressed packet of 16777215 bytes, more than max_allowed_packet "
                         "(1048576 bytes) allows }"),
       .docs = 2, .limit = 5s},
      {.name = "compressed_bomb_announcing_little", .params = "compress=true&max_allowed_packet=1048576",
       .err = error_line("reading: CodecError { a compressed packet that does not inflate to the 1000 bytes it "
                         "announces }"),
       .docs = 2, .rss_bound_mib = compressed_bomb_rss_bound_mib},
      {.name = "column_name_overruns", .err_start = "adapter-sql: the query: CodecError { "},
      {.name = "column_without_fixed_fields", .err_start = "adapter-sql: the query: CodecError { "},
      {.name = "column_short_fixed_fields", .err_start = "adapter-sql: the query: CodecError { "},
      {.name = "column_null_name", .err_start = "adapter-sql: the query: CodecError { "},
      // Without EOF packets a surplus definition is the first row, one with too many values.
      {.name = "columns_over_count", .err_start = "adapter-sql: the query: CodecError { ",
       .err_start_or = "adapter-sql: reading: CodecError { "},
      {.name = "more_values", .err_start = "adapter-sql: reading: CodecError { ", .docs = 2},
      {.name = "wrong_seq_row", .err_start = "adapter-sql: reading: CodecError { ", .docs = 2},
      {.name = "wrong_seq_greeting", .err_start = "adapter-sql: connecting: CodecError { "},
      // The server asks for a file: refused without a byte of it.
      {.name = "local_infile", .err_start = "adapter-sql: the query: CodecError { ",
       .err_start_or = "adapter-sql: the query: DriverError { "},
      {.name = "protocol_9", .err_start = "adapter-sql: connecting: CodecError { ",
       .err_start_or = "adapter-sql: connecting: DriverError { "},
      {.name = "greeting_err", .err = error_line("connecting: MySqlError { ERROR 1040 (HY000): Too many connections }")},
      {.name = "closed_mid_greeting", .err_start = "adapter-sql: connecting: IoError { "},
      {.name = "closed_mid_result", .err_start = "adapter-sql: reading: IoError { Lost connection to server during query }\n",
       .docs = 3},
      {.name = "closed_mid_result_tls",
       .err_start = "adapter-sql: reading: IoError { Lost connection to server during query }\n", .docs = 3, .tls = true},
      // More rows than any batch, one at a time.
      {.name = "endless_rows", .ends = Ends::Done, .docs = 1200128, .limit = 60s},
      // Sixteen million columns announced, and definitions streaming in.
      {.name = "endless_columns", .err_start = "adapter-sql: the query: ", .limit = 20s},

      // Rows of one packet's largest payload, of one byte more, and of 20 MiB,
      // reassembled. Last: the adapter's peak resident set counts this
      // process's own, which their output raises for every case after them
      // when one process runs the whole table.
      {.name = "row_16m_minus_1", .params = big, .ends = Ends::Done, .docs = 1, .big_text = text_16m_minus_1,
       .limit = 30s, .rss_bound_mib = big_row_rss_bound_mib},
      {.name = "row_16m", .params = big, .ends = Ends::Done, .docs = 1, .big_text = text_16m, .limit = 30s,
       .rss_bound_mib = big_row_rss_bound_mib},
      {.name = "row_20m", .params = big, .ends = Ends::Done, .docs = 1, .big_text = text_20m, .limit = 30s,
       .rss_bound_mib = big_row_rss_bound_mib},
  };
}

// ---- one pass ------------------------------------------------------------------

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool holds(const std::string& text, const std::string& words) { return lower(text).find(lower(words)) != std::string::npos; }

// The text with the password, in any letter case, replaced.
std::string redact(const std::string& text) {
  const std::string folded = lower(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = folded.find(password, from)) != std::string::npos; from = at + password.size()) {
    out.append(text, from, at - from).append("<password>");
  }
  return out.append(text, from);
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}


// Whether a line is the doc a1 with a text of `n` "x", without making one.
bool has_doc_with_text(const std::vector<std::string>& lines, std::size_t n) {
  const std::string_view head = R"({"t":"doc","address":"a1","text":")", tail = R"("})";
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.size() == head.size() + n + tail.size() && line.starts_with(head) && line.ends_with(tail) &&
           line.find_first_not_of('x', head.size()) == head.size() + n;
  });
}

}  // namespace

#ifdef ADAPTER_SANITIZED
// The adapter's peak resident set counts this process's own peak, whose pages
// it shares until its exec: memory this process freed (the output of a row of
// 20 MiB) must not stay held in AddressSanitizer's quarantine.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

class HostileMysql : public ::testing::TestWithParam<Case> {};

TEST_P(HostileMysql, Scenario) {
  const Case& c = GetParam();
  const std::string python = testing_support::find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";

  testing_support::TempDir dir;
  std::string certs;
  if (c.tls || c.certs) {
    certs = testing_support::make_certs(dir);
    ASSERT_FALSE(certs.empty()) << "make-test-certs failed";
  }
  testing_support::ScriptedServer server(python, SOURCE_DIR "/tests/integration/hostile_mysql.py", c.name, certs,
                                         {"HOSTILE_MYSQL_PASSWORD=" + password});
  ASSERT_FALSE(server.port().empty()) << "the scripted server did not start: " << c.name;
  const std::string url = "mysql://hostile:" + password + "@127.0.0.1:" + server.port() + "/hostile" +
                          (c.params.empty() ? "" : "?" + c.params);
  std::string config = "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = \"select address, text from t\"\n";
  if (c.tls) config += "tls = true\ntls_ca = " + testing_support::toml_string(certs + "/ca.crt") + "\n";

  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config)};
  launch.env = {{"ADAPTER_DSN", url}};
  launch.timeout = c.limit;
  launch.stdin_open = c.stdin_open;
  testing_support::bound_memory(launch);
  const Outcome o = testing_support::run_adapter(launch);
  // Whatever a check prints goes through redact: a password the adapter let
  // out must not reach the test's output either.
  const std::string why = c.name + "\n" + testing_support::describe(o, redact);

  EXPECT_FALSE(holds(o.out, password)) << c.name << ": the password is on standard output";
  EXPECT_FALSE(holds(o.err, password)) << c.name << ": the password is on standard error";
  EXPECT_LE(o.peak_rss_kib, c.rss_bound_mib * 1024) << why;
  EXPECT_FALSE(o.timed_out) << why;
  // One line of the program's own, in UTF-8: nothing the client library
  // printed, no bytes out of its memory.
  EXPECT_TRUE(simdjson::validate_utf8(o.err.data(), o.err.size())) << c.name << ": standard error is not UTF-8";
  if (!o.timed_out) {
    EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 1) << why;
  }

  const auto [lines, docs] = testing_support::check_records(c.name, o.out, hello, redact);
  ASSERT_FALSE(lines.empty()) << why;
  EXPECT_EQ(docs, c.docs) << why;
  if (!c.out_has.empty()) {
    EXPECT_TRUE(has_line(lines, c.out_has)) << c.name << ": no line " << c.out_has << "\n" << why;
  }
  if (c.big_text > 0) {
    EXPECT_TRUE(has_doc_with_text(lines, c.big_text))
        << c.name << ": no doc a1 with a text of " << c.big_text << " bytes\n" << why;
  }

  if (c.ends == Ends::Done) {
    EXPECT_EQ(o.status, 0) << why;
    EXPECT_EQ(redact(lines.back()), done) << why;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), done), 1) << why;
    EXPECT_EQ(redact(o.err), c.err) << why;
  } else {
    EXPECT_EQ(o.status, 1) << why;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), done), 0) << why;
    if (c.err_start.empty()) {
      EXPECT_EQ(redact(o.err), c.err) << why;
    } else {
      EXPECT_TRUE(o.err.starts_with(c.err_start) || (!c.err_start_or.empty() && o.err.starts_with(c.err_start_or)))
          << why;
      EXPECT_TRUE(o.err.ends_with(" }\n")) << why;
    }
    if (!c.err_has.empty()) {
      EXPECT_TRUE(holds(o.err, c.err_has)) << c.name << ": no \"" << c.err_has << "\"\n" << why;
    }
  }

  for (const auto& line : server.session_lines(3s)) {
    if (line.starts_with("violation:")) ADD_FAILURE() << c.name << ": " << redact(line);
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, HostileMysql, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// While the adapter waits for the next row, the kernel reports it under a
// seccomp filter and no_new_privs: the session is confined once it is ready.
TEST(HostileMysqlConfinement, InForceWhileARowIsAwaited) {
  const std::string python = testing_support::find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";
  testing_support::TempDir dir;
  testing_support::ScriptedServer server(python, SOURCE_DIR "/tests/integration/hostile_mysql.py", "rows_then_stall",
                                         "", {"HOSTILE_MYSQL_PASSWORD=" + password});
  ASSERT_FALSE(server.port().empty()) << "the scripted server did not start";

  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config",
                 dir.write("adapter.toml", "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = \"select 1\"\n")};
  launch.env = {{"ADAPTER_DSN", "mysql://hostile:" + password + "@127.0.0.1:" + server.port() + "/hostile"}};
  launch.timeout = 10s;
  const auto c = testing_support::confinement_after(launch, 3);
  EXPECT_FALSE(c.outcome.timed_out) << "the rows never came out\n" << testing_support::describe(c.outcome, redact);
  EXPECT_EQ(c.seccomp, "2") << "2: a filter is in force";
  EXPECT_EQ(c.filters, "2") << "the first step's filter and the second's";
  EXPECT_EQ(c.no_new_privs, "1");
}

// The host never waits on a record the adapter has finished: whatever the
// adapter waits for next (the rest of a packet whose header has begun, a
// later result of the answer), every record it wrote so far is on standard
// output meanwhile. Each server sends the rows and then stalls for good.
TEST(HostileMysqlFlush, RecordsReachTheHostWhileTheAdapterWaits) {
  const std::string python = testing_support::find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";
  struct Stall {
    const char* scenario;
    bool tls;
  };
  const Stall stalls[] = {
      {"rows_then_stall", false},
      {"rows_then_partial_header", false},
      {"rows_then_partial_header_tls", true},
      {"stall_in_second_result", false},
      {"stall_in_second_result_tls", true},
  };
  for (const Stall& stall : stalls) {
    testing_support::TempDir dir;
    std::string certs;
    if (stall.tls) {
      certs = testing_support::make_certs(dir);
      ASSERT_FALSE(certs.empty()) << "make-test-certs failed";
    }
    testing_support::ScriptedServer server(python, SOURCE_DIR "/tests/integration/hostile_mysql.py", stall.scenario,
                                           certs, {"HOSTILE_MYSQL_PASSWORD=" + password});
    ASSERT_FALSE(server.port().empty()) << "the scripted server did not start: " << stall.scenario;
    std::string config = "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = \"select address, text from t\"\n";
    if (stall.tls) config += "tls = true\ntls_ca = " + testing_support::toml_string(certs + "/ca.crt") + "\n";
    testing_support::Launch launch;
    launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config)};
    launch.env = {{"ADAPTER_DSN", "mysql://hostile:" + password + "@127.0.0.1:" + server.port() + "/hostile"}};
    launch.timeout = 10s;
    const Outcome o = testing_support::killed_after(launch, 3);
    EXPECT_FALSE(o.timed_out) << stall.scenario << ": the rows stayed in the adapter while it waited\n"
                              << testing_support::describe(o, redact);
  }
}

}  // namespace
