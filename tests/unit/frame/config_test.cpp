/*
 * Tests the path from TOML text to usable settings: load_config reads a file, parse_config takes a
 * string, and resolve_dsn turns a dsn into a database kind and connection text, asking the
 * environment where told to. A bad file or corpus fails the load, whereas a missing or wrongly
 * typed dsn, query or tls stays in Settings as an error of that one setting. Tests that need real
 * files put them in a TempFiles directory. Error texts are compared in full, so a change of
 * wording breaks these tests.
 */
#include "frame/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Owns a fresh directory for one test and removes it with its contents at the end, so tests
// running side by side do not meet each other's files. A copy would remove the same directory when
// destroyed, so hand it on by reference.
class TempFiles {
 public:
  TempFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so pattern has to be a
    // writable string and holds the real path only after this call.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~TempFiles() {
    // Taking the error code keeps remove_all from throwing on a file system error, which in a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Binary mode keeps bytes such as \xff and CR LF as given. Writing to a name again replaces the
  // old contents, which lets a whole table reuse one file name.
  std::string write(const std::string& name, const std::string& contents) const {
    const std::string path = (dir_ / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    return path;
  }
  // Builds the path and creates nothing, so it can name a file that must be missing. An empty name
  // gives the directory itself.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

TEST(LoadConfig, FileAndTopLevelKeys) {
  TempFiles files;
  struct Case {
    const char* name;
    std::string contents;
    std::string error;  // after "{path}: "; empty when the file loads
  };
  // Parse errors end with a place in the text: for query = = 1 it is the second equals sign,
  // column 9. A corpus of the wrong type gets the same message as none at all.
  const std::vector<Case> cases = {
      {"corpus missing", "dsn = \"x\"\n", "no `corpus`"},
      {"corpus a number", "corpus = 7\n", "no `corpus`"},
      {"corpus a table", "[corpus]\nname = \"x\"\n", "no `corpus`"},
      {"not UTF-8", "corpus = \"\xff\"\n", "the file is not valid UTF-8"},
      {"bad TOML names line and column",
       "corpus = \"c\"\nquery = = 1\n",
       "Error while parsing value: could not determine value type (line 2, column 9)"},
      {"duplicate key", "corpus = \"a\"\ncorpus = \"b\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'corpus' (line 2, column 10)"},
      // Characters the packaged TOML library could not classify as white space
      // or not without undefined behaviour, where it asks: now plain errors,
      // and valid TOML where TOML allows them.
      {"non-ASCII at the start of a line", "corpus = \"c\"\n\u00a1 = 1\n",
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u00a1' (line 2, column 1)"},
      {"non-ASCII after a number", "corpus = \"c\"\na = 1\u00e9\n",
       "Error while parsing decimal integer: expected digit, saw '\u00e9' (line 2, column 6)"},
      {"ideographic comma after a string", "corpus = \"c\" \u3001\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\u3001' (line 1, column 14)"},
      {"in a table header", "corpus = \"c\"\n[a \u0416]\n",
       "Error while parsing table header: expected ']', saw '\u0416' (line 2, column 4)"},
      {"presentation form after a key", "corpus = \"c\"\nkey\ufb30= 1\n",
       "Error while parsing key-value pair: expected '=', saw '\ufb30' (line 2, column 4)"},
      {"Arabic ligature after a value", "corpus = \"c\"\na = 1\ufefb\n",
       "Error while parsing decimal integer: expected digit, saw '\ufefb' (line 2, column 6)"},
      {"first after a line-ending backslash", "corpus = \"\"\"x\\\n  \n\t\u00e9\"\"\"\n", ""},
      {"escaped directly", "corpus = \"\"\"x\\\u00e9\"\"\"\n",
       "Error while parsing string: unknown escape sequence '\\\u00e9' (line 1, column 15)"},
      {"the same characters in strings and comments load",
       "corpus = \"\u00e9\\\"\u3001\" # \u00a1\u3001\nq = '\u00e9\\'\nm = '''\\\n\u00e9'''\n"
       "b = \"\"\"x\\\n  y\u00e9\n\u0416\"\"\"\"\"\nafter = \"\u00e9\"\n",
       ""},
      // toml++ asserts on this one inside; the packaged library reports it.
      {"table header that no key starts", "corpus = \"c\"\n[!]\n",
       "Error while parsing key: expected bare key starting character or string delimiter, saw '!' (line 2, column 2)"},
      {"loads", "corpus = \"c\"\ncursor = \"41\"\ndsn = \"x\"\n", ""},
  };
  for (const auto& c : cases) {
    const std::string path = files.write("c.toml", c.contents);
    const auto got = frame::load_config(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), path + ": " + c.error) << c.name;
    }
  }
}

// After a line-ending backslash in a multi-line basic string TOML 1.0 trims
// spaces, tabs and line breaks, and nothing else: the other characters the
// TOML library counts as white space begin the value.
TEST(LoadConfig, LineEndingBackslashTrimsOnlySpacesTabsAndLineBreaks) {
  TempFiles files;
  struct Case {
    const char* name;
    std::string after;     // what follows the backslash and its line break
    std::string expected;  // the query
  };
  std::vector<Case> cases = {
      {"spaces, tabs and empty lines", "  \t\n\n\tselect 1", "select 1"},
      {"CR LF line breaks", "\r\n \r\nselect 1", "select 1"},
      {"another line-ending backslash", "  \\\n  select 1", "select 1"},
  };
  // Each of these characters gets two rows, one after trimmed white space and one directly after
  // the line break. In both it has to stop the trimming, which is why the plain space that follows
  // it in the first row is expected to survive.
  for (const char* c : {"\u00a0", "\u1680", "\u180e", "\u2000", "\u2005", "\u200a", "\u200b", "\u202f", "\u205f",
                        "\u2060", "\u3000", "\ufeff"}) {
    cases.push_back({"kept after the trimmed ones", std::string("\n \t") + c + " select 1", std::string(c) + " select 1"});
    cases.push_back({"kept right after the line break", std::string(c) + "select 1", std::string(c) + "select 1"});
  }
  for (const Case& c : cases) {
    // The backslash and its line break come from the fixed text, so c.after starts on the line
    // below the opening quotes.
    const auto got = frame::load_config(
        files.write("q.toml", "corpus = \"c\"\nquery = \"\"\"\\\n" + c.after + "\"\"\"\n"));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    ASSERT_TRUE(got->settings.query.has_value()) << c.name;
    EXPECT_EQ(*got->settings.query, c.expected) << c.name << ", " << c.after;
  }
}

TEST(LoadConfig, UnreadableFileGivesTheSystemReason) {
  TempFiles files;
  const std::string missing = files.path("missing.toml");
  auto got = frame::load_config(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), missing + ": No such file or directory");

