// A pass against scripted PostgreSQL servers that misbehave at every stage of
// a session (tests/integration/hostile_pg.py plays them): whatever a server
// sends, the adapter ends with one error line and status 1, keeps the records
// it wrote whole, stays within its time and memory, and never shows the
// password. The well-behaved scripts prove the harness itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <simdjson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Outcome;

const std::string password = "hostile-secret-5be1d2c7";
const std::string hello =
    R"({"t":"hello","interface":1,"adapter":"morvek/sql","ends":true,"divisible":false,)"
    R"("address_space":"per-corpus","indexing":{"mode":"full_text"},"catalog_version":"sql-1"})";
const std::string done = R"({"t":"done","complete":true})";

// A fixed client holds one batch of at most 1000 rows; the sanitized build
// itself takes about 45 MiB. Today's client reaches 300 MiB and more on the
// endless answers and on an announced 2 GiB length.
constexpr long peak_rss_bound_kib = 128 * 1024;
// Without sanitizers, the address space is capped too, so that a length
// allocated up front fails at once instead of just being counted.
constexpr std::size_t address_space_bound = std::size_t{1} << 30;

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

std::string find_python() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/python3";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// One hostile_pg.py process, killed when the object goes away. Its standard
// output gives the port, then a line per finished session and per thing the
// adapter did that it must not do.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& python, const std::string& scenario, const std::string& certs) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<std::string> args = {python, SOURCE_DIR "/tests/integration/hostile_pg.py", scenario};
    if (!certs.empty()) {
      args.push_back("--certs");
      args.push_back(certs);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOSTILE_PG_PASSWORD=" + password, "PYTHONDONTWRITEBYTECODE=1"};
    if (const char* p = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + p);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    const auto lines = read_lines(1, 10s);
    if (!lines.empty()) port_ = lines[0];
  }

  ~ScriptedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& port() const { return port_; }

  // What the server reported once its session ended (at most `wait`).
  struct Report {
    std::vector<std::string> violations;
    int fetches = -1;  // the fetch statements it received
  };
  Report report(std::chrono::milliseconds wait) {
    Report r;
    for (const auto& line : read_lines(1, wait)) {
      if (line.starts_with("violation:")) r.violations.push_back(line);
      if (line.starts_with("fetches: ")) r.fetches = std::stoi(line.substr(9));
    }
    return r;
  }

 private:
  // Reads lines until `ends` "end" lines have come (before the port is known:
  // one line of any kind), the pipe closes or `wait` runs out.
  std::vector<std::string> read_lines(int ends, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    int seen = 0;
    const bool first = port_.empty();
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (first) return lines;
        if (lines.back() == "end") ++seen;
      }
      if (seen >= ends) return lines;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return lines;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return lines;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_, pending_;
};

// ---- one pass ------------------------------------------------------------------

std::string redact(std::string text) {
  for (std::size_t at; (at = text.find(password)) != std::string::npos;) text.replace(at, password.size(), "<password>");
  return text;
}

std::string shown(const Outcome& o) {
  return "status " + std::to_string(o.status) + ", " + std::to_string(o.wall.count()) + " ms, peak RSS " +
         std::to_string(o.peak_rss_kib / 1024) + " MiB\nstderr: " + redact(o.err) +
         "\nstdout (start): " + redact(o.out.substr(0, 400));
}

bool is_record(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::object record;
  if (parser.parse(line).get(record) != simdjson::SUCCESS) return false;
  std::string_view tag;
  return record["t"].get(tag) == simdjson::SUCCESS;
}

class HostilePg : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePg, Scenario) {
  const Case& c = GetParam();
  const std::string python = find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";

  testing_support::TempDir dir;
  std::string certs;
  if (c.tls) {
    certs = (dir.path() / "certs").string();
    const std::string make = "'" SOURCE_DIR "/scripts/make-test-certs' '" + certs + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << "make-test-certs failed";
  }
  ScriptedServer server(python, c.name, certs);
  ASSERT_FALSE(server.port().empty()) << "the scripted server did not start: " << c.name;
  std::unique_ptr<ScriptedServer> second;
  std::string hosts = "host=127.0.0.1 port=" + server.port();
  if (!c.second.empty()) {
    second = std::make_unique<ScriptedServer>(python, c.second, certs);
    ASSERT_FALSE(second->port().empty()) << "the second scripted server did not start: " << c.second;
    hosts = "host=127.0.0.1,127.0.0.1 port=" + server.port() + "," + second->port();
  }
  const std::string dsn = hosts + " user=hostile dbname=hostile password=" + password + " " + c.dsn;
  std::string config = "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = \"select 1\"\n";
  if (c.tls) config += "tls_ca = " + testing_support::toml_string(certs + "/ca.crt") + "\n";
  if (!c.cursor_column.empty()) config += "cursor_column = " + testing_support::toml_string(c.cursor_column) + "\n";

  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config)};
  launch.env = {{"ADAPTER_DSN", dsn}};
  launch.timeout = c.limit;
#ifndef ADAPTER_SANITIZED
  launch.address_space_limit = address_space_bound;
#else
  // AddressSanitizer keeps up to 256 MiB of freed memory aside to catch late
  // uses; a small quarantine lets the peak resident set show what is held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  launch.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16");
#endif
  const Outcome o = testing_support::run_adapter(launch);
  const std::string why = c.name + "\n" + shown(o);

  EXPECT_EQ(o.out.find(password), std::string::npos) << c.name << ": the password is on standard output";
  EXPECT_EQ(o.err.find(password), std::string::npos) << c.name << ": the password is on standard error";
  EXPECT_LE(o.peak_rss_kib, peak_rss_bound_kib) << why;

  bool unterminated = false;
  const auto lines = testing_support::lines(o.out, &unterminated);
  EXPECT_FALSE(unterminated) << why;
  ASSERT_FALSE(lines.empty()) << why;
  EXPECT_EQ(lines.front(), hello) << why;
  int docs = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(is_record(line)) << c.name << ": not a whole record in valid UTF-8: " << redact(line.substr(0, 200));
    docs += line.starts_with(R"({"t":"doc",)") ? 1 : 0;
  }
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
  const auto report = server.report(2s);
  for (const auto& v : report.violations) ADD_FAILURE() << c.name << ": " << v;
  if (c.fetches >= 0) {
    EXPECT_GE(report.fetches, c.fetches + (c.sent_ahead ? 1 : 0)) << why;
    EXPECT_LE(report.fetches, c.fetches + most_extra_fetches) << why;
  }
  if (second) {
    for (const auto& v : second->report(2s).violations) ADD_FAILURE() << c.name << " (second host): " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, HostilePg, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
