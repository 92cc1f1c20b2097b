// Every example of the README and the manual page works as an operator copies it: each
// configuration passes the program's own loader up to the database (the readers here only
// parse the connection text they are handed), each connection text its database's parser,
// each shell example `sh -n`, with the value every assignment in it gives as `sh` gives it,
// and each record line is a JSON object.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/config.hpp"
#include "frame/run.hpp"
#include "mysql/url.hpp"
#include "pg/conninfo.hpp"
#include "records/writer.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error. For the two documents, the
// counts at the end of the last test catch that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The line feeds are dropped and a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b".
// Callers put the line feeds back when they build a block's text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Block {
  std::string where;  // "README.md line 29"
  std::string lang;   // a fenced block's language; "" for an indented block or the manual page's
  std::string text;
};

// The README's fenced blocks and the blocks indented by four spaces after a blank line.
std::vector<Block> markdown_blocks(const std::string& name, const std::string& text) {
  std::vector<Block> out;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("```")) {
      Block block{name + " line " + std::to_string(i + 1), lines[i].substr(3), ""};
      // The loop stops on the closing fence and the outer loop's increment steps past it, so it is
      // not taken for the start of another block. A fence that is never closed runs to the end of
      // the text.
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) block.text += lines[i] + "\n";
      out.push_back(block);
    } else if (lines[i].starts_with("    ") && (i == 0 || lines[i - 1].empty())) {
      Block block{name + " line " + std::to_string(i + 1), "", ""};
      // Empty lines do not end an indented block, so one example may hold blank lines; those that
      // follow it become part of its text too.
      for (; i < lines.size() && (lines[i].starts_with("    ") || lines[i].empty()); ++i) {
        // Exactly four spaces come off, so deeper indentation inside the example survives. An
        // empty line has nothing to cut, and substr(4) would throw on it.
        block.text += (lines[i].empty() ? std::string() : lines[i].substr(4)) + "\n";
      }
      out.push_back(block);
    }
  }
  return out;
}

