/*
 * Drives frame::run_pass from the outside: a configuration file goes in, an in-memory reader
 * stands in for the database, and the bytes that come out are checked against what records::Writer
 * makes of the expected records. The pass picks a reader from the settings, hands it the composed
 * SQL and a RowSink, and the rows pushed into that sink become records on the output descriptor.
 * Script decides how a fake reader behaves, and Call keeps what it was given. Environment
 * variables belong to the whole process, so the tests that depend on one set or clear it before
 * they run a pass.
 */
#include "frame/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rows/compose.hpp"

namespace {

// A descriptor whose contents can be read back after the run.
class Capture {
 public:
  // The descriptor is backed by memory, so there is no path to remove afterwards; closing it frees
  // the contents.
  Capture() : fd_(memfd_create("run-test", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice, perhaps after the
  // number had been reused.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // Reading with an explicit offset leaves the descriptor's own position alone. The writer can
    // go on appending after a call, and calling text() again starts from byte 0. End of file (0)
    // and a read error (-1) both end the loop.
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

// The exact lines the record writer makes for these records.
std::string render(const std::vector<records::Record>& list) {
  // The expected bytes come from the same Writer the pass uses, so the comparisons pin which
  // records appear and in what order, not how a record is encoded. A change of format moves both
  // sides together.
  Capture capture;
  records::Writer writer(capture.fd());
  for (const auto& r : list) EXPECT_TRUE(writer.write(r).has_value());
  return capture.text();
}

// Owns a temporary configuration file for one scope. The object has to outlive the run_pass call
// that gets its path, since the destructor deletes the file.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "run-test-XXXXXX").string();
    // mkstemp replaces the six X characters in place, so it needs the string's writable buffer;
    // afterwards pattern holds the real name, which path_ keeps.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    // A short write counts as a failure too. Aborting keeps a truncated configuration from showing
    // up later as a puzzling failure of the pass; GoogleTest's ASSERT macros cannot be used in a
    // constructor.
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) std::abort();
    ::close(fd);
    path_ = pattern;
  }
  ~ConfigFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a fake reader does: announce columns, hand over rows, then finish.
struct Script {
  // The order matches the three values row() builds; changing one without the other would put
  // values under the wrong names.
  std::vector<std::string> columns = {"address", "text", "id"};
  std::vector<std::vector<rows::Value>> rows;
  std::optional<std::string> error;  // returned at the end, or at the first row the sink refuses
  bool swallow_row_errors = false;   // a reader that reports success although the sink refused a row
};

// Calls made to the fake readers, for checking what the pass handed over.
struct Call {
  std::string reader;
  // The text is copied into owned strings because the views a reader receives need not last beyond
  // its call, while the checks run after the pass has returned.
  std::string connection_text;
  std::optional<std::string> tls_ca;
  // Empty when the reader has no such parameter, which is different from being told false.
  std::optional<bool> tls;
  std::string sql;
  base::Detail detail;
};

// Plays the part of a database reader: columns first, then the rows in order, then the scripted
// ending.
base::Status play(const Script& script, rows::RowSink& sink) {
  if (auto ok = sink.set_columns(script.columns); !ok) return ok;
  for (const auto& row : script.rows) {
    // A refusal is returned just as the sink gave it, ahead of script.error. With
    // swallow_row_errors the loop carries on and offers the later rows as well, so the sink's
    // error can reach the caller only if the pass remembered it.
    if (auto ok = sink.row(row); !ok && !script.swallow_row_errors) return ok;
  }
  if (script.error) return base::fail(*script.error);
  return {};
}

// Both lambdas hold script and calls by reference, so the two must outlive the returned Readers. A
// temporary Script{} written inside the run_pass call is fine, as it lives until that whole
// expression ends.
frame::Readers fake_readers(const Script& script, std::vector<Call>& calls) {
  frame::Readers readers;
  readers.postgresql = [&](std::string_view text, const std::optional<std::string>& ca, base::Detail detail,
                           std::string_view sql, rows::RowSink& sink, const frame::Readers::SessionReady&) {
    // The call is logged before the script plays, so it counts even when the reader then fails.
    // The PostgreSQL reader takes no tls flag, hence nullopt.
    calls.push_back({"postgresql", std::string(text), ca, std::nullopt, std::string(sql), detail});
    return play(script, sink);
  };
  readers.mysql = [&](std::string_view text, const std::optional<std::string>& ca, bool tls, base::Detail detail,
                      std::string_view sql, rows::RowSink& sink, const frame::Readers::SessionReady&) {
    calls.push_back({"mysql", std::string(text), ca, tls, std::string(sql), detail});
    return play(script, sink);
  };
  return readers;
}

std::vector<rows::Value> row(const char* address, const char* text, const char* id) {
  // A null pointer becomes a default Value, which is how a case expresses a null column; an empty
  // string would be a different value.
  const auto value = [](const char* s) { return s ? rows::Value(s) : rows::Value(); };
  return {value(address), value(text), value(id)};
}

// The other members keep their defaults, so comparing against such a Doc also checks that the id
// column in the rows adds nothing to the line written.
records::Doc doc(std::string_view address, std::string_view text) {
  records::Doc d;
  d.address = address;
  d.text = text;
  return d;
}

Script script(std::vector<std::vector<rows::Value>> rows, std::optional<std::string> error = {},
              bool swallow_row_errors = false) {
  Script s;
  s.rows = std::move(rows);
  s.error = std::move(error);
  s.swallow_row_errors = swallow_row_errors;
  return s;
}

TEST(RunPass, OutcomeRules) {
  // The three settings a pass needs before it calls a reader. Cases append lines to it, so it must
  // end with a newline.
  const std::string base = "corpus = \"c\"\ndsn = \"host=h\"\nquery = \"select 1\"\n";
  const records::Doc a = doc("a", "A");
  const records::Doc b = doc("b", "B");
  const std::string null_address = "a row has no `address`, or it is null";
  struct Case {
    const char* name;
    std::string config;
    Script script;
    std::vector<records::Record> expected_out;
    std::optional<std::string> expected_error;
  };
  // Rows with ids 1 and 2 and a cursor column give one Mark of 2, after both documents and before
  // Done. Done is false only when a resume cursor and a cursor column are both set; an unquoted 5
  // is not taken as a resume cursor. On an error the documents already written stay, but neither
  // Mark nor Done follows. A blank address is refused like a null one, and that refusal is
  // reported even when the reader ends with its own "connection closed".
  const std::vector<Case> cases = {
      {"rows without a cursor column", base, script({row("a", "A", "1"), row("b", "B", "2")}),
       {records::Hello{}, a, b, records::Done{true}}, {}},
      {"final mark with the last cursor value", base + "cursor_column = \"id\"\n",
       script({row("a", "A", "1"), row("b", "B", "2")}),
       {records::Hello{}, a, b, records::Mark{"2"}, records::Done{true}}, {}},
      {"no rows, no mark", base + "cursor_column = \"id\"\n", Script{},
       {records::Hello{}, records::Done{true}}, {}},
      {"resume cursor and cursor column: incomplete", base + "cursor = \"5\"\ncursor_column = \"id\"\n", Script{},
       {records::Hello{}, records::Done{false}}, {}},
      {"resume cursor without cursor column: complete", base + "cursor = \"5\"\n", Script{},
       {records::Hello{}, records::Done{true}}, {}},
      {"cursor of another type is no resume cursor", base + "cursor = 5\ncursor_column = \"id\"\n", Script{},
       {records::Hello{}, records::Done{true}}, {}},
      {"reader fails after rows: no mark, no done", base + "cursor_column = \"id\"\n",
       script({row("a", "A", "1")}, "reading: db error"), {records::Hello{}, a}, "reading: db error"},
      {"deferred error while the reader succeeds", base,
       script({row("a", "A", "1"), row(nullptr, "B", "2")}, {}, true),
       {records::Hello{}, a}, null_address},
      {"deferred error wins over the reader's", base + "cursor_column = \"id\"\n",
       script({row("a", "A", "1"), row(" ", "B", "2")}, "connection closed", true),
       {records::Hello{}, a}, null_address},
      {"row error passed back by the reader", base, script({row(nullptr, "A", "1"), row("b", "B", "2")}),
       {records::Hello{}}, null_address},
  };
  for (const auto& c : cases) {
    const ConfigFile file(c.config);
    // The second descriptor keeps anything the pass writes there out of the records being
    // compared.
    Capture out, notes;
    records::Writer writer(out.fd());
    std::vector<Call> calls;
    const auto got = frame::run_pass(file.path(), writer, fake_readers(c.script, calls), notes.fd());
    // Compared in failing cases too, because what was written before the error is part of the
    // rule.
    EXPECT_EQ(out.text(), render(c.expected_out)) << c.name;
    if (c.expected_error) {
      // Has to stop the test here: the next line reads error(), which a successful result does not
      // have.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.expected_error) << c.name;
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not
      // touched on success.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
    }
    // One call even when the reader fails: the pass does not retry.
    EXPECT_EQ(calls.size(), 1u) << c.name;
  }
}

TEST(RunPass, ReaderByKindWithItsSettings) {
  struct Case {
    const char* name;
    std::string settings;
    Call expected;  // sql is filled in from compose_query
    // Used only to compose the expected SQL; the pass must work out the kind from the dsn by
    // itself.
    base::SourceKind kind;
    std::optional<std::string> cursor_column, resume;
  };
  const std::vector<Case> cases = {
      {"postgresql gets no tls flag", "dsn = \"host=h\"\ntls = true\ntls_ca = \"/ca.pem\"\n",
       {"postgresql", "host=h", "/ca.pem", std::nullopt, "", base::Detail::kind_only}, base::SourceKind::PostgreSql, {}, {}},
      {"mysql gets the tls flag", "dsn = \"mysql://u@h/d\"\ntls = true\ncursor_column = \"id\"\ncursor = \"7\"\n",
       {"mysql", "mysql://u@h/d", std::nullopt, true, "", base::Detail::kind_only}, base::SourceKind::MySql, "id", "7"},
      {"tls defaults to false", "dsn = \"mariadb://h/d\"\ntls_ca = 3\n",
       {"mysql", "mariadb://h/d", std::nullopt, false, "", base::Detail::kind_only}, base::SourceKind::MySql, {}, {}},
      {"connection text from the environment", "dsn = \"env:RUN_TEST_DSN\"\n",
       {"postgresql", "postgresql://u:secret@h/d", std::nullopt, std::nullopt, "", base::Detail::kind_only}, base::SourceKind::PostgreSql,
       {}, {}},
  };
  ::setenv("RUN_TEST_DSN", "postgresql://u:secret@h/d", 1);
  ::unsetenv("ADAPTER_SQL_DETAIL");
  // ADAPTER_SQL_DETAIL is cleared before the loop, since a value inherited from the shell could
  // turn the expected kind_only into with_cause.
  for (const auto& c : cases) {
    const ConfigFile file("corpus = \"c\"\nquery = \"select * from t;\"\n" + c.settings);
    Capture out, notes;
    records::Writer writer(out.fd());
    std::vector<Call> calls;
    const auto got = frame::run_pass(file.path(), writer, fake_readers(Script{}, calls), notes.fd());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    // Composing the SQL here with the same inputs checks that the pass forwards its query, cursor
    // column and resume value, without fixing the SQL text in this test.
    const auto sql = rows::compose_query(c.kind, "select * from t;", c.cursor_column, c.resume);
    ASSERT_TRUE(sql.has_value()) << c.name;
    EXPECT_EQ(calls[0].reader, c.expected.reader) << c.name;
    EXPECT_EQ(calls[0].connection_text, c.expected.connection_text) << c.name;
    EXPECT_EQ(calls[0].tls_ca, c.expected.tls_ca) << c.name;
    EXPECT_EQ(calls[0].tls, c.expected.tls) << c.name;
    EXPECT_EQ(calls[0].sql, *sql) << c.name;
    EXPECT_EQ(calls[0].detail, c.expected.detail) << c.name;
  }
  ::unsetenv("RUN_TEST_DSN");
}

// The pass takes the confinement steps it is handed where they belong: the
// first before the reader, with what the pass may reach; the second is the
// reader's to take once its session is ready. A first step that could not
// confine every thread stops the pass before any record; a pass handed no
// steps leaves the process its rights.
TEST(RunPass, TakesTheConfinementStepsItIsHanded) {
  // One log shared by the reader and both steps, so a single comparison shows their order.
  std::vector<std::string> taken;
  frame::Readers readers;
  readers.postgresql = [&](std::string_view, const std::optional<std::string>&, base::Detail, std::string_view,
                           rows::RowSink& sink, const frame::Readers::SessionReady& ready) -> base::Status {
    taken.push_back("reader");
    // The callback is empty when the pass was handed no confinement, as in the last block, so it
    // has to be tested before the call.
    if (ready) ready();
    if (auto ok = sink.set_columns(std::vector<std::string>{"address", "text"}); !ok) return ok;
    return {};
  };
  std::vector<std::uint16_t> ports;
  std::vector<std::string> files;
  // The first step returns this by reference capture, so the second block can make the same step
  // report failure.
  bool every_thread = true;
  frame::Confinement confinement{[&](const frame::Confinement::Reach& reach) {
                                   taken.push_back("before connecting");
                                   ports.assign(reach.tcp_ports.begin(), reach.tcp_ports.end());
                                   files.assign(reach.files.begin(), reach.files.end());
                                   return every_thread;
                                 },
                                 [&] { taken.push_back("session ready"); }};
  // The port in the connection text and the tls_ca path are what the first step should be told
  // about: 6543 and /ca.pem.
  const ConfigFile file(
      "corpus = \"c\"\nquery = \"select 1\"\ndsn = \"host=127.0.0.1 port=6543\"\ntls_ca = \"/ca.pem\"\n");
  {
    Capture out, notes;
    records::Writer writer(out.fd());
    const auto got = frame::run_pass(file.path(), writer, readers, notes.fd(), confinement);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(taken, (std::vector<std::string>{"before connecting", "reader", "session ready"}));
    EXPECT_EQ(ports, std::vector<std::uint16_t>{6543});
    EXPECT_EQ(files, std::vector<std::string>{"/ca.pem"});
  }
  {
    // The log still holds the three entries of the previous block.
    taken.clear();
    every_thread = false;
    Capture out, notes;
    records::Writer writer(out.fd());
    const auto got = frame::run_pass(file.path(), writer, readers, notes.fd(), confinement);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "another thread runs beside the pass, and this kernel cannot confine it");
    // The reader is missing from the log, so no connection would have been attempted.
    EXPECT_EQ(taken, std::vector<std::string>{"before connecting"});
    EXPECT_EQ(out.text(), "") << "a record before the pass could confine itself";
  }
  {
    taken.clear();
    Capture out, notes;
    records::Writer writer(out.fd());
    ASSERT_TRUE(frame::run_pass(file.path(), writer, readers, notes.fd()).has_value());
    EXPECT_EQ(taken, std::vector<std::string>{"reader"});
    // The kernel's own view of the process. Neither a seccomp filter nor no_new_privs can be taken
    // back once set, and both are inherited, so the zeros below also need a process that started
    // without them and earlier tests that did not set them.
    std::ifstream status("/proc/self/status");
    std::string line, seccomp, no_new_privs;
    while (std::getline(status, line)) {
      if (line.starts_with("Seccomp:")) seccomp = line;
      if (line.starts_with("NoNewPrivs:")) no_new_privs = line;
    }
    EXPECT_EQ(seccomp, "Seccomp:\t0");
    EXPECT_EQ(no_new_privs, "NoNewPrivs:\t0");
  }
}

// Only the exact value "1" asks for the cause; anything else, or nothing,
// keeps an error to its kind, whichever reader the pass calls.
TEST(RunPass, DetailIsDecidedByThePassForEitherReader) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    base::Detail expected;
  };
  // The empty case is separate from the unset one: the variable exists there but holds no
  // characters.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, base::Detail::kind_only},
      {"one", "1", base::Detail::with_cause},
      {"empty", "", base::Detail::kind_only},
      {"zero", "0", base::Detail::kind_only},
      {"one with a space", "1 ", base::Detail::kind_only},
      {"a word", "yes", base::Detail::kind_only},
  };
  for (const auto& c : cases) {
    if (c.variable) {
      ::setenv("ADAPTER_SQL_DETAIL", c.variable->c_str(), 1);
    } else {
      ::unsetenv("ADAPTER_SQL_DETAIL");
    }
    // Each value is tried with one dsn per reader. As the variable changes between passes in the
    // same process, run_pass has to read it anew each time; a value cached from the unset case
    // would fail the next one.
    for (const char* dsn : {"host=h", "mysql://u@h/d"}) {
      const ConfigFile file(std::string("corpus = \"c\"\nquery = \"select 1\"\ndsn = \"") + dsn + "\"\n");
      Capture out, notes;
      records::Writer writer(out.fd());
      std::vector<Call> calls;
      const auto got = frame::run_pass(file.path(), writer, fake_readers(Script{}, calls), notes.fd());
      ASSERT_TRUE(got.has_value()) << c.name << ", " << dsn << ": " << got.error();
      ASSERT_EQ(calls.size(), 1u) << c.name << ", " << dsn;
      EXPECT_EQ(calls[0].detail, c.expected) << c.name << ", " << dsn;
    }
  }
  ::unsetenv("ADAPTER_SQL_DETAIL");
}

