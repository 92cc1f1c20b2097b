#include "pg/conninfo.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string os_user() { return getpwuid(geteuid())->pw_name; }

// One host as "host|hostaddr|port", to compare host lists in one string.
std::string hosts_of(const pg::ConnInfo& info) {
  std::string out;
  for (const auto& h : info.hosts) {
    if (!out.empty()) out += ";";
    out += h.host + "|" + h.hostaddr.value_or("") + "|" + std::to_string(h.port);
  }
  return out;
}

struct Parsed {
  std::string hosts;
  std::string user;  // "" means the OS user
  std::optional<std::string> password;
  std::string dbname;  // "" means the user
};

struct ParseCase {
  const char* name;
  const char* text;
  Parsed expected;
};

TEST(ParseConninfo, HostsUsersAndDatabases) {
  const std::vector<ParseCase> cases = {
      {"empty text gives every default", "", {"/var/run/postgresql||5432", "", {}, ""}},
      {"key=value basics", "host=db.example port=6543 user=ann dbname=shop",
       {"db.example||6543", "ann", {}, "shop"}},
      {"white space around =", "host = db  user\t=\tann dbname= shop", {"db||5432", "ann", {}, "shop"}},
      {"quoted value with escapes", R"(host=h user='o\'brien \\ x' password='a b')",
       {"h||5432", "o'brien \\ x", "a b", ""}},
      {"backslash in unquoted value", R"(host=h user=a\ b)", {"h||5432", "a b", {}, ""}},
      {"empty quoted value is the default", "host=h user=''", {"h||5432", "", {}, ""}},
      {"last setting wins", "host=a host=b", {"b||5432", "", {}, ""}},
      {"host list with one port", "host=a,b,c port=7000", {"a||7000;b||7000;c||7000", "", {}, ""}},
      {"host list with a port each", "host=a,b port=7000,7001", {"a||7000;b||7001", "", {}, ""}},
      {"empty list entries take defaults", "host=a,,b port=1,,3",
       {"a||1;/var/run/postgresql||5432;b||3", "", {}, ""}},
      {"socket directory", "host=/tmp dbname=x", {"/tmp||5432", "", {}, "x"}},
      {"hostaddr beside host", "host=db hostaddr=10.0.0.1", {"db|10.0.0.1|5432", "", {}, ""}},
      {"hostaddr alone", "hostaddr=::1 port=5", {"::1|::1|5", "", {}, ""}},
      {"url with everything", "postgresql://ann:s%40cret@db.example:6543/sh%6Fp",
       {"db.example||6543", "ann", "s@cret", "shop"}},
      {"short scheme", "postgres://db/x", {"db||5432", "", {}, "x"}},
      {"url with no parts", "postgresql://", {"/var/run/postgresql||5432", "", {}, ""}},
      {"url with only a database", "postgresql:///x", {"/var/run/postgresql||5432", "", {}, "x"}},
      {"url host list with ports", "postgresql://a:1,b,[::1]:3/d", {"a||1;b||5432;::1||3", "", {}, "d"}},
      {"url bracketed v6 without port", "postgresql://[fe80::1]", {"fe80::1||5432", "", {}, ""}},
      {"url socket directory", "postgresql://%2Fvar%2Frun%2Fpostgresql/d", {"/var/run/postgresql||5432", "", {}, "d"}},
      {"url password with raw at sign", "postgresql://u:p@ss@h/d", {"h||5432", "u", "p@ss", "d"}},
      {"url user without password", "postgresql://ann@h", {"h||5432", "ann", {}, ""}},
      {"url parameters override", "postgresql://h:1/d?port=2&user=bob&db%6Eame=e%20f",
       {"h||2", "bob", {}, "e f"}},
      {"url host from a parameter", "postgresql:///d?host=%2Ftmp", {"/tmp||5432", "", {}, "d"}},
      {"url empty parameter pieces", "postgresql://h?&user=x&", {"h||5432", "x", {}, ""}},
      {"url empty port", "postgresql://h:/d", {"h||5432", "", {}, "d"}},
      {"url empty port of an address", "postgres://127.0.0.1:/", {"127.0.0.1||5432", "", {}, ""}},
      {"url empty port after brackets", "postgres://[::1]:/d", {"::1||5432", "", {}, "d"}},
      {"url empty port in a host list", "postgres://a:,b:2,c/d", {"a||5432;b||2;c||5432", "", {}, "d"}},
      {"url empty host with a port", "postgres://:12345/", {"/var/run/postgresql||12345", "", {}, ""}},
      {"url empty host in a list", "postgres://,h:2/d", {"/var/run/postgresql||5432;h||2", "", {}, "d"}},
      {"url empty user info", "postgres://@host", {"host||5432", "", {}, ""}},
      {"url encoded equals sign in a value", "postgresql://h?options=-c%20x%3Dy", {"h||5432", "", {}, ""}},
  };
  for (const auto& c : cases) {
    const auto got = pg::parse_conninfo(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().cause.plain();
    EXPECT_EQ(hosts_of(*got), c.expected.hosts) << c.name;
    const std::string user = c.expected.user.empty() ? os_user() : c.expected.user;
    EXPECT_EQ(got->user, user) << c.name;
    EXPECT_EQ(got->password, c.expected.password) << c.name;
    EXPECT_EQ(got->dbname, c.expected.dbname.empty() ? user : c.expected.dbname) << c.name;
  }
}

// Every host's start-up ends: without a connect_timeout it has the default
// bound; zero or less asks for none, as it does of libpq.
TEST(StartupBound, DefaultUnlessTheTextSetsOne) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    const char* text;
    std::optional<seconds> expected;
  };
  const Case cases[] = {
      {"not set", "host=h", seconds(30)},
      {"not set in a URL", "postgresql://h/db", seconds(30)},
      {"set", "host=h connect_timeout=10", seconds(10)},
      {"one second", "host=h connect_timeout=1", seconds(1)},
      {"longer than the default", "host=h connect_timeout=3600", seconds(3600)},
      {"zero: no bound", "host=h connect_timeout=0", std::nullopt},
      {"negative: no bound", "host=h connect_timeout=-5", std::nullopt},
      {"zero in a URL", "postgresql://h/db?connect_timeout=0", std::nullopt},
      {"set in a URL", "postgresql://h/db?connect_timeout=7", seconds(7)},
  };
  EXPECT_EQ(pg::default_connect_timeout, seconds(30));
  for (const Case& c : cases) {
    const auto info = pg::parse_conninfo(c.text);
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().cause.plain();
    EXPECT_EQ(pg::startup_bound(*info), c.expected) << c.name;
  }
}

