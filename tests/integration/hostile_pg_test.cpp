// A pass against scripted PostgreSQL servers that misbehave at every stage of
// a session (tests/integration/hostile_pg.py plays them): whatever a server
// sends, the adapter ends with one error line and status 1, keeps the records
// it wrote whole, stays within its time and memory, and never shows the
// password. The well-behaved scripts prove the harness itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A fixed client holds one batch of at most 1000 rows; the sanitized build
// itself takes about 45 MiB. Today's client reaches 300 MiB and more on the
// endless answers and on an announced 2 GiB length.
constexpr long peak_rss_bound_kib = 128 * 1024;

enum class Ends { Done, Error };

struct Case {
  std::string name = {};  // the script's scenario, and the test's name
  std::string dsn = {};   // added to the connection text
  std::string cursor_column = {};  // of the configuration, when not empty
  Ends ends = Ends::Error;
  std::string err = {};     // the whole of standard error
  std::string err_or = {};  // another acceptable standard error, when the kernel decides
  int docs = 0;             // doc records expected
  std::string out_has = {};  // a line standard output must hold
  std::chrono::milliseconds limit = 10s;  // the adapter is killed at this point
  std::chrono::milliseconds took_at_least = 0s;  // the pass may not end sooner
  std::string second = {};  // the scenario of a second host listed after the first
  bool tls = false;    // the server needs certificates, the adapter the CA
  // The fetch statements the reading needs; with fetches in flight the server
  // may receive up to `most_extra_fetches` more (not checked when negative).
  int fetches = -1;
  bool sent_ahead = false;  // at least one more must have come
};

// The adapter keeps at most 8 fetches in flight; when the result ends (or an
// answer fails) the other 7 may have been sent already.
constexpr int most_extra_fetches = 7;

// Keeps gtest from printing the whole case as bytes in every test name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string error_line(const std::string& message) { return "adapter-sql: " + message + "\n"; }

// ---- the table ---------------------------------------------------------------