TEST(RunPass, SettingErrorsComeInOrderAndWriteNothing) {
  struct Case {
    const char* name;
    std::string config;
    std::string expected;
  };
  // Most configurations here break more than one setting, and only the earliest in the order may
  // be reported: dsn, then tls, then query. The second case, for example, has an unusable dsn, a
  // tls that is not a boolean and no query, and the dsn message wins. A query of the wrong type is
  // reported as missing.
  const std::vector<Case> cases = {
      {"dsn before query", "corpus = \"c\"\n", "this corpus needs a `dsn`"},
      {"dsn resolution before tls", "corpus = \"c\"\ndsn = \"x\"\ntls = 1\n",
       "that `dsn` names no database this speaks"},
      {"password before tls", "corpus = \"c\"\ndsn = \"host=h password=p\"\ntls = 1\n",
       "`dsn` carries a password and is written in the deployment's own file. Put it in the environment and "
       "write `dsn = \"env:NAME\"`"},
      {"tls before query", "corpus = \"c\"\ndsn = \"host=h\"\ntls = \"yes\"\n",
       "`tls` is \"yes\", and is true or false"},
      {"query last", "corpus = \"c\"\ndsn = \"host=h\"\nquery = [1]\n", "this corpus needs a `query`"},
  };
  for (const auto& c : cases) {
    const ConfigFile file(c.config);
    Capture out;
    records::Writer writer(out.fd());
    std::vector<Call> calls;
    const auto got = frame::run_pass(file.path(), writer, fake_readers(Script{}, calls));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
    // Not even Hello goes out, so the settings must be checked in full before the first record.
    EXPECT_EQ(out.text(), "") << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
  }

  // A query the composition refuses ends the pass before Hello with its message.
  const ConfigFile file("corpus = \"c\"\ndsn = \"host=h\"\nquery = \"select 1\"\ncursor_column = \"a b\"\n");
  // The expected message is taken from compose_query itself. The kind must match the one the dsn
  // above selects, and the column name is refused for the space in it.
  const auto refused = rows::compose_query(base::SourceKind::PostgreSql, "select 1", "a b", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  Capture out;
  records::Writer writer(out.fd());
  std::vector<Call> calls;
  const auto got = frame::run_pass(file.path(), writer, fake_readers(Script{}, calls));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), refused.error());
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(calls.empty());
}