TEST(ParseConninfo, OtherOptions) {
  const auto got = pg::parse_conninfo(
      "host=h sslmode=verify-full channel_binding=require target_session_attrs=prefer-standby "
      "connect_timeout=10 keepalives=0 keepalives_idle=30 keepalives_interval=5 keepalives_count=-1 "
      "tcp_user_timeout=9000 application_name='my app' options='-c x=y'");
  ASSERT_TRUE(got.has_value()) << got.error().cause.plain();
  EXPECT_EQ(got->sslmode, pg::SslMode::Require);
  EXPECT_EQ(got->channel_binding, pg::ChannelBinding::Require);
  EXPECT_EQ(got->target_session_attrs, pg::TargetSession::PreferStandby);
  EXPECT_EQ(got->connect_timeout, 10);
  EXPECT_FALSE(got->keepalives);
  EXPECT_EQ(got->keepalives_idle, 30);
  EXPECT_EQ(got->keepalives_interval, 5);
  EXPECT_EQ(got->keepalives_count, -1);
  EXPECT_EQ(got->tcp_user_timeout, 9000);
  EXPECT_EQ(got->application_name, "my app");
  EXPECT_EQ(got->options, "-c x=y");

  const auto defaults = pg::parse_conninfo("host=h");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->sslmode, pg::SslMode::Prefer);
  EXPECT_EQ(defaults->channel_binding, pg::ChannelBinding::Prefer);
  EXPECT_EQ(defaults->target_session_attrs, pg::TargetSession::Any);
  EXPECT_TRUE(defaults->keepalives);
  EXPECT_FALSE(defaults->connect_timeout.has_value());

  struct Mode {
    const char* text;
    pg::SslMode expected;
  };
  for (const Mode& m : {Mode{"sslmode=disable", pg::SslMode::Disable}, Mode{"sslmode=prefer", pg::SslMode::Prefer},
                        Mode{"sslmode=require", pg::SslMode::Require}, Mode{"sslmode=verify-ca", pg::SslMode::Require},
                        Mode{"postgresql://h?sslmode=disable", pg::SslMode::Disable}}) {
    const auto parsed = pg::parse_conninfo(m.text);
    ASSERT_TRUE(parsed.has_value()) << m.text;
    EXPECT_EQ(parsed->sslmode, m.expected) << m.text;
  }
}

