/*
 * Feeds literal URLs to parse_url and url_has_password and compares what comes back. Accepted URLs
 * go through a check of the parsed options chosen case by case, and refused ones must give one
 * exact error text. The password look-up has its own table, which includes URLs the parser
 * refuses, and the last test runs both functions on the same URLs and demands the same answer. The
 * tests share no state, so a case can be added to one table without touching the others.
 */
#include "mysql/url.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using mysql::parse_url;
using mysql::UrlOptions;

TEST(MysqlUrl, ReadsTheUrlParts) {
  struct Case {
    const char* name;
    const char* url;
    // A function instead of an expected UrlOptions, so that each case looks just at the fields its
    // URL is about. A field the check does not mention is not tested there: the pool parameters,
    // for one, are covered by the parse succeeding.
    std::function<void(const UrlOptions&)> check;
  };
  const Case cases[] = {
      {"host only, default port", "mysql://db.example",
       [](const UrlOptions& o) {
         EXPECT_EQ(o.host, "db.example");
         // 3306 stands in both for a missing port and for a colon with nothing after it, as in
         // `h:/d`.
         EXPECT_EQ(o.port, 3306);
         EXPECT_FALSE(o.user);
         // A password that was not given is an empty optional, which is not the same as an empty
         // one: `u:@h` must give "".
         EXPECT_FALSE(o.password);
         EXPECT_FALSE(o.db_name);
       }},
      {"mariadb scheme", "mariadb://u@h:3307/d",
       [](const UrlOptions& o) {
         // Comparing the optional with a plain value needs no look inside first: an empty optional
         // is simply unequal, and the case fails.
         EXPECT_EQ(o.user, "u");
         EXPECT_EQ(o.host, "h");
         EXPECT_EQ(o.port, 3307);
         EXPECT_EQ(o.db_name, "d");
       }},
      {"empty port is the default", "mysql://h:/d", [](const UrlOptions& o) { EXPECT_EQ(o.port, 3306); }},
      {"IPv4", "mysql://127.0.0.1:1", [](const UrlOptions& o) { EXPECT_EQ(o.host, "127.0.0.1"); }},
      {"IPv6 loses its brackets", "mysql://[::1]:4000/x",
       [](const UrlOptions& o) {
         // The brackets keep the address's own colons apart from the one before the port. They are
         // syntax of the URL, so the stored host has to come without them.
         EXPECT_EQ(o.host, "::1");
         EXPECT_EQ(o.port, 4000);
       }},
      {"IPv6 without port", "mysql://[fe80::1]", [](const UrlOptions& o) { EXPECT_EQ(o.host, "fe80::1"); }},
      {"percent-decoded user, password and database", "mysql://us%40er:p%3Aw%2F%25d@h/my%20db",
       [](const UrlOptions& o) {
         // Decoding has to follow splitting. In `us%40er:p%3Aw%2F%25d@h` the encoded at sign,
         // colon and slash separate nothing; decoded first, `%40` would end the user info early
         // and `%2F` would end the authority.
         EXPECT_EQ(o.user, "us@er");
         EXPECT_EQ(o.password, "p:w/%d");
         EXPECT_EQ(o.db_name, "my db");
       }},
      {"empty password is a password", "mysql://u:@h", [](const UrlOptions& o) { EXPECT_EQ(o.password, ""); }},
      {"unescaped at sign stays in the password", "mysql://u:p@ss@h",
       [](const UrlOptions& o) {
         // The last at sign ends the user info and the first colon in it starts the password:
         // `u:p@ss@h` splits into `u:p@ss` and `h`. Split at the first at sign, it would leave
         // `ss@h` as the host.
         EXPECT_EQ(o.password, "p@ss");
         EXPECT_EQ(o.host, "h");
       }},
      {"first path segment only", "mysql://h/first/second", [](const UrlOptions& o) { EXPECT_EQ(o.db_name, "first"); }},
      {"slash alone names no database", "mysql://h/", [](const UrlOptions& o) { EXPECT_FALSE(o.db_name); }},
      {"fragment ignored", "mysql://h/d#frag?port=1",
       [](const UrlOptions& o) {
         EXPECT_EQ(o.db_name, "d");
         // Everything from `#` on is dropped before parameters are looked for, so the `?port=1`
         // behind it does not count and the port stays at its default.
         EXPECT_EQ(o.port, 3306);
       }},
      {"parameters override the authority", "mysql://a:b@h:1/d?user=x&password=y&host=other&port=2&db_name=e",
       [](const UrlOptions& o) {
         // Both places name all five parts with different values, so a wrong precedence shows up
         // in the very field it affects.
         EXPECT_EQ(o.user, "x");
         EXPECT_EQ(o.password, "y");
         EXPECT_EQ(o.host, "other");
         EXPECT_EQ(o.port, 2);
         EXPECT_EQ(o.db_name, "e");
       }},
      {"host parameter takes a bare IPv6 address", "mysql://h?host=::1", [](const UrlOptions& o) { EXPECT_EQ(o.host, "::1"); }},
      {"percent-decoded parameter", "mysql://h?password=a%26b%3Dc&socket=%2Ftmp%2Fs",
       [](const UrlOptions& o) {
         // Pairs are cut at `&` and `=` while still encoded. Decoded first, `a%26b%3Dc` would
         // become the password `a` and an unknown parameter `b`.
         EXPECT_EQ(o.password, "a&b=c");
         EXPECT_EQ(o.socket, "/tmp/s");
       }},
      {"booleans, two of them accepted without effect",
       "mysql://h?prefer_socket=false&compress=true&secure_auth=false&enable_cleartext_plugin=true",
       [](const UrlOptions& o) {
         // The other two parameters in this URL have nothing to check here; for them it is enough
         // that the URL is not refused.
         EXPECT_TRUE(o.compress);
         EXPECT_TRUE(o.enable_cleartext_plugin);
       }},
      {"defaults", "mysql://h",
       [](const UrlOptions& o) {
         EXPECT_FALSE(o.compress);
         EXPECT_FALSE(o.enable_cleartext_plugin);
         EXPECT_FALSE(o.max_allowed_packet);
         EXPECT_FALSE(o.tcp_connect_timeout_ms);
       }},
      {"numbers",
       "mysql://h?max_allowed_packet=16777216&tcp_connect_timeout_ms=1500&tcp_user_timeout_ms=20000"
       "&tcp_keepalive_time_ms=60000&tcp_keepalive_probe_interval_secs=5&tcp_keepalive_probe_count=3",
       [](const UrlOptions& o) {
         // The six numbers all differ, so two parameters stored in each other's fields would be
         // noticed. Each is kept in the unit its name gives, with no conversion.
         EXPECT_EQ(o.max_allowed_packet, 16777216u);
         EXPECT_EQ(o.tcp_connect_timeout_ms, 1500u);
         EXPECT_EQ(o.tcp_user_timeout_ms, 20000u);
         EXPECT_EQ(o.tcp_keepalive_time_ms, 60000u);
         EXPECT_EQ(o.tcp_keepalive_probe_interval_secs, 5u);
         EXPECT_EQ(o.tcp_keepalive_probe_count, 3u);
       }},
      {"pool parameters accepted", "mysql://h?pool_min=1&pool_max=1&check_health=false&reset_connection=true&stmt_cache_size=0",
       [](const UrlOptions& o) { EXPECT_EQ(o.host, "h"); }},
      {"empty pairs skipped, last value wins", "mysql://h?&port=1&&port=2&", [](const UrlOptions& o) { EXPECT_EQ(o.port, 2); }},
  };
  for (const Case& c : cases) {
    // The checks do not stream the case name themselves; the trace adds it to a failure raised
    // inside them.
    SCOPED_TRACE(c.name);
    const auto r = parse_url(c.url);
    // Has to be an ASSERT, because the next line dereferences the result. The streamed text is
    // evaluated when the assertion fails and not otherwise, so error() is not called on a result
    // that holds options.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    c.check(*r);
  }
}