// The text of a roff line as the manual page shows it.
std::string unroff(std::string line) {
  static const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(ga", "`"}, {"\\(em", "\u2014"}, {"\\-", "-"}, {"\\fI", ""},
      {"\\fB", ""},   {"\\fR", ""},    {"\\fP", ""},    {"\\&", ""},         {"\\e", "\\"}};
  std::string out;
  // One pass from left to right, and what was put out is never read again: the backslash that \e
  // gives cannot join the next characters into a new escape, so \efI becomes \fI and not an empty
  // string.
  for (std::size_t i = 0; i < line.size();) {
    bool replaced = false;
    for (const auto& [from, to] : escapes) {
      if (line.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // An escape missing from the table is copied as it stands, backslash included, and so shows up
    // in the block's text.
    if (!replaced) out += line[i++];
  }
  return out;
}

// The manual page's .EX … .EE blocks.
std::vector<Block> roff_blocks(const std::string& name, const std::string& text) {
  std::vector<Block> out;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != ".EX") continue;
    Block block{name + " line " + std::to_string(i + 1), "", ""};
    for (++i; i < lines.size() && lines[i] != ".EE"; ++i) block.text += unroff(lines[i]) + "\n";
    out.push_back(block);
  }
  return out;
}

// Owns a fresh directory for as long as the object lives and removes it with everything in it. It
// cannot be copied, since two owners would both remove the same path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string of its own;
    // afterwards it holds the real path.
    std::string pattern = (fs::temp_directory_path() / "examples-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string write(const std::string& name, const std::string& contents) const {
    const fs::path file = path_ / name;
    // The stream is a temporary, closed at the end of this statement, so the contents are in the
    // file before the returned path is given to `sh` or the loader.
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `sh` with `args` in an empty environment; returns its exit status.
int run_sh(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The pointers borrow from `args`, which outlives the call to execve; the casts only satisfy
    // its signature.
    std::vector<char*> argv{const_cast<char*>("sh")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // PATH is the one variable passed on. Nothing exported where the tests run can reach a script,
    // so a value read back comes from the example itself.
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    // A fault is reported with the script; sh's own words would only repeat it.
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
    execve("/bin/sh", argv.data(), envp);
    // Reached only when execve fails. _exit leaves out the exit handlers and the stdio buffers
    // copied from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A shell ended by a signal gives -1, which callers treat like any other status that is not 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool sh_parses(const std::string& script) {
  TempDir dir;
  return run_sh({"-n", dir.write("script.sh", script)}) == 0;
}

// The value `sh` gives NAME once it has run `assignment`, a command that only assigns.
std::optional<std::string> value_after(const std::string& assignment, const std::string& name) {
  TempDir dir;
  const std::string out = (dir.path() / "value").string();
  // `name` goes into the script as it is, so it must be a plain identifier, which the pattern in
  // check_shell ensures. The double quotes and '%s' keep spaces, line feeds and backslashes of the
  // value exactly, and no line feed is added.
  const std::string script = dir.write("script.sh", assignment + "\nprintf '%s' \"$" + name + "\" > '" + out + "'\n");
  if (run_sh({script}) != 0) return std::nullopt;
  return read_file(out);
}

// What the program says of a connection text: "" when its database's parser takes it.
std::string connection_text_fault(const std::string& text) {
  // The lookup ignores the name it is asked for, so the text is resolved as the value of an
  // environment variable and not as a `dsn` written in the file.
  auto source = frame::resolve_dsn("env:EXAMPLE", [&](const std::string&) { return text; });
  if (!source) return source.error();
  if (source->kind == base::SourceKind::PostgreSql) {
    auto info = pg::parse_conninfo(text);
    if (info) return {};
    const auto& fault = info.error();
    // When the parser found a password in the text it refused, the message is built with that
    // password masked; the plain form is for faults without one.
    return "invalid connection string (" + (fault.password ? fault.cause.masked(*fault.password) : fault.cause.plain()) +
           ")";
  }
  // Every kind other than PostgreSql is read as a MySQL URL, so a further kind of source would
  // need its own branch above.
  auto url = mysql::parse_url(text);
  return url ? std::string() : url.error();
}

// The complete commands of a shell example. A manual-page session's commands begin with
// "$ ", and the lines after one belong to it until it parses (a quote or a backslash
// carries it over); other lines are the commands' output.
std::vector<std::string> commands_of(const std::string& text, bool session) {
  std::vector<std::string> out;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (session) {
      // The lines that continue a command were consumed below together with it, so a line without
      // the prompt here can only be output.
      if (!line.starts_with("$ ")) continue;
      line = line.substr(2);
    }
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    // With `export A="x \` the quote is still open and `sh -n` refuses it, so the next line is
    // added and both are tried again. A command that never parses takes in all the remaining
    // lines, later prompts included, and check_shell then reports it.
    std::string command = line;
    while (!sh_parses(command) && i + 1 < lines.size()) command += "\n" + lines[++i];
    out.push_back(command);
  }
  return out;
}

// What the check of one document gathers. The environment is also an input: configurations look up
// their variables in it, and it is handed on to the check of the next document.
struct Found {
  std::vector<std::string> faults;                 // "where: what"
  std::map<std::string, std::string> environment;  // what the examples export
  std::map<std::string, int> counts;               // examples checked, by kind
};

void check_records(const Block& block, Found& found) {
  simdjson::dom::parser parser;
  for (const std::string& line : lines_of(block.text)) {
    if (line.empty()) continue;
    simdjson::dom::element record;
    // The order matters: `record` holds a value only after a successful parse, and "t" can be
    // looked up only in an object. A missing "t" gives an error result, whose is_string() is
    // false, so it counts as a fault as well.
    if (parser.parse(simdjson::padded_string(line)).get(record) != simdjson::SUCCESS || !record.is_object() ||
        !record["t"].is_string()) {
      found.faults.push_back(block.where + ": not a record: " + line);
    }
    // Counted whether or not the line passed: the counts say how much was checked, not how much
    // was right.
    ++found.counts["record"];
  }
}

