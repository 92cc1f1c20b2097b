// Connecting to PostgreSQL: TLS modes and verification, SCRAM with and
// without channel binding, MD5, trust and a Unix socket.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "pg_servers.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace {

using namespace pg_servers;

constexpr const char* ok = "";
// Compared with the whole of stderr, closing newline included. A wrong CA, a wrong host name and a
// server that offers no TLS under sslmode=require end in this same text, so a table that expects
// it cannot tell those causes apart; the tests that set pass.detail do.
const std::string tls_failure = "adapter-sql: connecting: error performing TLS handshake\n";
// Expected where channel binding is required but cannot be had. A password the server itself turns
// down reads "db error" instead, so the two texts tell which side gave up.
const std::string auth_failure = "adapter-sql: connecting: authentication error\n";

// One row of a test's table. Without tls_ca the pass is given no CA of its own, and the built-in
// roots apply. Rows handed to check() hold the complete error text in err;
// DetailOnRequestSaysWhyTlsFailed stores just the part that detail adds, so its rows cannot go
// through check().
struct Case {
  const char* name;
  std::string dsn;
  std::optional<std::string> tls_ca;
  std::string err;  // empty: the pass succeeds
};

// Runs one pass and compares status and stderr exactly. The query reads no table, so a failure
// comes from connecting and not from missing data. The checks are EXPECT, not ASSERT, so one bad
// row does not keep the rest of a table from running, and c.name says which row it was.
void check(const Case& c) {
  const auto o = run(Pass{c.dsn, "select 'a' as address, 'b' as text", std::nullopt, std::nullopt, c.tls_ca});
  if (c.err.empty()) {
    EXPECT_EQ(o.status, 0) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, "") << c.name << "\n" << shown(o);
    // One line ahead of the documents, the single document and the closing "done" line; without a
    // cursor column no mark is written.
    EXPECT_EQ(testing_support::lines(o.out).size(), 3u) << c.name << "\n" << shown(o);
  } else {
    EXPECT_EQ(o.status, 1) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name << "\n" << shown(o);
  }
}

TEST(PgConnect, TlsIsVerifiedWheneverItIsUsed) {
  if (!ready()) return;
  const std::string wronghost = setting("ADAPTER_TEST_PG_PORT_WRONGHOST");
  const std::string selfsigned = setting("ADAPTER_TEST_PG_PORT_SELFSIGNED");
  const std::string notls = setting("ADAPTER_TEST_PG_PORT_NOTLS");
  // The second argument of scram_dsn picks the server by port. The default mode is prefer: it goes
  // on in clear text when the server offers no TLS, but once TLS is offered a certificate that
  // does not verify ends the pass, with no fall back to clear text. The self-signed server shows
  // both sides: refused under the default, accepted with sslmode=disable, where no certificate is
  // looked at.
  const Case cases[] = {
      {"right CA", scram_dsn(), cert("ca.crt"), ok},
      {"right CA among three", scram_dsn(), cert("three-cas.pem"), ok},
      {"IP address checked against IP SANs", scram_dsn("host=127.0.0.1"), cert("ca.crt"), ok},
      {"verify-full reads as require", scram_dsn("sslmode=verify-full"), cert("ca.crt"), ok},
      {"wrong CA", scram_dsn(), cert("other-ca.crt"), tls_failure},
      {"built-in roots do not know the test CA", scram_dsn(), std::nullopt, tls_failure},
      {"host-name mismatch", scram_dsn("", wronghost), cert("ca.crt"), tls_failure},
      {"host-name mismatch under verify-ca too", scram_dsn("sslmode=verify-ca", wronghost), cert("ca.crt"), tls_failure},
      {"self-signed under the default mode", scram_dsn("", selfsigned), std::nullopt, tls_failure},
      {"self-signed with sslmode=disable", scram_dsn("sslmode=disable", selfsigned), std::nullopt, ok},
      {"server without TLS under prefer", scram_dsn("", notls), cert("ca.crt"), ok},
      {"server without TLS under require", scram_dsn("sslmode=require", notls), cert("ca.crt"), tls_failure},
  };
  for (const auto& c : cases) check(c);
}

