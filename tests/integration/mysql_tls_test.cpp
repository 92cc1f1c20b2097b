// TLS and authentication against real MariaDB servers: when TLS is used, what
// is trusted, and how each failure reads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "integration/mysql_servers.hpp"

namespace {

using my_servers::dsn;
using my_servers::pass;
using my_servers::query;
using my_servers::records;

// Checks when a connection is encrypted, which certificates are accepted, which login methods work
// and how each failure reads, using passes against MariaDB instances with different TLS set-ups.
// `tls_lines` turns a case into the `tls` and `tls_ca` settings, `cert` finds the certificate
// files, and `tls_version_query` makes the server report the encryption of the session as a
// document. Most tests go through `pass`; those that need further environment variables call
// `run_pass` and must redact passwords in their failure messages themselves. The fixture keeps no
// state and skips the tests when the servers are not set up.
class MysqlTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!my_servers::ready()) GTEST_SKIP() << "the MariaDB test servers are not running";
  }
};

// The session's TLS version as the server sees it, as the text of one document
// ("" when in clear text, which the mapping skips as an empty text).
const std::string tls_version_query =
    query("select 'session' as address, (select variable_value from information_schema.session_status "
          "where variable_name = 'Ssl_version') as text");

std::string cert(const char* name) { return my_servers::setting("ADAPTER_TEST_MY_CERTS") + "/" + name; }

// Writes only what a case sets: `tls` false gives no line at all, and no `tls_ca` gives none
// either. An empty string differs from a missing value and yields a line with an empty path, which
// one of the refusal cases relies on.
std::string tls_lines(bool tls, const std::optional<std::string>& tls_ca) {
  std::string s = tls ? "tls = true\n" : "";
  if (tls_ca) s += "tls_ca = " + testing_support::toml_string(*tls_ca) + "\n";
  return s;
}

TEST_F(MysqlTls, TlsIsUsedExactlyWhenTheSettingsAskForIt) {
  testing_support::TempDir dir;
  const std::string der = (dir.path() / "ca.der").string();
  // Makes a DER copy of the test CA with the openssl command, for the case of a file without PEM
  // sections. The test stops if that fails, since the case would then report a missing file.
  ASSERT_EQ(std::system(("openssl x509 -in '" + cert("ca.crt") + "' -outform DER -out '" + der + "'").c_str()), 0);

  struct Case {
    const char* name;
    std::string host;
    bool tls;
    std::optional<std::string> tls_ca;
    bool encrypted;
  };
  const std::string ip = my_servers::setting("ADAPTER_TEST_MY_HOST");
  // The server offers TLS throughout, so what decides is the configuration: without settings the
  // session stays in clear text, and `tls_ca` alone is enough to require encryption. The cases
  // with an address and with localhost both verify against the same server certificate. The
  // remaining ones vary the form of the file the CA is read from.
  const Case cases[] = {
      {"clear text even though the server offers TLS", ip, false, std::nullopt, false},
      {"tls_ca requires TLS even with tls false", ip, false, cert("ca.crt"), true},
      {"tls_ca with tls true", ip, true, cert("ca.crt"), true},
      {"host name checked against the DNS name", "localhost", true, cert("ca.crt"), true},
      {"several certificates, the right one last", ip, true, cert("three-cas.pem"), true},
      {"a private key section is skipped", ip, true, cert("key-then-ca.pem"), true},
      {"a file without PEM sections is one DER certificate", ip, true, der, true},
  };
  for (const Case& c : cases) {
    const auto outcome =
        pass(dsn("ADAPTER_TEST_MY_PORT", my_servers::native, "mysql", c.host), tls_version_query + tls_lines(c.tls, c.tls_ca));
    ASSERT_EQ(outcome.status, 0) << c.name << ": " << outcome.err;
    const auto got = records(outcome);
    // One record for the session and the done record. This holds for clear text too, because the
    // row is then reported as skipped rather than left out.
    ASSERT_EQ(got.size(), 2u) << c.name << ": " << outcome.out;
    if (c.encrypted) {
      // Which of the two versions is agreed depends on the TLS libraries at both ends, so either
      // is accepted.
      EXPECT_TRUE(got[0] == R"({"t":"doc","address":"session","text":"TLSv1.3"})" ||
                  got[0] == R"({"t":"doc","address":"session","text":"TLSv1.2"})")
          << c.name << ": " << got[0];
    } else {
      EXPECT_EQ(got[0], R"({"t":"skip","address":"session","reason":"the `text` column is empty"})") << c.name;
    }
  }
}

