// The adapter as the host starts it: command line, configuration messages,
// and what reaches standard output and standard error.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using testing_support::Launch;
using testing_support::Outcome;
using testing_support::run_adapter;
using testing_support::run_pass;
using testing_support::TempDir;

const std::string refusal =
    "`dsn` carries a password and is written in the deployment's own file. Put it in the environment and write "
    "`dsn = \"env:NAME\"`";

TEST(CommandLine, Table) {
  const std::string usage = "adapter-sql: usage: adapter-sql --morvek-interface [1 --config <file>]\n";
  const std::string missing = "/nonexistent/adapter.toml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // empty: anything but a usage or version line is fine (the pass itself fails)
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, 1, "", usage},
      {"interface flag alone", {"--morvek-interface"}, 0, "1\n", ""},
      {"flag and version", {"--morvek-interface", "1"}, 1, "", usage},
      {"config first", {"--config", missing, "--morvek-interface", "1"}, 1, "", usage},
      {"five arguments", {"--morvek-interface", "1", "--config", missing, "x"}, 1, "", usage},
      {"interface flag twice", {"--morvek-interface", "--morvek-interface"}, 1, "", usage},
      {"not UTF-8", {"--morvek-interface", "1", "--config", "/tmp/\xff.toml"}, 1, "", usage},
      {"version 2", {"--morvek-interface", "2", "--config", missing}, 1, "",
       "adapter-sql: asked for protocol 2; this adapter speaks 1\n"},
      {"version 01", {"--morvek-interface", "01", "--config", missing}, 1, "",
       "adapter-sql: asked for protocol 01; this adapter speaks 1\n"},
      {"version v1", {"--morvek-interface", "v1", "--config", missing}, 1, "",
       "adapter-sql: asked for protocol v1; this adapter speaks 1\n"},
      {"empty version", {"--morvek-interface", "", "--config", missing}, 1, "",
       "adapter-sql: asked for protocol ; this adapter speaks 1\n"},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.args = c.args;
    launch.argv0 = "/usr/lib/x/adapter-sql";
    const Outcome got = run_adapter(launch);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

TEST(CommandLine, AcceptedVersionsGoOnToTheConfiguration) {
  for (const char* version : {"1", "1.0", "1.7.3", "1.99"}) {
    Launch launch;
    launch.args = {"--morvek-interface", version, "--config", "/nonexistent/adapter.toml"};
    const Outcome got = run_adapter(launch);
    EXPECT_EQ(got.status, 1) << version;
    EXPECT_EQ(got.out, "") << version;
    EXPECT_EQ(got.err, "adapter-sql: /nonexistent/adapter.toml: No such file or directory\n") << version;
  }
}

TEST(CommandLine, ProgramNameInTheUsageLine) {
  struct Case {
    const char* argv0;
    const char* name;
  };
  for (const Case& c : {Case{"", "adapter"}, Case{"/", "adapter"}, Case{"bin/..", "adapter"},
                        Case{"./my-adapter/", "my-adapter"}}) {
    Launch launch;
    launch.argv0 = c.argv0;
    const Outcome got = run_adapter(launch);
    EXPECT_EQ(got.status, 1) << c.argv0;
    EXPECT_EQ(got.err, std::string("adapter-sql: usage: ") + c.name + " --morvek-interface [1 --config <file>]\n")
        << c.argv0;
  }
}

// Runs a pass and expects it to fail before Hello with exactly this message.
void expect_refused(const char* name, const std::string& config, const std::string& message,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  const Outcome got = run_pass(config, std::move(env));
  EXPECT_EQ(got.status, 1) << name;
  EXPECT_EQ(got.out, "") << name;
  EXPECT_EQ(got.err, "adapter-sql: " + message + "\n") << name;
}

TEST(Configuration, MessagesInOrder) {
  struct Case {
    const char* name;
    std::string config;
    std::string message;
  };
  const std::string pg = "dsn = \"host=127.0.0.1 port=1 sslmode=disable\"\n";
  const std::vector<Case> cases = {
      {"no corpus", "dsn = \"host=h\"\n", "<path>: no `corpus`"},
      {"corpus a number", "corpus = 1\ndsn = \"host=h\"\n", "<path>: no `corpus`"},
      {"dsn and query missing", "corpus = \"c\"\n", "this corpus needs a `dsn`"},
      {"dsn not a string", "corpus = \"c\"\ndsn = 5\nquery = \"q\"\n", "this corpus needs a `dsn`"},
      {"no known scheme", "corpus = \"c\"\ndsn = \"redis://u:p@h/0\"\n", "redis://\u2026 names no database this speaks"},
      {"capital scheme", "corpus = \"c\"\ndsn = \"MySQL://h/d\"\n", "MySQL://\u2026 names no database this speaks"},
      {"no marker", "corpus = \"c\"\ndsn = \"env\"\n", "that `dsn` names no database this speaks"},
      {"password key", "corpus = \"c\"\ndsn = \"host=h password=x\"\n", refusal},
      {"password key with spaces", "corpus = \"c\"\ndsn = \"host=h password = x\"\n", refusal},
      {"postgres user info", "corpus = \"c\"\ndsn = \"postgresql://u:p@h/d\"\n", refusal},
      {"mysql password parameter", "corpus = \"c\"\ndsn = \"mysql://u@h/d?password=x\"\n", refusal},
      {"encoded parameter name", "corpus = \"c\"\ndsn = \"postgresql://h/d?pass%77ord=x\"\n", refusal},
      {"tls a string", "corpus = \"c\"\n" + pg + "tls = \"yes\"\n", "`tls` is \"yes\", and is true or false"},
      {"tls a number", "corpus = \"c\"\n" + pg + "tls = 1\n", "`tls` is 1, and is true or false"},
      {"query missing", "corpus = \"c\"\n" + pg + "cursor_column = 3\ntls_ca = false\n", "this corpus needs a `query`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.write("adapter.toml", c.config);
    Launch launch;
    launch.args = {"--morvek-interface", "1", "--config", path};
    const Outcome got = run_adapter(launch);
    std::string message = c.message;
    if (message.starts_with("<path>")) message = path + message.substr(6);
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.out, "") << c.name;
    EXPECT_EQ(got.err, "adapter-sql: " + message + "\n") << c.name;
  }
}