// What ADAPTER_SQL_DETAIL=1 adds to a refused TLS connection: the host and
// port, and the TLS library's reason or the server's refusal of TLS.
TEST(PgConnect, DetailOnRequestSaysWhyTlsFailed) {
  if (!ready()) return;
  const std::string port = setting("ADAPTER_TEST_PG_PORT");
  const std::string wronghost = setting("ADAPTER_TEST_PG_PORT_WRONGHOST");
  const std::string notls = setting("ADAPTER_TEST_PG_PORT_NOTLS");
  // Shared by the two rows where a handshake took place. The row for a server without TLS has no
  // such prefix, because there the handshake never began.
  const std::string verify = "TLS handshake: certificate verify failed: ";
  const Case cases[] = {
      {"wrong CA", scram_dsn(), cert("other-ca.crt"),
       " (localhost port " + port + ": " + verify + "unable to get local issuer certificate)"},
      {"host-name mismatch", scram_dsn("", wronghost), cert("ca.crt"),
       " (localhost port " + wronghost + ": " + verify + "hostname mismatch)"},
      {"server without TLS under require", scram_dsn("sslmode=require", notls), cert("ca.crt"),
       " (localhost port " + notls + ": the server does not offer TLS, and sslmode=require asks for it)"},
  };
  for (const auto& c : cases) {
    // Each row runs twice, so the test also proves that host, port and cause stay out of the
    // message unless they are asked for.
    for (const bool detail : {false, true}) {
      const std::string label = std::string(c.name) + (detail ? ", with detail" : ", without");
      Pass pass{c.dsn, "select 'a' as address, 'b' as text", std::nullopt, std::nullopt, c.tls_ca};
      if (detail) pass.detail = "1";
      const auto o = run(pass);
      EXPECT_EQ(o.status, 1) << label << "\n" << shown(o);
      // The detail goes inside the one error line: the newline is cut off, the row's text appended
      // and the newline put back, which gives "...error performing TLS handshake (localhost port
      // N: ...)". Without detail c.err is not used.
      const std::string expected = detail ? tls_failure.substr(0, tls_failure.size() - 1) + c.err + "\n" : tls_failure;
      EXPECT_EQ(o.err, expected) << label << "\n" << shown(o);
    }
  }
}

// When every host of a list fails, the failure shown is the last host's,
// and so is the cause ADAPTER_SQL_DETAIL=1 adds: never an earlier host's.
TEST(PgConnect, DetailOnRequestNamesTheLastHostsCause) {
  if (!ready()) return;
  const std::string notls = setting("ADAPTER_TEST_PG_PORT_NOTLS");
  const std::string no_tls = " (localhost port " + notls + ": the server does not offer TLS, and sslmode=require asks for it)";
  const std::string refused = " (127.0.0.1 port 1: Connection refused)";
  // Relies on nothing listening on port 1 of the loopback address.
  const Case cases[] = {
      {"refused, then no TLS", scram_dsn("host=127.0.0.1,localhost port=1," + notls + " sslmode=require"), cert("ca.crt"),
       "adapter-sql: connecting: error performing TLS handshake" + no_tls + "\n"},
      {"no TLS, then refused", scram_dsn("host=localhost,127.0.0.1 port=" + notls + ",1 sslmode=require"), cert("ca.crt"),
       "adapter-sql: connecting: error connecting to server" + refused + "\n"},
  };
  // The rows use the same two hosts in opposite order. A cause kept from the first host, or paired
  // with the other host's message, would fail at least one of them.
  for (const auto& c : cases) {
    Pass pass{c.dsn, "select 'a' as address, 'b' as text", std::nullopt, std::nullopt, c.tls_ca};
    pass.detail = "1";
    const auto o = run(pass);
    EXPECT_EQ(o.status, 1) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name << "\n" << shown(o);
  }
}