// SIGPIPE is ignored first, because its default action would kill the test process at the write to
// the broken pipe; ignored, the write returns an error that the pass can report.
TEST(RunPass, WriteErrorsEndThePass) {
  ::signal(SIGPIPE, SIG_IGN);
  // The cursor column matters for the second half: it gives the pass a Mark to write after the
  // reader has returned.
  const ConfigFile file("corpus = \"c\"\ndsn = \"host=h\"\nquery = \"select 1\"\ncursor_column = \"id\"\n");

  // Hello cannot be written: the reader is never called.
  {
    // Writing to a descriptor opened only for reading fails at once, so the very first record
    // already meets an error.
    const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    records::Writer writer(read_only);
    std::vector<Call> calls;
    const auto got = frame::run_pass(file.path(), writer, fake_readers(Script{}, calls));
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(calls.empty());
    ::close(read_only);
  }

  // The host goes away during the pass: the final Mark fails and its text is the error.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  records::Writer writer(pipe_fds[1]);
  Capture notes;
  frame::Readers readers;
  readers.postgresql = [&](std::string_view, const std::optional<std::string>&, base::Detail, std::string_view,
                           rows::RowSink& sink, const frame::Readers::SessionReady&) -> base::Status {
    if (auto ok = sink.set_columns(std::vector<std::string>{"address", "text", "id"}); !ok) return ok;
    // The row goes in while the read end is still open. Nobody drains the pipe, but so little data
    // fits in its buffer and the write does not block.
    if (auto ok = sink.row(row("a", "A", "1")); !ok) return ok;
    ::close(pipe_fds[0]);
    // The reader reports success after closing the only read end, so the error checked below can
    // come only from the pass's own later write.
    return {};
  };
  const auto got = frame::run_pass(file.path(), writer, readers, notes.fd());
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  ::close(pipe_fds[1]);
}

}  // namespace