TEST(Configuration, FileFaults) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string message;  // after "adapter-sql: {path}: "
  };
  const std::vector<Case> cases = {
      {"missing", (dir.path() / "missing.toml").string(), "No such file or directory"},
      {"a directory", dir.path().string(), "Is a directory"},
      {"not UTF-8", dir.write("latin1.toml", "corpus = \"caf\xe9\"\n"), "the file is not valid UTF-8"},
      {"not TOML", dir.write("bad.toml", "corpus = \"c\"\n[\n"), ""},
      {"endless", "/dev/zero", "the file is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.args = {"--morvek-interface", "1", "--config", c.path};
    const Outcome got = run_adapter(launch);
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.out, "") << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(got.err.starts_with("adapter-sql: " + c.path + ": ")) << c.name << ": " << got.err;
      EXPECT_NE(got.err.find("(line 2, column "), std::string::npos) << c.name << ": " << got.err;
    } else {
      EXPECT_EQ(got.err, "adapter-sql: " + c.path + ": " + c.message + "\n") << c.name;
    }
  }
}

// The size limit is found by reading, so a pipe, which reports no size, is read.
TEST(Configuration, ReadFromAPipe) {
  TempDir dir;
  const std::string fifo = (dir.path() / "config.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo);
    out << "corpus = \"c\"\ndsn = \"host=127.0.0.1 port=1 sslmode=disable\"\nquery = \"select 1\"\n";
  });
  Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", fifo};
  const Outcome got = run_adapter(launch);
  writer.join();
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find("\"hello\""), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "adapter-sql: connecting: error connecting to server\n");
}

TEST(Configuration, EnvironmentIndirection) {
  const std::string head = "corpus = \"c\"\nquery = \"select 1\"\n";
  expect_refused("unset", head + "dsn = \"env:ADAPTER_DSN\"\n",
                 "`dsn` is env:ADAPTER_DSN, and ADAPTER_DSN is not set in this environment");
  expect_refused("empty name", head + "dsn = \"env:\"\n", "`dsn` is env:, and  is not set in this environment");
  expect_refused("not UTF-8", head + "dsn = \"env:ADAPTER_DSN\"\n",
                 "`dsn` is env:ADAPTER_DSN, and ADAPTER_DSN is not set in this environment",
                 {{"ADAPTER_DSN", "host=\xff"}});
  expect_refused("capitals are no indirection", head + "dsn = \"ENV:ADAPTER_DSN\"\n",
                 "that `dsn` names no database this speaks", {{"ADAPTER_DSN", "host=h"}});
  expect_refused("the environment's text is resolved too", head + "dsn = \"env:ADAPTER_DSN\"\n",
                 "ftp://\u2026 names no database this speaks", {{"ADAPTER_DSN", "ftp://u:secret@h"}});
}

// A reachable-nowhere PostgreSQL text: the pass gets past Hello and fails connecting.
void expect_hello_then_error(const char* name, const std::string& config,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
  const Outcome got = run_pass(config, std::move(env));
  EXPECT_EQ(got.status, 1) << name;
  bool unterminated = false;
  const auto out = testing_support::lines(got.out, &unterminated);
  ASSERT_EQ(out.size(), 1u) << name << ": " << got.out;
  EXPECT_FALSE(unterminated) << name;
  EXPECT_TRUE(out[0].starts_with("{") && out[0].find("\"hello\"") != std::string::npos) << name << ": " << out[0];
  EXPECT_TRUE(got.err.starts_with("adapter-sql: ")) << name << ": " << got.err;
  EXPECT_TRUE(got.err.ends_with("\n")) << name;
  EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << name << ": " << got.err;
  EXPECT_EQ(got.err.find("secret"), std::string::npos) << name;
}