TEST(PgConnect, PasswordMethodsAndChannelBinding) {
  if (!ready()) return;
  const std::string ecdsa = setting("ADAPTER_TEST_PG_PORT_ECDSA");
  const std::string notls = setting("ADAPTER_TEST_PG_PORT_NOTLS");
  const std::string md5_user = setting("ADAPTER_TEST_PG_MD5_USER");
  const std::string md5_password = setting("ADAPTER_TEST_PG_MD5_PASSWORD");
  // With binding required, a clear-text session fails whether sslmode=disable chose it or prefer
  // fell back to it, since binding needs the server's certificate. MD5 has no binding at all, so
  // it fails under that option even over TLS.
  const Case cases[] = {
      {"SCRAM bound to an RSA-SHA256 certificate", scram_dsn("channel_binding=require"), cert("ca.crt"), ok},
      {"SCRAM bound to an ECDSA-SHA384 certificate", scram_dsn("channel_binding=require", ecdsa), cert("ec-ca.crt"), ok},
      {"SCRAM without binding over TLS", scram_dsn("channel_binding=disable"), cert("ca.crt"), ok},
      {"SCRAM in clear text", scram_dsn("sslmode=disable"), std::nullopt, ok},
      {"binding required without TLS", scram_dsn("sslmode=disable channel_binding=require"), std::nullopt, auth_failure},
      {"binding required, server without TLS", scram_dsn("channel_binding=require", notls), cert("ca.crt"), auth_failure},
      {"md5", dsn(md5_user, md5_password), cert("ca.crt"), ok},
      {"md5 in clear text", dsn(md5_user, md5_password, "", notls), std::nullopt, ok},
      {"md5 wrong password", dsn(md5_user, "wrong"), cert("ca.crt"), "adapter-sql: connecting: db error\n"},
      {"md5 where binding is required", dsn(md5_user, md5_password, "channel_binding=require"), cert("ca.crt"),
       auth_failure},
      {"md5 without a password", dsn(md5_user, std::nullopt), cert("ca.crt"),
       "adapter-sql: connecting: invalid configuration\n"},
      {"trust", dsn(setting("ADAPTER_TEST_PG_TRUST_USER"), std::nullopt), cert("ca.crt"), ok},
  };
  for (const auto& c : cases) check(c);
}

// The binding's hash is the one the server certificate's signature names:
// SHA-512 for ECDSA and RSA signed with it, as for SHA-384; Ed25519 names
// none, so nothing can be bound and only a mode that asks for it fails.
TEST(PgConnect, ChannelBindingFollowsTheCertificatesSignature) {
  if (!ready()) return;
  const std::string ecdsa512 = setting("ADAPTER_TEST_PG_PORT_ECDSA512");
  const std::string rsa512 = setting("ADAPTER_TEST_PG_PORT_RSA512");
  const std::string ed25519 = setting("ADAPTER_TEST_PG_PORT_ED25519");
  const std::string ecdsa = setting("ADAPTER_TEST_PG_PORT_ECDSA");
  // The two Ed25519 rows share server and CA and differ in the binding option alone, so the
  // failure of the first cannot come from an untrusted certificate.
  const Case cases[] = {
      {"ECDSA-SHA512, binding required", scram_dsn("channel_binding=require", ecdsa512), cert("ec-ca.crt"), ok},
      {"ECDSA-SHA512 under the default", scram_dsn("", ecdsa512), cert("ec-ca.crt"), ok},
      {"RSA-SHA512, binding required", scram_dsn("channel_binding=require", rsa512), cert("ca.crt"), ok},
      {"ECDSA-SHA384, binding required", scram_dsn("channel_binding=require", ecdsa), cert("ec-ca.crt"), ok},
      {"Ed25519, binding required", scram_dsn("channel_binding=require", ed25519), cert("ed-ca.crt"), auth_failure},
      {"Ed25519 under the default", scram_dsn("", ed25519), cert("ed-ca.crt"), ok},
  };
  for (const auto& c : cases) check(c);
}