void check_connection_texts(const Block& block, Found& found) {
  for (const std::string& line : lines_of(block.text)) {
    if (line.empty()) continue;
    if (const std::string fault = connection_text_fault(line); !fault.empty()) {
      found.faults.push_back(block.where + ": the connection text " + line + ": " + fault);
    }
    ++found.counts["connection text"];
  }
}

void check_shell(const Block& block, bool session, Found& found) {
  const std::vector<std::string> commands = commands_of(block.text, session);
  std::string script;
  for (const std::string& c : commands) script += c + "\n";
  // The commands are checked once more as one script, which is where a last command that never
  // parsed is reported. For "export A=1" and "if then" the first parses alone, the second never
  // does, and the block gets one fault.
  if (!sh_parses(script)) found.faults.push_back(block.where + ": sh -n refuses it:\n" + script);
  ++found.counts["shell"];
  static const std::regex assignment(R"(^(export +)?([A-Za-z_][A-Za-z0-9_]*)=)");
  for (const std::string& command : commands) {
    std::smatch m;
    if (!std::regex_search(command, m, assignment)) continue;
    const std::string name = m[2];
    // This really runs the command, not only parses it, so an example that begins with an
    // assignment must have no effect beyond it. Only the first name is read back: of `export A=1
    // B=2`, A alone.
    const auto value = value_after(command, name);
    if (!value) {
      found.faults.push_back(block.where + ": sh cannot run " + command);
      continue;
    }
    // A later assignment of the same name replaces the earlier one, and configurations see the
    // last.
    found.environment[name] = *value;
    // The suffix alone decides that a value is a connection text; an example that uses another
    // name for one is only recorded.
    if (name.ends_with("_DSN")) {
      if (const std::string fault = connection_text_fault(*value); !fault.empty()) {
        found.faults.push_back(block.where + ": " + name + " holds \"" + *value + "\": " + fault);
      }
      ++found.counts["connection text"];
    }
  }
}

// A whole configuration runs a pass up to the database; a piece of one only parses.
void check_configuration(const Block& block, const Found& exported, Found& found) {
  TempDir dir;
  // A `corpus` key at the start of a line is what makes a configuration whole.
  const bool whole = std::regex_search(block.text, std::regex(R"((^|\n)corpus *=)"));
  ++found.counts[whole ? "configuration" : "configuration piece"];
  if (!whole) {
    // The piece gets a `corpus` line so that it can be parsed as a configuration. The line goes
    // first, because after a table header in the piece it would belong to that table.
    auto parsed = frame::parse_config("corpus = \"piece\"\n" + block.text, block.where);
    if (!parsed) found.faults.push_back(block.where + ": " + parsed.error());
    return;
  }
  const std::string path = dir.write("example.toml", block.text);
  static const std::regex env_name(R"re(dsn *= *"env:([A-Za-z_][A-Za-z0-9_]*)")re");
  std::smatch m;
  if (std::regex_search(block.text, m, env_name)) {
    const auto value = exported.environment.find(m[1]);
    // The lookup uses what the examples export, not the process environment, where setenv below
    // leaves variables from earlier configurations. Asking getenv instead would let such a
    // leftover hide a missing export.
    if (value == exported.environment.end()) {
      found.faults.push_back(block.where + ": the file reads env:" + std::string(m[1]) + ", which no example sets");
      return;
    }
    setenv(std::string(m[1]).c_str(), value->second.c_str(), 1);
  }
  // Counts the calls of either reader, to tell a pass that got as far as its database from one
  // that merely returned success.
  int reached = 0;
  auto parsed_text = [&](std::string_view text) -> base::Status {
    ++reached;
    if (std::string fault = connection_text_fault(std::string(text)); !fault.empty()) return base::fail(fault);
    return {};
  };
  // Both readers stand in for a database: they check the text, open no connection and hand no row
  // to the sink, so a good configuration ends as a pass over an empty result.
  frame::Readers readers{
      [&](std::string_view text, const std::optional<std::string>&, base::Detail, std::string_view, rows::RowSink&,
          const frame::Readers::SessionReady&) { return parsed_text(text); },
      [&](std::string_view text, const std::optional<std::string>&, bool, base::Detail, std::string_view,
          rows::RowSink&, const frame::Readers::SessionReady&) { return parsed_text(text); }};
  // The records go to a memory file that is never read, which keeps them out of the test's own
  // output.
  const int out = memfd_create("examples-test", MFD_CLOEXEC);
  records::Writer writer(out);
  const base::Status status = frame::run_pass(path, writer, readers, out);
  ::close(out);
  // Success alone is not enough: exactly one reader call is required, so a pass that ends early or
  // calls a reader twice is a fault too.
  if (!status) found.faults.push_back(block.where + ": " + status.error());
  else if (reached != 1) found.faults.push_back(block.where + ": the pass never reached its database");
}