TEST_F(MysqlTls, RefusesWhatCannotBeVerified) {
  testing_support::TempDir dir;
  const std::string empty_file = dir.write("empty.pem", "");
  const std::string garbage = dir.write("garbage.pem", "not a certificate");
  // The texts the README's Troubleshooting and Messages quote.
  const std::string verify_failed = "adapter-sql: connecting: TlsError { TLS handshake: certificate verify failed: ";
  const std::string not_trusted = verify_failed + "unable to get local issuer certificate }\n";

  struct Case {
    const char* name;
    const char* port;
    bool tls;
    std::optional<std::string> tls_ca;
    // Compared with the start of the error. Texts that end in a newline fix the whole message; the
    // one for the garbage file stops after "TlsError {" and leaves the library's reason open.
    std::string error_prefix;
  };
  // A server without TLS makes the pass fail; it does not fall back to clear text. An empty file
  // is read without complaint but adds no trusted certificate, so verification fails as if none
  // had been given, while a missing file, a directory or garbage fails on the file itself. An
  // empty `tls_ca` counts as given: it turns TLS on even with `tls` false, and the path before the
  // colon is then empty.
  const Case cases[] = {
      {"server without TLS", "ADAPTER_TEST_MY_PORT_NOTLS", true, std::nullopt,
       "adapter-sql: connecting: DriverError { Client requires secure connection but server does not have this "
       "capability }\n"},
      {"server without TLS, tls_ca given", "ADAPTER_TEST_MY_PORT_NOTLS", false, cert("ca.crt"),
       "adapter-sql: connecting: DriverError { Client requires secure connection but server does not have this "
       "capability }\n"},
      {"test CA not among the built-in roots", "ADAPTER_TEST_MY_PORT", true, std::nullopt, not_trusted},
      {"an unrelated CA", "ADAPTER_TEST_MY_PORT", true, cert("other-ca.crt"), not_trusted},
      {"an empty file adds nothing", "ADAPTER_TEST_MY_PORT", true, empty_file, not_trusted},
      {"self-signed server", "ADAPTER_TEST_MY_PORT_SELFSIGNED", true, std::nullopt,
       verify_failed + "self-signed certificate }\n"},
      {"certificate for another host", "ADAPTER_TEST_MY_PORT_WRONGHOST", true, cert("ca.crt"),
       verify_failed + "IP address mismatch }\n"},
      // The file's path comes first: the same reason for a `socket` reads without one.
      {"missing tls_ca file", "ADAPTER_TEST_MY_PORT", true, dir.path().string() + "/missing.pem",
       "adapter-sql: connecting: IoError { " + dir.path().string() + "/missing.pem: No such file or directory }\n"},
      {"empty tls_ca text", "ADAPTER_TEST_MY_PORT", false, std::string(),
       "adapter-sql: connecting: IoError { : No such file or directory }\n"},
      {"a directory is no empty file", "ADAPTER_TEST_MY_PORT", true, dir.path().string(),
       "adapter-sql: connecting: IoError { " + dir.path().string() + ": Is a directory }\n"},
      {"a file that is no certificate", "ADAPTER_TEST_MY_PORT", true, garbage, "adapter-sql: connecting: TlsError { "},
  };
  for (const Case& c : cases) {
    const auto outcome = pass(dsn(c.port), tls_version_query + tls_lines(c.tls, c.tls_ca));
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_TRUE(outcome.err.starts_with(c.error_prefix)) << c.name << ": " << outcome.err;
    // These passes fail while connecting, before any row could be read, so nothing may follow the
    // hello record.
    EXPECT_EQ(records(outcome), std::vector<std::string>{}) << c.name;
  }

  // A self-signed server verifies once its certificate is trusted.
  const auto trusted = pass(dsn("ADAPTER_TEST_MY_PORT_SELFSIGNED"), tls_version_query + tls_lines(true, cert("self-signed.crt")));
  // The certificate that was refused above as self-signed is accepted when it is named in `tls_ca`
  // itself, so the refusal was a matter of trust and not of the certificate's form.
  EXPECT_EQ(trusted.status, 0) << trusted.err;
}

TEST_F(MysqlTls, AnUnreachableServerFailsBeforeTheMissingFile) {
  // A port that was just free: nothing listens there.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port, which `getsockname` reads back. The socket never
  // listens and is closed before the pass, so a connection there is refused.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  close(s);

  const auto outcome = pass("mysql://u@127.0.0.1:" + port + "/d", query("select 1") + tls_lines(true, "/no/such/ca.pem"));
  EXPECT_EQ(outcome.status, 1);
  // Both the server and the CA file are missing, and the error names the connection. The file is
  // therefore looked at only after the TCP connection is made.
  EXPECT_EQ(outcome.err, "adapter-sql: connecting: IoError { Connection refused }\n");
}