// Under the default mode the session is bound whenever the certificate
// allows it. A man in the middle (tests/integration/tls_relay.py) that holds
// a certificate the adapter trusts and relays to the real server is then
// caught by the server itself, which finds the binding made for another
// certificate than its own; without binding it goes unseen.
TEST(PgConnect, TheDefaultModeBindsAndTheServerCatchesAManInTheMiddle) {
  if (!ready()) return;
  const std::string python = testing_support::find_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not on PATH";
  // The server's own report, shown on request, says why it refused.
  const std::string refused = "adapter-sql: connecting: db error (28000 FATAL: SCRAM channel binding check failed)\n";
  // Unlike Case, a row also names the certificate for its own relay, which must chain to anchor:
  // the TLS checks have to succeed for the binding to be what decides.
  struct Relayed {
    const char* name;
    const char* relay_cert;  // what the man in the middle shows the adapter
    const char* anchor;      // what the adapter trusts
    std::string extra;       // connection options
    std::string err;
  };
  // The first and third rows differ just in channel_binding=disable, which shows that the refusal
  // comes from the binding and not from the relay's certificate.
  const Relayed cases[] = {
      {"ECDSA-SHA512 under the default", "server-ecdsa-sha512", "ec-ca.crt", "", refused},
      {"RSA-SHA512 under the default", "server-rsa-sha512", "ca.crt", "", refused},
      {"ECDSA-SHA512 without binding", "server-ecdsa-sha512", "ec-ca.crt", "channel_binding=disable", ""},
      {"Ed25519 under the default: nothing to bind to", "server-ed25519", "ed-ca.crt", "", ""},
  };
  for (const Relayed& c : cases) {
    testing_support::ScriptedServer relay(python, SOURCE_DIR "/tests/integration/tls_relay.py", c.relay_cert,
                                          setting("ADAPTER_TEST_PG_CERTS"),
                                          {"RELAY_UPSTREAM_PORT=" + setting("ADAPTER_TEST_PG_PORT")});
    // An empty port means there is no relay to connect to, and the pass would then fail for an
    // unrelated reason.
    ASSERT_FALSE(relay.port().empty()) << c.name << ": the relay did not start";
    Pass pass{scram_dsn(c.extra, relay.port()), "select 'a' as address, 'b' as text", std::nullopt, std::nullopt,
              cert(c.anchor)};
    // Without detail the refusal would read just "db error", as a wrong password does.
    pass.detail = "1";
    const auto o = run(pass);
    EXPECT_EQ(o.status, c.err.empty() ? 0 : 1) << c.name << "\n" << shown(o);
    EXPECT_EQ(o.err, c.err) << c.name << "\n" << shown(o);
    // The relay reports faults it sees in the session as "violation:" lines; these fail the test
    // even when the pass itself ended as expected.
    for (const auto& line : relay.session_lines(std::chrono::seconds(3))) {
      if (line.starts_with("violation:")) ADD_FAILURE() << c.name << ": " << line;
    }
  }
}