// Checks every block of one document; `exported` holds what earlier documents set.
Found check_blocks(const std::vector<Block>& blocks, Found exported = {}) {
  Found found;
  // Only the environment is carried over. Faults and counts start empty, so they speak of this
  // document alone.
  found.environment = exported.environment;
  std::vector<const Block*> configurations;
  for (const Block& block : blocks) {
    const auto lines = lines_of(block.text);
    // An empty block has "" as its first line, matches none of the kinds below and ends as a shell
    // example without commands.
    const std::string first = lines.empty() ? "" : lines.front();
    if (block.lang == "toml" || (block.lang.empty() && first.starts_with("corpus"))) {
      configurations.push_back(&block);  // once every export is known
    } else if (!block.lang.empty()) {
      // A fence labelled with anything but toml is a fault, even sh, so no labelled example goes
      // unchecked unnoticed.
      found.faults.push_back(block.where + ": a block of " + block.lang + " that nothing checks");
    } else if (first.starts_with("{")) {
      check_records(block, found);
    } else if (first.starts_with("$ ")) {
      check_shell(block, true, found);
    } else if (std::regex_search(first, std::regex(R"(^(host=|postgres(ql)?://|mysql://|mariadb://))"))) {
      check_connection_texts(block, found);
    } else if (first.starts_with("adapter-sql: ") || first.starts_with("connecting: ") ||
               first.starts_with("select ")) {
      // A message shown in the documents needs its opening words listed here; otherwise it falls
      // through and is checked as shell.
      ++found.counts["not an example"];  // messages as they appear, the composed query's form
    } else {
      check_shell(block, false, found);
    }
  }
  // Run last, so a configuration may stand before the export it relies on. `found` is passed
  // twice: its environment is read while its faults and counts are written.
  for (const Block* block : configurations) check_configuration(*block, found, found);
  return found;
}

std::string joined(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += "  " + f + "\n";
  return out;
}