TEST_F(MysqlTls, DetailOnRequestSaysWhereTheConnectionWent) {
  const std::string port = my_servers::setting("ADAPTER_TEST_MY_PORT");
  const std::string socket = my_servers::setting("ADAPTER_TEST_MY_SOCKET");
  struct Case {
    const char* name;
    std::string dsn;
    std::string rest;
    std::string err;
  };
  // `err` is the end of the message; what lies between it and "connecting:" is the server's own
  // wording. The first case pairs one account's user with the other's password to get a refused
  // login. In the last one the password is the single letter o, so /no becomes /n***, while the
  // o's in "No such file or directory" stay as they are.
  const Case cases[] = {
      {"a refused login: the host and port", dsn("ADAPTER_TEST_MY_PORT", {"ADAPTER_TEST_MY_NATIVE_USER", "ADAPTER_TEST_MY_ED25519_PASSWORD"}),
       query("select 1"), " (127.0.0.1 port " + port + ")\n"},
      {"through the socket: its path",
       "mysql://nobody@127.0.0.1/d?socket=" + socket, query("select 1"), " (socket " + socket + ")\n"},
      {"a missing tls_ca: the file names itself", dsn("ADAPTER_TEST_MY_PORT"),
       query("select 1") + tls_lines(true, "/no/such/ca.pem"),
       "adapter-sql: connecting: IoError { /no/such/ca.pem: No such file or directory }\n"},
      // A path is no fixed word: the password is masked in it, not in the system's reason.
      {"a missing tls_ca, with a password its path holds", "mysql://nobody:o@127.0.0.1:" + port + "/d",
       query("select 1") + tls_lines(true, "/no/such/ca.pem"),
       "adapter-sql: connecting: IoError { /n***/such/ca.pem: No such file or directory }\n"},
  };
  for (const Case& c : cases) {
    // Called directly because `pass` sets no variable but the URL's, and the detail is asked for
    // with ADAPTER_SQL_DETAIL.
    const auto outcome = testing_support::run_pass("corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" + c.rest,
                                                   {{"ADAPTER_DSN", c.dsn}, {"ADAPTER_SQL_DETAIL", "1"}});
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_TRUE(outcome.err.starts_with("adapter-sql: connecting: ")) << c.name << ": " << my_servers::redact(outcome.err);
    EXPECT_TRUE(outcome.err.ends_with(c.err)) << c.name << ": " << my_servers::redact(outcome.err);
  }
}

TEST_F(MysqlTls, BothPasswordMethodsLogIn) {
  for (const auto* account : {&my_servers::native, &my_servers::ed25519}) {
    for (const bool tls : {false, true}) {
      // `current_user()` returns the account the server matched, for example name@%, so the
      // address shows who was logged in and not just that a login worked. The CA is given together
      // with `tls`, since the test server's certificate does not verify without it.
      const auto outcome = pass(dsn("ADAPTER_TEST_MY_PORT", *account),
                                query("select current_user() as address, 'ok' as text") +
                                    tls_lines(tls, tls ? std::optional(cert("ca.crt")) : std::nullopt));
      EXPECT_EQ(outcome.status, 0) << account->user_variable << ", tls " << tls << ": " << outcome.err;
      const auto got = records(outcome);
      ASSERT_EQ(got.size(), 2u) << account->user_variable;
      EXPECT_EQ(got[0], "{\"t\":\"doc\",\"address\":\"" + my_servers::setting(account->user_variable) + "@%\",\"text\":\"ok\"}");
    }
  }
}

// The client's own variables have no say: a plugin directory without the
// ed25519 plugin, plugins to load, a password and a port.
TEST_F(MysqlTls, ClientEnvironmentIsNotConsulted) {
  testing_support::TempDir plugins;
  // The ed25519 account is used because its login needs a client plugin, which the empty directory
  // cannot supply. A wrong password and port 1 would each make the pass fail if they replaced what
  // the URL says.
  const auto outcome = testing_support::run_pass(
      "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" + query("select current_user() as address, 'ok' as text"),
      {{"ADAPTER_DSN", dsn("ADAPTER_TEST_MY_PORT", my_servers::ed25519)},
       {"MARIADB_PLUGIN_DIR", plugins.path().string()},
       {"LIBMYSQL_PLUGINS", "no_such_plugin"},
       {"MYSQL_PWD", "not-the-password"},
       {"MYSQL_TCP_PORT", "1"}});
  EXPECT_EQ(outcome.status, 0) << my_servers::redact(outcome.err);
  const auto got = records(outcome);
  ASSERT_EQ(got.size(), 2u) << my_servers::redact(outcome.out);
  EXPECT_EQ(got[0], "{\"t\":\"doc\",\"address\":\"" + my_servers::setting(my_servers::ed25519.user_variable) +
                        "@%\",\"text\":\"ok\"}");
}

TEST_F(MysqlTls, SessionIsUtf8mb4InUtcWithoutLocalFiles) {
  const auto outcome =
      pass(dsn("ADAPTER_TEST_MY_PORT"),
           query("select concat_ws(' ', @@character_set_client, @@character_set_results, @@time_zone) as address, "
                 "'x' as text"));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // One row carries the three session settings joined by spaces, so a change in any of them shows
  // in the address. The offset +00:00 holds although the server's own zone may be another.
  EXPECT_EQ(records(outcome).front(), R"({"t":"doc","address":"utf8mb4 utf8mb4 +00:00","text":"x"})");

  // The server may not make the client send files from this machine: the
  // client never offers to, so the server refuses the statement itself.
  const auto infile = pass(dsn("ADAPTER_TEST_MY_PORT"),
                           query("load data local infile '/etc/hostname' into table touched"));
  EXPECT_EQ(infile.status, 1);
  // The refusal comes from the server as a failed query. Only the start is compared, up to the
  // error number and state, which leaves the server's wording free.
  EXPECT_TRUE(infile.err.starts_with("adapter-sql: the query: MySqlError { ERROR 4166 (HY000): ")) << infile.err;
}

}  // namespace