TEST(Pass, ClosedPortGetsPastHello) {
  const std::string head = "corpus = \"c\"\nquery = \"select 1 as address, 2 as text\"\n";
  expect_hello_then_error("key=value", head + "dsn = \"host=127.0.0.1 port=1 sslmode=disable\"\n");
  expect_hello_then_error("password from the environment", head + "dsn = \"env:ADAPTER_DSN\"\n",
                          {{"ADAPTER_DSN", "postgresql://u:secret@127.0.0.1:1/d?sslmode=disable"}});
  expect_hello_then_error("unknown keys ignored, wrong-typed optional keys absent",
                          head + "dsn = \"host=127.0.0.1 port=1\"\ntimeout = 5\ncursor = 1\ntls_ca = 2\n");
}

// What an operator who asks for the cause reads when nothing answers, and
// that a password masks itself only where it may stand: in the connection
// text's host, port and path, or an option's name, never in the program's or
// the system's words. No server is needed: nothing listens on port 1, and
// the socket does not exist.
TEST(Pass, CausesMaskThePasswordOnlyWhereItMayStand) {
  const std::string config =
      "corpus = \"c\"\nquery = \"select 1 as address, 2 as text\"\ndsn = \"env:ADAPTER_DSN\"\n";
  struct Case {
    const char* name;
    std::string dsn;
    std::string kind;   // the line without the cause
    std::string cause;  // what ADAPTER_SQL_DETAIL=1 adds
  };
  const std::string pg_refused = "connecting: error connecting to server";
  const std::string pg_tcp = "host=127.0.0.1 port=1 user=x dbname=z sslmode=disable password=";
  const std::string my_refused = "connecting: IoError { Connection refused }";
  const Case cases[] = {
      {"PostgreSQL, a one-letter password the system's words hold", pg_tcp + "e", pg_refused,
       " (127.0.0.1 port 1: Connection refused)"},
      {"PostgreSQL, a common word", pg_tcp + "refused", pg_refused, " (127.0.0.1 port 1: Connection refused)"},
      {"PostgreSQL, a password the host and the port hold", pg_tcp + "1", pg_refused,
       " (***27.0.0.*** port ***: Connection refused)"},
      {"PostgreSQL, a socket's directory", "host=/nonexistent port=5 user=x dbname=z password=s", pg_refused,
       " (socket /nonexi***tent/.s.PGSQL.5: No such file or directory)"},
      {"PostgreSQL, an unknown option", "host=h sslmod=require password=secret", "connecting: invalid connection string",
       " (unknown option \"sslmod\")"},
      {"PostgreSQL, an option named like the password", "password=Sslmod host=h sslmod=require",
       "connecting: invalid connection string", " (unknown option \"***\")"},
      {"PostgreSQL, the rest of an unquoted password, never shown", "host=h password=two pass=words",
       "connecting: invalid connection string",
       " (the option after an unquoted password at character 21; a password that holds a space must be quoted)"},
      {"PostgreSQL, a word without a value, never shown", "host=h password=two words",
       "connecting: invalid connection string", " (no \"=\" after the word at character 21)"},
      {"MySQL, a one-letter password the system's words hold", "mysql://x:e@127.0.0.1:1/z", my_refused,
       " (127.0.0.1 port 1)"},
      {"MySQL, a common word", "mysql://x:connection@127.0.0.1:1/z", my_refused, " (127.0.0.1 port 1)"},
      {"MySQL, a password the host and the port hold", "mysql://x:1@127.0.0.1:1/z", my_refused,
       " (***27.0.0.*** port ***)"},
      {"MySQL, a socket's path", "mysql://x:o@localhost/z?socket=/nonexistent/my.sock",
       "connecting: IoError { No such file or directory }", " (socket /n***nexistent/my.s***ck)"},
  };
  for (const Case& c : cases) {
    for (const bool detail : {false, true}) {
      std::vector<std::pair<std::string, std::string>> env = {{"ADAPTER_DSN", c.dsn}};
      if (detail) env.emplace_back("ADAPTER_SQL_DETAIL", "1");
      const Outcome got = run_pass(config, std::move(env));
      EXPECT_EQ(got.status, 1) << c.name;
      EXPECT_EQ(got.err, "adapter-sql: " + c.kind + (detail ? c.cause : "") + "\n") << c.name << (detail ? ", with the cause" : "");
    }
  }
}

}  // namespace

TEST(Pass, AFailedAllocationEndsTheRunWithTheErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer, which needs more address space than any limit that makes an "
                  "allocation fail, and whose operator new reports a failed allocation itself instead of throwing";
#endif
  // A configuration file of 40 MiB, under the size limit: reading it into
  // memory needs more address space than the process may have.
  TempDir dir;
  const std::string path = dir.write("large.toml", "corpus = \"c\"\n#" + std::string(std::size_t{40} << 20, 'x') + "\n");
  Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", path};
  launch.address_space_limit = std::size_t{80} << 20;
  launch.timeout = std::chrono::seconds(30);
  const Outcome got = run_adapter(launch);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "adapter-sql: out of memory\n");
}