  const std::string dir = files.path("");
  got = frame::load_config(dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), dir + ": Is a directory");
}

TEST(LoadConfig, CorpusAndCursorAreTakenOut) {
  TempFiles files;
  auto got = frame::load_config(files.write("a.toml", "corpus = \"news\"\ncursor = \"2024\"\ndsn = \"d\"\n"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->corpus, "news");
  EXPECT_EQ(got->resume_cursor, "2024");
  EXPECT_EQ(got->settings.dsn, "d");

  // A cursor of another type is no resume position, and no error either.
  got = frame::load_config(files.write("b.toml", "corpus = \"news\"\ncursor = 2024\n"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->resume_cursor.has_value());
}

// The settings of a file that holds `text` besides its corpus.
frame::Settings settings_of(const std::string& text) {
  // The corpus line goes first because text may open a table such as [tls], and a key after that
  // header would belong to the table.
  auto config = frame::parse_config("corpus = \"c\"\n" + text, "s.toml");
  if (!config) {
    ADD_FAILURE() << config.error();
    return {};
  }
  return std::move(config->settings);
}

// An absent or wrongly typed setting is treated in two ways. dsn and query hold an error that
// names the key, so query = 5 reads as if it were missing, while cursor_column and tls_ca are
// simply empty. Keys are case-sensitive: Dsn does not disturb dsn.
TEST(Settings, LookUps) {
  const auto s = settings_of(
      "dsn = \"host=h\"\nquery = 5\ncursor_column = \"id\"\ntls_ca = [\"a\"]\nDsn = \"other\"\n");
  EXPECT_EQ(s.dsn.value(), "host=h");
  EXPECT_EQ(s.query.error(), "this corpus needs a `query`");
  EXPECT_EQ(settings_of("").dsn.error(), "this corpus needs a `dsn`");
  EXPECT_EQ(s.cursor_column, "id");
  EXPECT_EQ(s.tls_ca, std::nullopt);
  EXPECT_EQ(settings_of("").cursor_column, std::nullopt);
  EXPECT_EQ(settings_of("cursor_column = 7\ntls_ca = \"/ca.pem\"\n").tls_ca, "/ca.pem");
}

// Unlike the optional strings, tls is strict. Absence means false, but a value of another type is
// refused instead of being passed over, so a quoted "yes" cannot quietly count as false.
TEST(Settings, TlsFlag) {
  struct Case {
    const char* name;
    const char* toml;
    std::optional<bool> value;  // nullopt: refused with `error`
    const char* error;
  };
  // The refusal shows the value as TOML on one line, so nested tables become inline ones and keys
  // come in sorted order, the empty key ahead of "a b". The integer 0x1F keeps its form, but the
  // float 1e300 comes out as 1e+300.
  const std::vector<Case> cases = {
      {"absent", "", false, ""},
      {"true", "tls = true", true, ""},
      {"false", "tls = false", false, ""},
      {"basic string keeps its quotes", "tls = \"yes\"", {}, "`tls` is \"yes\", and is true or false"},
      {"literal string shown as basic", "tls = 'on'", {}, "`tls` is \"on\", and is true or false"},
      {"control characters escaped", "tls = \"a\\tb\\nc\"", {}, "`tls` is \"a\\tb\\nc\", and is true or false"},
      {"integer", "tls = 1", {}, "`tls` is 1, and is true or false"},
      {"hexadecimal as written", "tls = 0x1F", {}, "`tls` is 0x1F, and is true or false"},
      {"float", "tls = 1.5", {}, "`tls` is 1.5, and is true or false"},
      {"array", "tls = [true]", {}, "`tls` is [ true ], and is true or false"},
      {"table on one line", "[tls]\non = true\n[tls.x]\ny = 2\n", {}, "`tls` is { on = true, x = { y = 2 } }, and is true or false"},
      {"date", "tls = 2024-01-02", {}, "`tls` is 2024-01-02, and is true or false"},
      {"empty array", "tls = []", {}, "`tls` is [], and is true or false"},
      {"empty table", "tls = {}", {}, "`tls` is {}, and is true or false"},
      {"array of a float below one", "tls = [0.1, -0.25]", {}, "`tls` is [ 0.1, -0.25 ], and is true or false"},
      {"floats as written", "tls = [1e300, 2.0, -0.0, inf, -inf, nan, 5e-324]", {},
       "`tls` is [ 1e+300, 2.0, -0.0, inf, -inf, nan, 5e-324 ], and is true or false"},
      {"key that must be quoted", "tls = { \"a b\" = 1, \"\" = 2 }", {}, "`tls` is { \"\" = 2, \"a b\" = 1 }, and is true or false"},
      {"long table stays on one line",
       "tls = { alpha = \"0123456789012345678901234567890123456789\", beta = \"0123456789012345678901234567890123456789\", "
       "gamma = [1, 2, 3] }",
       {},
       "`tls` is { alpha = \"0123456789012345678901234567890123456789\", beta = "
       "\"0123456789012345678901234567890123456789\", gamma = [ 1, 2, 3 ] }, and is true or false"},
  };
  for (const auto& c : cases) {
    const auto got = settings_of(c.toml).tls;
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

// Shared by the password rows below. It repeats nothing of the dsn, so the message does not give
// the password away.
constexpr const char* refusal =
    "`dsn` carries a password and is written in the deployment's own file. Put it in the environment and write "
    "`dsn = \"env:NAME\"`";

TEST(ResolveDsn, KindsIndirectionAndPasswords) {
  const std::map<std::string, std::string> environment = {
      {"PG", "postgresql://u:secret@h/d"},
      {"MY", "mysql://u:secret@h/d"},
      {"BAD", "host=\xff"},
      {"NONE", "redis://h"},
  };
  // Takes the place of the process environment, so the rows do not depend on the machine. It holds
  // the map by reference and must not outlive it. The invalid bytes of BAD are returned as they
  // are: reporting them as not set is left to resolve_dsn.
  const frame::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  using K = base::SourceKind;
  struct Case {
    const char* name;
    std::string dsn;
    std::optional<K> kind;  // nullopt: refused with `error`
    std::string error;
  };
  // A password is refused in the text of the file but not in a value fetched through env:, so
  // env:PG resolves although its URL holds one. In a URL the colon matters only before the at
  // sign: u:p@h is refused, while u@h:3306 is a user and a port. Parameter names are decoded
  // first, and pass%77ord is caught because %77 is w. For an unknown scheme without a marker such
  // as host=, the message shows the scheme alone.
  const std::vector<Case> cases = {
      {"postgres url", "postgres://h/d", K::PostgreSql, ""},
      {"postgresql url", "postgresql://u@h:5432/d", K::PostgreSql, ""},
      {"mysql url", "mysql://u@h:3306/d", K::MySql, ""},
      {"mariadb url", "mariadb://h/d", K::MySql, ""},
      {"key=value with host and dbname", "host=h dbname=d", K::PostgreSql, ""},
      {"key=value with dbname alone", "dbname=d", K::PostgreSql, ""},
      {"unknown scheme with a marker", "jdbc://x?host=h", K::PostgreSql, ""},
      {"unknown scheme", "redis://u:p@h/0", {}, "redis://\u2026 names no database this speaks"},
      {"scheme in capitals", "MySQL://h/d", {}, "MySQL://\u2026 names no database this speaks"},
      {"no scheme no marker", "h:5432", {}, "that `dsn` names no database this speaks"},
      {"empty scheme", "://127.0.0.1/db", {}, "://\u2026 names no database this speaks"},
      {"text before :// that is no scheme is not echoed", "user=u password=secret x://y", {},
       "that `dsn` names no database this speaks"},
      {"scheme with digits and signs", "svn+ssh.2://h", {}, "svn+ssh.2://\u2026 names no database this speaks"},
      {"the word env", "env", {}, "that `dsn` names no database this speaks"},
      {"env in capitals is no indirection", "ENV:PG", {}, "that `dsn` names no database this speaks"},
      {"env from the environment", "env:PG", K::PostgreSql, ""},
      {"mysql from the environment", "env:MY", K::MySql, ""},
      {"env unset", "env:NOPE", {}, "`dsn` is env:NOPE, and NOPE is not set in this environment"},
      {"env empty name", "env:", {}, "`dsn` is env:, and  is not set in this environment"},
      {"env not UTF-8", "env:BAD", {}, "`dsn` is env:BAD, and BAD is not set in this environment"},
      {"env value with unknown scheme", "env:NONE", {}, "redis://\u2026 names no database this speaks"},
      {"password= in key=value", "host=h password=x", {}, refusal},
      {"password= anywhere", "host=h options=password=x", {}, refusal},
      {"white space around =", "host=h password = x", {}, refusal},
      {"tab before =", "dbname=d\tpassword\t=x", {}, refusal},
      {"postgres user info", "postgresql://u:p@h/d", {}, refusal},
      {"mysql user info", "mysql://u:p@h/d", {}, refusal},
      {"mysql password parameter", "mysql://u@h/d?password=x", {}, refusal},
      {"postgres percent-encoded parameter name", "postgresql://h/d?pass%77ord=x", {}, refusal},
      {"mysql percent-encoded parameter name", "mysql://u@h/d?pass%77ord=x", {}, refusal},
      {"colon before @ under an unknown scheme", "jdbc://u:p@x?host=h", {}, refusal},
      {"mysql user and port but no password", "mysql://u@h:3306/d", K::MySql, ""},
      {"colon but no at sign", "postgresql://h:5432/d", K::PostgreSql, ""},
  };
  for (const auto& c : cases) {
    const auto got = frame::resolve_dsn(c.dsn, env);
    if (c.kind) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->kind, *c.kind) << c.name;
      // For an env: row the expected text is the variable's value, looked up after cutting the
      // four bytes of the prefix. For the others the end iterator stands for no variable, and the
      // dsn must come back unchanged.
      const auto it = c.dsn.starts_with("env:") ? environment.find(c.dsn.substr(4)) : environment.end();
      EXPECT_EQ(got->connection_text, it == environment.end() ? c.dsn : it->second) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

// Uses the real environment, which the whole process shares, so the variable is removed again
// before the test ends. The expectations are non-fatal and let a failing run reach that step as
// well.
TEST(ResolveDsn, ProcessEnvironment) {
  ::setenv("CONFIG_TEST_DSN", "host=h", 1);
  EXPECT_EQ(frame::process_env("CONFIG_TEST_DSN"), "host=h");
  // getenv would match CONFIG_TEST_DSN and answer "h" for this name.
  EXPECT_EQ(frame::process_env("CONFIG_TEST_DSN=host"), std::nullopt);
  EXPECT_EQ(frame::process_env(""), std::nullopt);
  ::unsetenv("CONFIG_TEST_DSN");
  // Asks again after the removal, which shows that the value is looked up afresh and not
  // remembered from the first call.
  EXPECT_EQ(frame::process_env("CONFIG_TEST_DSN"), std::nullopt);
}

}  // namespace