// In the literal below, the last digit stands apart because a hex escape takes in any hex digits
// that follow it: "\xA01" would be read as one escape.
TEST(PgConnect, NonAsciiPasswordIsPreparedAsTheServerStoredIt) {
  if (!ready()) return;
  // The server stores the SCRAM secret of SASLprep("pa<soft hyphen>ss<U+00AA>word<no-break space>1"),
  // that is of "passaword 1".
  const std::string given = "pa\xC2\xADss\xC2\xAAword\xC2\xA0" "1";
  // The encryption setting must come before "create role", which is when the server derives the
  // stored secret. Dropping the role first lets the test run again on the same server.
  admin_sql("set client_min_messages = warning; drop role if exists adapter_saslprep; set password_encryption = 'scram-sha-256'; "
            "create role adapter_saslprep login password '" + given + "'");
  // The soft hyphen vanishes, U+00AA becomes "a" and the no-break space a plain space, so the
  // first three rows must log in alike. The prepared form needs quotes in the connection string
  // because of that space.
  const Case cases[] = {
      {"as given", dsn("adapter_saslprep", given, "channel_binding=disable"), cert("ca.crt"), ok},
      {"as given, bound to TLS", dsn("adapter_saslprep", given, "channel_binding=require"), cert("ca.crt"), ok},
      {"already prepared", dsn("adapter_saslprep", "'passaword 1'"), cert("ca.crt"), ok},
      {"another password", dsn("adapter_saslprep", "passaword"), cert("ca.crt"), "adapter-sql: connecting: db error\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(PgConnect, UnixSocketAndHostLists) {
  if (!ready()) return;
  const std::string socket_dir = setting("ADAPTER_TEST_PG_SOCKET_DIR");
  const std::string port = setting("ADAPTER_TEST_PG_PORT");
  const std::string user = setting("ADAPTER_TEST_PG_SCRAM_USER");
  const std::string password = setting("ADAPTER_TEST_PG_SCRAM_PASSWORD");
  const std::string db = setting("ADAPTER_TEST_PG_DATABASE");
  // These strings are built by hand because the host is what varies here.
  const std::string tail = " dbname=" + db + " user=" + user + " password=" + password;
  // A host that starts with a slash is a socket directory, and the port then selects the socket
  // file in it. In the standby row the server answers but is not of the wanted kind, so the error
  // is the one for an unreachable host.
  const Case cases[] = {
      {"Unix socket, SCRAM", "host=" + socket_dir + " port=" + port + tail, std::nullopt, ok},
      {"Unix socket, sslmode=require has no TLS to use", "host=" + socket_dir + " port=" + port + " sslmode=require" + tail,
       std::nullopt, ok},
      {"Unix socket directory without a server", "host=/nonexistent port=" + port + tail, std::nullopt,
       "adapter-sql: connecting: error connecting to server\n"},
      {"first host closed, second answers", "host=127.0.0.1,localhost port=1," + port + tail, cert("ca.crt"), ok},
      {"URL form", "postgresql://" + user + ":" + password + "@localhost:" + port + "/" + db, cert("ca.crt"), ok},
      {"read-write session wanted", "host=localhost port=" + port + " target_session_attrs=read-write" + tail,
       cert("ca.crt"), ok},
      {"standby wanted, none there", "host=localhost port=" + port + " target_session_attrs=standby" + tail,
       cert("ca.crt"), "adapter-sql: connecting: error connecting to server\n"},
  };
  for (const auto& c : cases) check(c);
}

TEST(PgConnect, ConnectTimeoutCoversAServerThatNeverAnswers) {
  if (!ready()) return;
  // A listener that never accepts: the kernel completes the connection, and
  // then nothing is ever said.
  std::string port;
  // Fills in port. The descriptor must stay open until both passes are over, or they would be
  // refused at once instead of waiting.
  const int fd = loopback_listener(port);
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  // Under prefer the adapter waits for the reply to its request for TLS, under disable for the
  // reply to its startup message; the timeout has to cover both waits.
  for (const std::string mode : {"prefer", "disable"}) {
    check(Case{"silent server", "host=127.0.0.1 port=" + port + " sslmode=" + mode + " connect_timeout=1 user=u dbname=d",
               std::nullopt, "adapter-sql: connecting: error connecting to server\n"});
  }
  // Two passes of about one second each, with ample room for slow starts. The error text alone
  // would not show a timeout that was ignored for long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ::close(fd);
}

}  // namespace