// The texts are compared whole, so any change of wording or quoting in the parser has to be made
// here too. A bad host in the authority is a ParseError, whereas the same fault in the `host`
// parameter is reported as an invalid value of that parameter.
TEST(MysqlUrl, RefusesWithTheUrlErrorTexts) {
  struct Case {
    const char* name;
    const char* url;
    const char* expected;
  };
  // Numbers are tried one past their range: 65536 for a port, 4294967296 (2^32) and
  // 18446744073709551616 (2^64) for the wider ones. Messages quote the decoded value with control
  // characters escaped again: `%0A` is decoded to a line feed and printed as a backslash and an
  // `n`, which keeps the message on one line. The pool limits are compared whichever comes first
  // in the URL, and equal limits pass, as the accepted table shows.
  const Case cases[] = {
      {"no scheme", "localhost:3306/db", "URL ParseError { relative URL without a scheme }"},
      {"bad scheme characters", "my sql://h", "URL ParseError { invalid character }"},
      {"control character", "mysql://h/d\n", "URL ParseError { invalid character }"},
      {"no host", "mysql://", "Invalid or incomplete connection URL"},
      {"no host, only a port", "mysql://:3306/db", "Invalid or incomplete connection URL"},
      {"no host after user info", "mysql://u@/db", "Invalid or incomplete connection URL"},
      {"other scheme", "http://h", "Invalid or incomplete connection URL"},
      {"port not a number", "mysql://h:33o6", "URL ParseError { invalid port number }"},
      {"port too large", "mysql://h:65536", "URL ParseError { invalid port number }"},
      {"negative port", "mysql://h:-1", "URL ParseError { invalid port number }"},
      {"bad IPv6", "mysql://[::g]:1", "URL ParseError { invalid IPv6 address }"},
      {"unclosed IPv6", "mysql://[::1", "URL ParseError { invalid IPv6 address }"},
      {"junk after IPv6", "mysql://[::1]x", "URL ParseError { invalid IPv6 address }"},
      {"bad IPv4", "mysql://256.1.1.1", "URL ParseError { invalid IPv4 address }"},
      {"short IPv4", "mysql://1.2.3", "URL ParseError { invalid IPv4 address }"},
      {"bad host character", "mysql://ho$t", "URL ParseError { invalid domain character }"},
      {"bad percent escape in password", "mysql://u:p%zz@h", "URL ParseError { invalid percent-encoding }"},
      {"truncated percent escape", "mysql://h/db%4", "URL ParseError { invalid percent-encoding }"},
      {"bad percent escape in a parameter", "mysql://h?user=%", "URL ParseError { invalid percent-encoding }"},
      {"unknown parameter", "mysql://h?sslmode=require", "Unknown URL parameter `sslmode'"},
      {"parameter names are case-sensitive", "mysql://h?Port=1", "Unknown URL parameter `Port'"},
      {"unknown parameter after a good one", "mysql://h?port=1&colour=red", "Unknown URL parameter `colour'"},
      {"a decoded line feed cannot start a second line", "mysql://h?port=%0Aadapter-sql:%20x",
       "Invalid value `\\nadapter-sql: x' for URL parameter `port'"},
      {"nor in a name", "mysql://h?a%0Ab=1", "Unknown URL parameter `a\\nb'"},
      {"boolean spelled yes", "mysql://h?compress=yes", "Invalid value `yes' for URL parameter `compress'"},
      {"boolean in capitals", "mysql://h?secure_auth=TRUE", "Invalid value `TRUE' for URL parameter `secure_auth'"},
      {"boolean without value", "mysql://h?prefer_socket", "Invalid value `' for URL parameter `prefer_socket'"},
      {"pool boolean", "mysql://h?check_health=1", "Invalid value `1' for URL parameter `check_health'"},
      {"port parameter too large", "mysql://h?port=70000", "Invalid value `70000' for URL parameter `port'"},
      {"signed number", "mysql://h?tcp_connect_timeout_ms=+5", "Invalid value `+5' for URL parameter `tcp_connect_timeout_ms'"},
      {"decimal fraction", "mysql://h?max_allowed_packet=1.5", "Invalid value `1.5' for URL parameter `max_allowed_packet'"},
      {"u32 overflow", "mysql://h?tcp_keepalive_probe_count=4294967296",
       "Invalid value `4294967296' for URL parameter `tcp_keepalive_probe_count'"},
      {"u64 overflow", "mysql://h?tcp_user_timeout_ms=18446744073709551616",
       "Invalid value `18446744073709551616' for URL parameter `tcp_user_timeout_ms'"},
      {"bad host parameter", "mysql://h?host=a%20b", "Invalid value `a b' for URL parameter `host'"},
      {"empty socket", "mysql://h?socket=", "Invalid value `' for URL parameter `socket'"},
      {"pool minimum above maximum", "mysql://h?pool_max=2&pool_min=5", "Invalid pool constraints: pool_min (5) > pool_max (2)"},
  };
  for (const Case& c : cases) {
    const auto r = parse_url(c.url);
    // Stops the test when a URL is accepted, since there is then no error for the next line to
    // read.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

// The look-up must answer for text that is no valid URL as well, so it cannot simply ask
// parse_url: a bad port, a missing host or a broken escape in another parameter must not hide a
// password.
TEST(MysqlUrl, FindsEveryPasswordSpelling) {
  struct Case {
    const char* name;
    const char* url;
    bool expected;
  };
  // In the user info the colon decides, even with nothing after it, and an at sign counts only
  // before the first `/`, `?` or `#`. Parameter names are decoded before they are compared, with
  // case kept: `pass%77ord` is `password` because `%77` is `w`, while `PASSWORD` is something
  // else.
  const Case cases[] = {
      {"none", "mysql://u@h:3306/d?port=1", false},
      {"no user info", "mysql://h", false},
      {"user info", "mysql://u:p@h/d", true},
      {"empty password in user info", "mysql://u:@h", true},
      {"colon only", "mysql://:@h", true},
      {"unescaped at sign in password", "mysql://u:p@ss@h", true},
      {"at sign in the path is not user info", "mysql://h/d:x@y", false},
      {"at sign in a parameter is not user info", "mysql://h?user=a:b@c", false},
      {"parameter", "mysql://h?password=p", true},
      {"empty parameter", "mysql://h?port=1&password=", true},
      {"parameter without value", "mysql://h?password", true},
      {"percent-encoded parameter name", "mysql://h?pass%77ord=p", true},
      {"fully encoded parameter name", "mysql://h?%70%61%73%73%77%6F%72%64=p", true},
      {"other case is another parameter", "mysql://h?PASSWORD=p", false},
      {"password as a value", "mysql://h?user=password", false},
      {"in the fragment", "mysql://h#?password=p", false},
      {"invalid URL, user info", "mysql://u:p@/db?bogus=1", true},
      {"invalid URL, parameter", "mysql://h:notaport?password=x", true},
      {"invalid URL with bad escape elsewhere", "mysql://h?a=%zz&password=x", true},
      {"no scheme, parameter", "h/db?password=x", true},
      {"mariadb", "mariadb://u:p@h", true},
  };
  for (const Case& c : cases) {
    // Nothing is dereferenced here, so a failed case need not stop the ones after it.
    EXPECT_EQ(mysql::url_has_password(c.url), c.expected) << c.name;
  }
}

// The parser's result serves as the expected value, so a URL added here needs no verdict, but it
// has to be one the parser accepts.
TEST(MysqlUrl, PasswordRuleAgreesWithTheParser) {
  // Whatever the parser takes for a password, the look-up must see.
  const char* urls[] = {"mysql://u:p@h", "mysql://u@h?password=x", "mysql://h?pass%77ord=x", "mysql://a:b@c@h",
                        "mysql://u@h", "mysql://h?user=p:q@r", "mysql://h/p:q@r"};
  for (const char* url : urls) {
    const auto r = parse_url(url);
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error();
    // Equality works in both directions: a password the look-up misses fails, and so does one it
    // reports where the parser found none, as it might for `user=p:q@r`.
    EXPECT_EQ(r->password.has_value(), mysql::url_has_password(url)) << url;
  }
}

}  // namespace