TEST(Examples, EachKindOfFaultIsFound) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::string fault;  // part of the one fault expected; "" for none
  };
  const std::string config = "corpus = \"c\"\ndsn = \"env:EXAMPLE_DSN\"\nquery = \"select 1 as address, 2 as text\"\n";
  // Inside double quotes `sh` drops the backslash and the line feed, so the value is one line with
  // three spaces before connect_timeout. The first case has the same text in single quotes, where
  // both stay and the parser refuses it.
  const Block exports{"doc", "", "$ export EXAMPLE_DSN=\"host=db dbname=d \\\n  connect_timeout=5\"\n"};
  const std::vector<Case> cases = {
      {"a value continued inside single quotes keeps the backslash",
       {{"doc", "", "$ export EXAMPLE_DSN='host=db dbname=d \\\n  connect_timeout=5'\n$ true\nout\n"}},
       "invalid connection string"},
      {"a value continued inside double quotes", {exports}, ""},
      {"the session's output is not a command", {{"doc", "", "$ echo one\n{not shell (\n"}}, ""},
      {"a shell syntax error", {{"doc", "", "export A=1\nif then\n"}}, "sh -n refuses it"},
      {"an unknown PostgreSQL option", {{"doc", "", "host=db sslrootcert=x\n"}}, "invalid connection string"},
      {"an unknown URL parameter", {{"doc", "", "mysql://u@db/d?connect_timeout=3\n"}}, "Unknown URL parameter"},
      {"a text that names no database", {{"doc", "", "export X_DSN='user=me'\n"}}, "names no database this speaks"},
      {"a configuration that runs", {exports, {"doc", "toml", config}}, ""},
      {"a configuration without its query", {exports, {"doc", "toml", "corpus = \"c\"\ndsn = \"env:EXAMPLE_DSN\"\n"}},
       "this corpus needs a `query`"},
      {"a cursor column that is an expression", {exports, {"doc", "toml", config + "cursor_column = \"a.id\"\n"}},
       "`cursor_column` is \"a.id\""},
      {"a configuration whose variable no example sets", {{"doc", "toml", config}}, "which no example sets"},
      {"a piece of a configuration", {{"doc", "toml", "tls_ca = \"/etc/ssl/ca.pem\"\n"}}, ""},
      {"a piece that is no TOML", {{"doc", "toml", "tls_ca = /etc/ssl/ca.pem\n"}}, "doc"},
      {"a record that is not JSON", {{"doc", "", "{\"t\":\"doc\",\n"}}, "not a record"},
      {"a block of another language", {{"doc", "python", "print(1)\n"}}, "nothing checks"},
  };
  for (const Case& c : cases) {
    // No earlier environment is passed, so a case that needs the variable has to list `exports`
    // among its own blocks.
    const Found found = check_blocks(c.blocks);
    if (c.fault.empty()) {
      EXPECT_TRUE(found.faults.empty()) << c.name << ":\n" << joined(found.faults);
    } else {
      // ASSERT and not EXPECT, because the next line reads faults[0]. Asking for exactly one also
      // catches a mistake that is reported twice.
      ASSERT_EQ(found.faults.size(), 1u) << c.name << ":\n" << joined(found.faults);
      EXPECT_NE(found.faults[0].find(c.fault), std::string::npos) << c.name << ": " << found.faults[0];
    }
  }
}

TEST(Examples, ManualPageBlocksAreReadAsShown) {
  // Covers a quote, a backslash at the end of a line and two hyphens in one block; the .TH line
  // and the two markers must not appear in its text.
  const auto blocks = roff_blocks("page", ".TH X 1\n.EX\n$ export A=\\(aqx \\e\n  y\\(aq \\-\\-z\n.EE\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "$ export A='x \\\n  y' --z\n");
}

TEST(Examples, TheReadmeAndTheManualPageRunAsWritten) {
  const fs::path source(SOURCE_DIR);
  const Found readme = check_blocks(markdown_blocks("README.md", read_file(source / "README.md")));
  EXPECT_TRUE(readme.faults.empty()) << "README.md's examples:\n" << joined(readme.faults);
  // The README is checked first and its result passed in, so the page's configurations may use
  // variables that only the README exports.
  const Found page =
      check_blocks(roff_blocks("doc/adapter-sql.1.in", read_file(source / "doc/adapter-sql.1.in")), readme);
  EXPECT_TRUE(page.faults.empty()) << "the manual page's examples:\n" << joined(page.faults);

  // The extraction still finds what the documents hold.
  EXPECT_GE(readme.counts.at("configuration"), 3) << "the quick start's two files and the configuration example";
  // at() throws when a kind was not found at all, which fails the test just as a low count does.
  // The numbers are lower bounds, so adding examples does not require changing them.
  EXPECT_GE(readme.counts.at("configuration piece"), 1) << "the quick start's tls_ca line";
  EXPECT_GE(readme.counts.at("shell"), 3);
  EXPECT_GE(readme.counts.at("connection text"), 4) << "the quick start's two and the vanished host's two";
  EXPECT_GE(readme.counts.at("record"), 6);
  EXPECT_GE(page.counts.at("configuration"), 1);
  EXPECT_GE(page.counts.at("shell"), 1);
  EXPECT_GE(page.counts.at("connection text"), 1) << "the EXAMPLES section's export";
}

}  // namespace