// Every refusal is the one kind, "invalid connection string"; its cause
// names the option or the place at fault and never a value.
TEST(ParseConninfo, Refused) {
  struct Case {
    const char* name;
    const char* text;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"unknown option", "host=h timeout=5", "unknown option \"timeout\""},
      {"word without =", "host=h oops", "no \"=\" after the word at character 8"},
      {"a word that may be a password", "password=a b", "no \"=\" after the word at character 12"},
      {"nothing but a key", "host", "no \"=\" after the word at character 1"},
      {"empty key", "=x", "a value without an option's name at character 1"},
      {"unterminated quote", "host='h", "a quotation mark that is never closed at character 6"},
      {"positions count characters", "application_name=\u00e9\u00e9 oops", "no \"=\" after the word at character 21"},
      {"port not a number", "host=h port=abc", "invalid value for \"port\""},
      {"port zero", "host=h port=0", "invalid value for \"port\""},
      {"port too large", "host=h port=65536", "invalid value for \"port\""},
      {"port with trailing text", "host=h port=5432x", "invalid value for \"port\""},
      {"port list of the wrong length", "host=a,b,c port=1,2", "port lists 2 ports for 3 hosts"},
      {"hostaddr list of the wrong length", "host=a,b hostaddr=10.0.0.1", "hostaddr lists 1 address for 2 hosts"},
      {"hostaddr not numeric", "hostaddr=db.example", "hostaddr 1 is not a numeric address"},
      {"sslmode allow", "host=h sslmode=allow", "invalid value for \"sslmode\""},
      {"sslmode in capitals", "host=h sslmode=REQUIRE", "invalid value for \"sslmode\""},
      {"channel_binding unknown", "host=h channel_binding=yes", "invalid value for \"channel_binding\""},
      {"target_session_attrs unknown", "host=h target_session_attrs=master",
       "invalid value for \"target_session_attrs\""},
      {"keepalives other than 0 or 1", "host=h keepalives=2", "invalid value for \"keepalives\""},
      {"connect_timeout not a number", "host=h connect_timeout=10s", "invalid value for \"connect_timeout\""},
      {"key in capitals", "HOST=h", "unknown option \"HOST\""},
      {"url unknown parameter", "postgresql://h?foo=1", "unknown option \"foo\""},
      {"url parameter without =", "postgresql://h?sslmode", "a parameter without \"=\" at character 16"},
      {"url broken escape", "postgresql://h/d%zz", "a database name with a broken or NUL percent-escape"},
      {"url truncated escape", "postgresql://h/d%4", "a database name with a broken or NUL percent-escape"},
      {"url encoded nul", "postgresql://u%00@h", "a user name with a broken or NUL percent-escape"},
      {"url broken escape in the password", "postgresql://u:p%zz@h", "a password with a broken or NUL percent-escape"},
      {"url broken escape in a host", "postgresql://h%zz", "a host with a broken or NUL percent-escape"},
      {"url broken escape in a parameter", "postgresql://h?sslmode=%z&a=1",
       "a parameter with a broken or NUL percent-escape at character 16"},
      {"url bad port", "postgresql://h:x/d", "invalid value for \"port\""},
      {"url empty brackets", "postgres://[]", "empty brackets in the host list"},
      {"url empty brackets with a port", "postgres://[]:5432/d", "empty brackets in the host list"},
      {"url empty brackets in a list", "postgres://h,[]/d", "empty brackets in the host list"},
      {"url second equals sign in a parameter", "postgresql://h?user=a=b",
       "a second \"=\" in the parameter at character 16"},
      {"url unclosed bracket", "postgresql://[::1/d", "a \"[\" in the host list is never closed"},
      {"url text after bracket", "postgresql://[::1]x/d", "neither \":\" nor \",\" after a \"]\" in the host list"},
  };
  for (const auto& c : cases) {
    const auto got = pg::parse_conninfo(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().cause.masked(""), c.cause) << c.name;
  }
}