// Every stage of a session and every way its next message can be wrong.
std::vector<Case> grid() {
  struct Stage {
    const char* name;
    const char* prefix;  // what the adapter puts before the client's error there
  };
  const Stage stages[] = {{"auth", "connecting: "}, {"ready", "connecting: "}, {"begin", ""},
                          {"declare", "the query: "}, {"fetch", "reading: "}, {"close", nullptr}};
  struct Fault {
    const char* name;
    const char* error;
  };
  const Fault faults[] = {
      {"len0", "error parsing response from server"},
      {"len3", "error parsing response from server"},
      {"negative", "error parsing response from server"},
      {"huge", "error parsing response from server"},  // 0x7FFFFFFF
      {"over_short", "error parsing response from server"},  // 30001 for a short type
      {"over_long", "error parsing response from server"},   // 1 GiB + 64 KiB for a long type
      {"truncated_close", "connection closed"},
      {"truncated_reset", "error communicating with the server"},
      {"unknown_type", "unexpected message from server"},
      {"error", "db error"},
  };
  std::vector<Case> cases;
  for (const auto& stage : stages) {
    for (const auto& fault : faults) {
      Case c{.name = std::string(stage.name) + "_" + fault.name};
      if (stage.prefix == nullptr) {
        // The finishing statement's outcome is not the pass's: it already read everything.
        c.ends = Ends::Done;
        c.docs = 2;
      } else {
        c.err = error_line(std::string(stage.prefix) + fault.error);
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

std::vector<Case> cases() {
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      // Well-behaved servers, one per path.
      {.name = "good_trust", .dsn = "sslmode=disable", .ends = Ends::Done, .docs = 1},
      {.name = "good_cleartext", .dsn = "sslmode=disable", .ends = Ends::Done, .docs = 1},
      {.name = "good_md5", .dsn = "sslmode=disable", .ends = Ends::Done, .docs = 1},
      {.name = "good_scram", .ends = Ends::Done, .docs = 1},
      {.name = "good_scram_tls", .dsn = "sslmode=require channel_binding=require", .ends = Ends::Done, .docs = 1,
       .tls = true},
      {.name = "good_2500_rows", .ends = Ends::Done, .docs = 2500, .fetches = 3},
      {.name = "good_2000_rows", .ends = Ends::Done, .docs = 2000, .fetches = 3},
      {.name = "short_at_limit", .ends = Ends::Done, .docs = 1},

      // Before start-up.
      {.name = "close_at_once", .err = error_line("connecting: connection closed"),
       .err_or = error_line("connecting: error communicating with the server")},
      {.name = "ssl_garbage", .err = error_line("connecting: unexpected message from server")},
      {.name = "ssl_refused_then_plain", .ends = Ends::Done, .docs = 1},
      // A host that takes the connection and never answers: without a
      // connect_timeout the start-up still ends, at the default bound of 30 s.
      {.name = "stall_before_startup", .err = error_line("connecting: error connecting to server"), .limit = 40s,
       .took_at_least = 30s},
      {.name = "stall_before_startup_timeout", .dsn = "connect_timeout=1",
       .err = error_line("connecting: error connecting to server"), .limit = 3s},
      {.name = "tls_stall", .dsn = "sslmode=require connect_timeout=1",
       .err = error_line("connecting: error connecting to server"), .limit = 3s, .tls = true},

      // Errors inside an answer: the rows of a failed batch are never mapped,
      // those of the batches before it stay written.
      {.name = "fetch_error_after_rows", .err = error_line("reading: db error"), .fetches = 1},
      {.name = "second_fetch_truncated", .err = error_line("reading: connection closed"), .docs = 1000, .fetches = 2},
      {.name = "second_fetch_error_after_rows", .err = error_line("reading: db error"), .docs = 1000, .fetches = 2},
      // A date style other than ISO would drop every later `published`.
      {.name = "second_fetch_datestyle_change", .err = error_line("reading: unexpected message from server"),
       .docs = 1000, .fetches = 2},

      // A server slow on every batch, so that fetches go ahead of the one
      // being mapped. The result ends with a short batch: the answers still in
      // flight are read (their rows are never mapped, though this server puts
      // rows into them) and the pass ends well. An answer that fails, or a row
      // the mapping refuses, ends the pass with the batches before it written
      // and nothing after it.
      {.name = "deep_then_short", .ends = Ends::Done, .docs = 10005, .fetches = 11, .sent_ahead = true},
      {.name = "deep_then_error", .err = error_line("reading: db error"), .docs = 6000, .fetches = 7,
       .sent_ahead = true},
      {.name = "deep_then_mapping_error", .err = error_line("a row has no `address`, or it is null"), .docs = 3009,
       .fetches = 4, .sent_ahead = true},
      // 300 MB of answers sent before they were asked for: the reader takes
      // bytes as it needs them, so they wait in the kernel's buffers.
      {.name = "answers_ahead", .ends = Ends::Done, .limit = 20s, .fetches = 101},
      {.name = "starting_up_then_second_host", .ends = Ends::Done, .docs = 1, .second = "good_trust"},

      // Hostile authentication.
      {.name = "cleartext_after_sasl", .err = error_line("connecting: unexpected message from server")},
      {.name = "ok_before_server_final", .err = error_line("connecting: authentication error")},
      {.name = "wrong_server_proof", .err = error_line("connecting: authentication error")},
      {.name = "scram_iterations_zero", .err = error_line("connecting: authentication error")},
      {.name = "scram_iterations_negative", .err = error_line("connecting: authentication error")},
      {.name = "scram_iterations_huge", .dsn = "connect_timeout=2",
       .err = error_line("connecting: error connecting to server"), .limit = 4s},
      {.name = "scram_extra_after_iterations", .err = error_line("connecting: authentication error")},
      {.name = "auth_method_gss", .err = error_line("connecting: authentication error")},
      {.name = "auth_method_unknown", .err = error_line("connecting: authentication error")},

      // More than was asked for.
      {.name = "rows_over_batch", .err = error_line("reading: unexpected message from server")},
      {.name = "endless_rows", .err = error_line("reading: unexpected message from server"), .limit = 20s},
      {.name = "endless_notices", .ends = Ends::Done, .err = error_line("not read, and not an error: pad"),
       .docs = 1, .limit = 20s},

      // Text that is not what it claims.
      {.name = "bad_utf8_value", .ends = Ends::Done, .docs = 1,
       .out_has = R"({"t":"doc","address":"a1","text":"bad )" + fffd + fffd + R"( text"})"},
      {.name = "bad_utf8_column_name", .ends = Ends::Done, .err = error_line("not read, and not an error: col" + fffd),
       .docs = 1},
      // An address or a resume position repaired would be another document's
      // or a value no row had.
      {.name = "bad_utf8_address",
       .err = error_line("a row's `address` is not valid UTF-8 \u2014 convert it in the query, to hex for example")},
      {.name = "bad_utf8_cursor", .cursor_column = "k",
       .err = error_line("a row's `k`, the cursor column, is not valid UTF-8 \u2014 convert it in the query, to hex for "
                         "example")},
      {.name = "forged_line_column_name", .ends = Ends::Done,
       .err = error_line("not read, and not an error: x\\nadapter-sql: forged line"), .docs = 1},
      {.name = "client_encoding_change", .err = error_line("reading: unexpected message from server")},
      // Before the session a server has only short things to say: an
      // authentication request in 2000 bytes, an error or a notice in 30000.
      {.name = "startup_error_at_limit", .err = error_line("connecting: db error")},
      {.name = "startup_error_over_limit", .err = error_line("connecting: error parsing response from server")},
      {.name = "startup_notice_at_limit", .dsn = "sslmode=disable", .ends = Ends::Done, .docs = 1},
      {.name = "startup_notice_over_limit", .dsn = "sslmode=disable",
       .err = error_line("connecting: error parsing response from server")},
      {.name = "startup_sasl_request_at_limit", .ends = Ends::Done, .docs = 1},
      {.name = "startup_sasl_request_over_limit", .err = error_line("connecting: error parsing response from server")},

      // Values in binary would pass for text: an int4 as four control characters.
      {.name = "binary_column", .err = error_line("reading: error parsing response from server")},
  };
  for (auto& c : grid()) cases.push_back(std::move(c));
  return cases;
}

// ---- the scripted server -------------------------------------------------------

// What hostile_pg.py reported once its session ended (at most `wait`): a line
// per thing the adapter did that it must not do, and the fetches it received.
struct Report {
  std::vector<std::string> violations;
  int fetches = -1;
};
Report report(testing_support::ScriptedServer& server, std::chrono::milliseconds wait) {
  Report r;
  for (const auto& line : server.session_lines(wait)) {
    if (line.starts_with("violation:")) r.violations.push_back(line);
    if (line.starts_with("fetches: ")) r.fetches = std::stoi(line.substr(9));
  }
  return r;
}

std::unique_ptr<testing_support::ScriptedServer> start_server(const std::string& python, const std::string& scenario,
                                                              const std::string& certs) {
  return std::make_unique<testing_support::ScriptedServer>(python, SOURCE_DIR "/tests/integration/hostile_pg.py",
                                                           scenario, certs,
                                                           std::vector<std::string>{"HOSTILE_PG_PASSWORD=" + password});
}

// ---- one pass ------------------------------------------------------------------

std::string redact(std::string text) {
  for (std::size_t at; (at = text.find(password)) != std::string::npos;) text.replace(at, password.size(), "<password>");
  return text;
}

class HostilePg : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePg, Scenario) {
  const Case& c = GetParam();
  const std::string python = testing_support::find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";

  testing_support::TempDir dir;
  std::string certs;
  if (c.tls) {
    certs = testing_support::make_certs(dir);
    ASSERT_FALSE(certs.empty()) << "make-test-certs failed";
  }
  const auto server = start_server(python, c.name, certs);
  ASSERT_FALSE(server->port().empty()) << "the scripted server did not start: " << c.name;
  std::unique_ptr<testing_support::ScriptedServer> second;
  std::string hosts = "host=127.0.0.1 port=" + server->port();
  if (!c.second.empty()) {
    second = start_server(python, c.second, certs);
    ASSERT_FALSE(second->port().empty()) << "the second scripted server did not start: " << c.second;
    hosts = "host=127.0.0.1,127.0.0.1 port=" + server->port() + "," + second->port();
  }
  const std::string dsn = hosts + " user=hostile dbname=hostile password=" + password + " " + c.dsn;
  std::string config = "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = \"select 1\"\n";
  if (c.tls) config += "tls_ca = " + testing_support::toml_string(certs + "/ca.crt") + "\n";
  if (!c.cursor_column.empty()) config += "cursor_column = " + testing_support::toml_string(c.cursor_column) + "\n";

  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config)};
  launch.env = {{"ADAPTER_DSN", dsn}};
  launch.timeout = c.limit;
  testing_support::bound_memory(launch);
  const Outcome o = testing_support::run_adapter(launch);
  const std::string why = c.name + "\n" + testing_support::describe(o, redact);

  EXPECT_EQ(o.out.find(password), std::string::npos) << c.name << ": the password is on standard output";
  EXPECT_EQ(o.err.find(password), std::string::npos) << c.name << ": the password is on standard error";
  EXPECT_LE(o.peak_rss_kib, peak_rss_bound_kib) << why;

  const auto [lines, docs] = testing_support::check_records(c.name, o.out, hello, redact);
  ASSERT_FALSE(lines.empty()) << why;
  if (!c.out_has.empty()) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.out_has), lines.end()) << why;
  }

  switch (c.ends) {
    case Ends::Done:
      EXPECT_FALSE(o.timed_out) << why;
      EXPECT_EQ(o.status, 0) << why;
      EXPECT_EQ(lines.back(), done) << why;
      break;
    case Ends::Error:
      EXPECT_FALSE(o.timed_out) << why;
      EXPECT_EQ(o.status, 1) << why;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), done), 0) << why;
      break;
  }
  EXPECT_EQ(docs, c.docs) << why;
  EXPECT_GE(o.wall, c.took_at_least) << why;
  if (c.err_or.empty()) {
    EXPECT_EQ(o.err, c.err) << why;
  } else {
    EXPECT_TRUE(o.err == c.err || o.err == c.err_or) << why;
  }
  const auto got = report(*server, 2s);
  for (const auto& v : got.violations) ADD_FAILURE() << c.name << ": " << v;
  if (c.fetches >= 0) {
    EXPECT_GE(got.fetches, c.fetches + (c.sent_ahead ? 1 : 0)) << why;
    EXPECT_LE(got.fetches, c.fetches + most_extra_fetches) << why;
  }
  if (second) {
    for (const auto& v : report(*second, 2s).violations) ADD_FAILURE() << c.name << " (second host): " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, HostilePg, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });


// ---- the confinement in a real pass -----------------------------------------

// While the adapter waits for the answer to a fetch, after a batch it has
// written, the kernel reports it under a seccomp filter and no_new_privs.
TEST(HostilePgConfinement, InForceWhileAFetchIsAwaited) {
  const std::string python = testing_support::find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";
  testing_support::TempDir dir;
  const auto server = start_server(python, "second_fetch_stalls", "");
  ASSERT_FALSE(server->port().empty()) << "the scripted server did not start";
  const std::string dsn = "host=127.0.0.1 port=" + server->port() + " user=hostile dbname=hostile password=" + password;

  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config",
                 dir.write("adapter.toml", "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = \"select 1\"\n")};
  launch.env = {{"ADAPTER_DSN", dsn}};
  launch.timeout = 10s;
  const auto c = testing_support::confinement_after(launch, 1000);
  EXPECT_FALSE(c.outcome.timed_out) << "the first batch never came out\n" << testing_support::describe(c.outcome, redact);
  EXPECT_EQ(c.seccomp, "2") << "2: a filter is in force";
  EXPECT_EQ(c.filters, "2") << "the first step's filter and the second's";
  EXPECT_EQ(c.no_new_privs, "1");
}

}  // namespace