// An option's name is the text's own: the password read before it masks it.
TEST(ParseConninfo, ARefusalsOptionNameHidesThePassword) {
  const auto got = pg::parse_conninfo("password=Sesame host=h sesame=1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().password, "Sesame");
  EXPECT_EQ(got.error().cause.masked(*got.error().password), "unknown option \"***\"");
  // The words around it stay as they are whatever the password.
  const auto letter = pg::parse_conninfo("password=o host=h port=x");
  ASSERT_FALSE(letter.has_value());
  EXPECT_EQ(letter.error().cause.masked("o"), "invalid value for \"port\"");
}

// An unquoted password ends at a space: the word after it may be the rest of
// the password, so a refusal of that word places it and never names it.
TEST(ParseConninfo, TheWordAfterAnUnquotedPasswordIsNeverNamed) {
  struct Case {
    const char* name;
    const char* text;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"unknown", "password=my pass=word",
       "the option after an unquoted password at character 13; a password that holds a space must be quoted"},
      {"known with a bad value", "password=my sslmode=word",
       "the option after an unquoted password at character 13; a password that holds a space must be quoted"},
      {"after a quoted password it is named", "password='my pass' pass=1", "unknown option \"pass\""},
      {"one option later it is named", "password=my host=h pass=1", "unknown option \"pass\""},
  };
  for (const auto& c : cases) {
    const auto got = pg::parse_conninfo(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().cause.masked(""), c.cause) << c.name;
  }
}

TEST(ConninfoHasPassword, AnySpellingTheParserAccepts) {
  struct Case {
    const char* name;
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no password", "host=h user=u dbname=d", false},
      {"password key", "host=h password=x", true},
      {"white space before =", "host=h password =x", true},
      {"white space after =", "host=h password= x", true},
      {"tabs and new lines", "host=h\npassword\t=\tx", true},
      {"quoted empty password", "host=h password=''", true},
      {"inside an otherwise invalid text", "bogus host=h password=x", true},
      {"after an unknown option", "host=h timeout=1 password=x", true},
      {"password as a value is not a key", "host=h user=password", false},
      {"quoted value mentioning password=", "host=h options='password=x'", false},
      {"longer key", "host=h passwords=x", false},
      {"capitals are not the key", "host=h PASSWORD=x", false},
      {"url user info with colon", "postgresql://u:p@h/d", true},
      {"url user info with empty password", "postgres://u:@h/d", true},
      {"url user without colon", "postgresql://u@h:5432/d", false},
      {"url port colon is not a password", "postgresql://h:5432/d", false},
      {"url password parameter", "postgresql://h/d?sslmode=require&password=x", true},
      {"url percent-encoded parameter name", "postgresql://h/d?pass%77ord=x", true},
      {"url encoded name beside a broken escape", "postgresql://h/d%zz?pass%77ord=x", true},
      {"url colon after the path", "postgresql://h/d:x@y", false},
      {"url password with raw at sign", "postgresql://u:p@ss@h/d", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg::conninfo_has_password(c.text), c.expected) << c.name;
  }
}

}  // namespace
