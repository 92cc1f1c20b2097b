// The start-up against scripted servers: each case lists what the server
// says (and where TLS comes up), what the client must send on the way and
// the step it must end on.

#include "mysql/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mysql/auth.hpp"
#include "packets.hpp"
#include "rsa_key.hpp"

namespace {

using namespace packets;

// Goes into the client's settings and, as four little-endian bytes, into every expected prefix, so
// both sides of the comparison use one number.
constexpr std::uint32_t max_packet = 16 * 1024 * 1024;
// The capability bits the client must claim towards the default greeting when a case asks for
// nothing extra. Cases add a bit such as ssl, or take lenenc_data away when the server does not
// offer it.
constexpr std::uint32_t base_caps = protocol_41 | secure | plugin_auth | lenenc_data | deprecate_eof | multi_results;
// Twenty bytes, 'a' to 't'. The expected answers are computed from it, so the default greeting
// must carry the same bytes or each native and SHA-2 comparison fails.
const std::string scramble = "abcdefghijklmnopqrst";
// The answer helpers compute from this constant, while check() hands Case::password to the client.
// The two defaults must stay equal, and a case with another password must build its own expected
// answer.
const std::string password = "pencil";

// ---- what the server says

struct Say {
  // Ignored when tls_ready is set, since check() then calls on_tls_ready(), which takes no packet.
  std::string payload;
  bool tls_ready = false;  // instead of a packet: the transport finished TLS
};
// Belongs right after a greeting that offers ssl, in a case with tls set. A packet in its place is
// refused, as the last case of ServerErrorsAndBrokenPackets shows.
const Say tls_up{"", true};

Say packet(std::string payload) { return {std::move(payload)}; }
Say greets(GreetingFields g = {}) { return packet(greeting(g)); }
// Changes only the method name and the capabilities. The scramble stays the default one, which is
// why a greeting naming client_ed25519 still carries 20 bytes and not the 32 that method needs.
Say greets_with(std::string plugin, std::uint32_t caps = server_caps) {
  GreetingFields g;
  g.plugin = std::move(plugin);
  g.capabilities = caps;
  return greets(g);
}
// Ends a successful script. The same OK packet is refused while TLS is still pending or once the
// start-up has ended.
const Say accepted = packet(ok());

// A case using it must also set Case::password to it, and its first native answer has to be
// computed from it instead of from the shared password.
const std::string ed25519_password = "correct horse battery staple";
// The 32 bytes 0x20 to 0x3f. This and the password must stay above the signature below, because
// constants in one file are initialised from top to bottom and the signature is computed from
// both.
const std::string ed25519_nonce = [] {
  std::string n;
  for (int i = 0x20; i < 0x40; ++i) n += static_cast<char>(i);
  return n;
}();
// What MariaDB's own client plug-in signs for them (see auth_test.cpp).
const std::string ed25519_signature = *mysql::auth::ed25519_signature(ed25519_password, ed25519_nonce);

// ---- what the client sends

std::string prefix(std::uint32_t caps) { return le(caps, 4) + le(max_packet, 4) + '\x2d' + std::string(23, '\0'); }
// Builds the login packet in wire order: prefix, user and NUL, answer, database and NUL if given,
// plug-in name and NUL. Passing a database does not set its capability bit, so the caller adds
// connect_with_db to caps, as the "with a database" case does.
std::string response(std::string_view plugin, std::string_view auth, std::uint32_t caps = base_caps,
                     std::optional<std::string> db = std::nullopt, std::string_view user = "alice") {
  std::string p = prefix(caps) + std::string(user) + '\0';
  // Without lenenc_data the length is one plain byte, which can describe at most 255 bytes of
  // answer. In MySQL's length encoding, lengths below 251 also take one byte, so a 20-byte native
  // answer starts with 0x14 either way and only the capability bits differ.
  p += (caps & lenenc_data) != 0 ? lenenc_str(auth) : std::string(1, static_cast<char>(auth.size())) + std::string(auth);
  if (db) p += *db + '\0';
  return p + std::string(plugin) + '\0';
}
// The salt is passed without the NUL that may close it on the wire: the switch case sends 21 bytes
// but expects an answer computed from the first 20.
std::string native_answer(std::string_view salt = scramble) { return mysql::auth::native_password(password, salt).value(); }
std::string sha2_answer() { return mysql::auth::caching_sha2_password(password, scramble).value(); }
// The password with its closing NUL, seven bytes for "pencil". The clear text method sends it, and
// so do both SHA-2 methods once TLS protects the connection.
const std::string cleartext = password + '\0';
// Stands for the password XORed with the scramble, encrypted with the test's RSA key.
const std::string rsa_sealed = "<rsa>";

// ---- the step the client ends on

struct End {
  // Waiting stands for each step that leaves the start-up open: Send, NeedMore or StartTls.
  enum Kind { Ready, Waiting, Refused } kind;
  // Must be set when kind is Refused, because check() dereferences it there without testing it.
  std::optional<mysql::ClientError> error = std::nullopt;
};
End ready() { return {End::Ready}; }
End waiting() { return {End::Waiting}; }
End refused(mysql::ErrorKind kind, std::string detail) { return {End::Refused, mysql::ClientError{kind, std::move(detail)}}; }
// Protocol is the kind for packets that cannot be read or do not belong where they arrive;
// driver() below is for well-formed requests that the client's own rules turn down.
End codec(std::string detail) { return refused(mysql::ErrorKind::Protocol, std::move(detail)); }
End driver(std::string detail) { return refused(mysql::ErrorKind::Rule, std::move(detail)); }

// One scripted conversation. The rows use designated initialisers, which C++ requires in
// declaration order, so moving a field here breaks rows that name both it and its neighbours.
struct Case {
  const char* name;
  std::vector<Say> server;
  End end;
  // StartTls and Send payloads share one list in the order they were produced. A list that is
  // present but empty is still a check: the client must have sent nothing.
  std::optional<std::vector<std::string>> sent = std::nullopt;  // Send and StartTls payloads; unchecked when absent
  bool tls = false;
  bool compress = false;
  bool allow_cleartext = false;
  bool multi_statements = false;
  std::optional<std::string> database = std::nullopt;
  std::string password = "pencil";
  // The same name as the default in response(); a case that changes it must pass the new one there
  // too if it checks what was sent.
  std::string user = "alice";
  // When absent, reaching Ready is enough and its contents are not looked at.
  std::optional<mysql::Ready> expect_ready = std::nullopt;
};

// Names a step for failure messages. Refused is reached by elimination, so a new alternative in
// Step needs its own line here, or std::get throws instead of describing it.
std::string describe(const mysql::Step& step) {
  if (std::holds_alternative<mysql::Send>(step)) return "Send";
  if (std::holds_alternative<mysql::NeedMore>(step)) return "NeedMore";
  if (std::holds_alternative<mysql::StartTls>(step)) return "StartTls";
  if (std::holds_alternative<mysql::Ready>(step)) return "Ready";
  return "Refused{" + mysql::text(std::get<mysql::Refused>(step).error) + "}";
}

// Made on first use and then shared, because the public half the scripted server sends and the
// private half that decrypts the client's reply must come from the same pair. It also saves
// generating a 2048-bit key more than once.
const test_rsa::KeyPair& server_key() {
  static const test_rsa::KeyPair pair = test_rsa::key(2048);
  return pair;
}
std::string server_pem() { return server_key().pem("SubjectPublicKeyInfo"); }

// Plays the script against a fresh machine, then checks the last step, the payloads sent and the
// behaviour after the end. An ASSERT_ leaves only this function, so the caller's loop still goes
// on to the next case; gtest needs the void return type for that.
void check(const Case& c) {
  mysql::HandshakeSettings settings;
  settings.user = c.user;
  settings.password = c.password;
  settings.database = c.database;
  settings.tls = c.tls;
  settings.compress = c.compress;
  settings.allow_cleartext = c.allow_cleartext;
  settings.multi_statements = c.multi_statements;
  settings.max_packet = max_packet;
  mysql::Handshake handshake(settings);

  // Empty until the first server message is fed, which is why the loop tests it before looking
  // inside.
  std::optional<mysql::Step> step;
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < c.server.size(); ++i) {
    // Tested before each message, so a start-up that ends too early is reported with the index of
    // the message it did not wait for, rather than hidden by the refusal that message would get.
    const bool over = step && (std::holds_alternative<mysql::Ready>(*step) || std::holds_alternative<mysql::Refused>(*step));
    ASSERT_FALSE(over) << c.name << ": ended with " << describe(*step) << " before step " << i;
    step = c.server[i].tls_ready ? handshake.on_tls_ready() : handshake.on_packet(c.server[i].payload);
    // NeedMore adds nothing to the list. In the RSA case with caching_sha2_password, four server
    // messages give three payloads: the login packet, the one-byte key request and the sealed
    // password; the OK then gives Ready.
    if (auto* send = std::get_if<mysql::Send>(&*step)) sent.push_back(send->payload);
    if (auto* start = std::get_if<mysql::StartTls>(&*step)) sent.push_back(start->payload);
  }
  // Stops a case with an empty script before the dereferences below.
  ASSERT_TRUE(step) << c.name;
  const std::string got = describe(*step);
  switch (c.end.kind) {
    case End::Ready: {
      auto* r = std::get_if<mysql::Ready>(&*step);
      ASSERT_NE(r, nullptr) << c.name << ": " << got;
      // Compared field by field, so a failure points at the value that is wrong.
      if (c.expect_ready) {
        EXPECT_EQ(r->capabilities, c.expect_ready->capabilities) << c.name;
        EXPECT_EQ(r->status, c.expect_ready->status) << c.name;
        EXPECT_EQ(r->compressed, c.expect_ready->compressed) << c.name;
        EXPECT_EQ(r->server_version, c.expect_ready->server_version) << c.name;
      }
      break;
    }
    // A script that stops midway is good enough here. What matters is that the client has neither
    // accepted nor refused yet.
    case End::Waiting:
      EXPECT_TRUE(std::holds_alternative<mysql::Send>(*step) || std::holds_alternative<mysql::NeedMore>(*step) ||
                  std::holds_alternative<mysql::StartTls>(*step))
          << c.name << ": " << got;
      break;
    case End::Refused: {
      auto* r = std::get_if<mysql::Refused>(&*step);
      ASSERT_NE(r, nullptr) << c.name << ": " << got;
      // Compares the whole error, kind as well as wording, so the right text under the wrong kind
      // still fails.
      EXPECT_EQ(r->error, *c.end.error) << c.name;
      break;
    }
  }
  if (c.sent) {
    // Must be an ASSERT_: the loop below indexes the expected list by the positions of the sent
    // one.
    ASSERT_EQ(sent.size(), c.sent->size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The marker holds no ciphertext to compare with, so the packet is decrypted and its plain
      // text is checked instead.
      if ((*c.sent)[i] == rsa_sealed) {
        std::string plain = c.password + '\0';
        // Repeats the 20-byte scramble over the password and its NUL. For "pencil", 'p' (0x70)
        // with 'a' (0x61) gives 0x11, and the closing NUL at index 6 with 'g' gives 'g' itself.
        // The modulo matters from the 21st byte on.
        for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<char>(plain[k] ^ scramble[k % 20]);
        EXPECT_EQ(server_key().decrypt(sent[i]), plain) << c.name << ": packet " << i;
      } else {
        EXPECT_EQ(sent[i], (*c.sent)[i]) << c.name << ": packet " << i;
      }
    }
  }
  // Once it has ended, the machine takes nothing more.
  if (std::holds_alternative<mysql::Ready>(*step) || std::holds_alternative<mysql::Refused>(*step)) {
    // An OK packet is the strictest probe, as it is the one that would complete a login still in
    // progress. It is fed after refusals too, so a refused client cannot be talked into Ready.
    const mysql::Step after = handshake.on_packet(ok());
    ASSERT_TRUE(std::holds_alternative<mysql::Refused>(after)) << c.name;
    EXPECT_EQ(std::get<mysql::Refused>(after).error, mysql::codec_error("a packet after the start-up ended")) << c.name;
  }
}

// Every script but the last ends in Ready. That last one stops after the 0x03 result of
// caching_sha2_password, which alone is no login: the client must go on waiting for the OK.
TEST(Handshake, EveryPasswordMethod) {
  // The request to start TLS is just the 32-byte prefix: 4 for capabilities, 4 for the packet
  // limit, 1 more byte and 23 zeros. The full login packet, opening with the same prefix, may
  // follow only once TLS is up, so no user name or answer travels before it.
  const std::string tls_caps_prefix = prefix(base_caps | ssl);
  // A capability is claimed only if it is both asked for and offered, as the two
  // multiple-statement rows show. A greeting naming a method the client lacks or cannot use with
  // that scramble gets the native answer, leaving the server to switch. When a SHA-2 method needs
  // the password itself, TLS carries it directly; over plaintext the client first asks for the
  // key, with 0x02 for caching_sha2_password and 0x01 for sha256_password.
  const Case cases[] = {
      {.name = "mysql_native_password",
       .server = {greets(), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer())}},
       .expect_ready = mysql::Ready{base_caps, 2, false, "5.5.5-10.11.6-MariaDB"}},
      {.name = "with a database",
       .server = {greets(), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer(), base_caps | connect_with_db, "docs")}},
       .database = "docs"},
      {.name = "multiple statements, asked for",
       .server = {greets(), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer(), base_caps | multi_statements)}},
       .multi_statements = true},
      {.name = "multiple statements, asked for but not offered",
       .server = {greets_with("mysql_native_password", server_caps & ~multi_statements), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer())}},
       .multi_statements = true},
      {.name = "an empty password sends nothing",
       .server = {greets(), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", "")}},
       .password = ""},
      {.name = "caching_sha2_password, fast path",
       .server = {greets_with("caching_sha2_password"), packet(more_data("\x03")), accepted},
       .end = ready(),
       .sent = {{response("caching_sha2_password", sha2_answer())}}},
      {.name = "caching_sha2_password, full path over TLS sends the password itself",
       .server = {greets_with("caching_sha2_password", server_caps | ssl), tls_up, packet(more_data("\x04")), accepted},
       .end = ready(),
       .sent = {{tls_caps_prefix, response("caching_sha2_password", sha2_answer(), base_caps | ssl), cleartext}},
       .tls = true},
      {.name = "caching_sha2_password, full path over plaintext through the server's RSA key",
       .server = {greets_with("caching_sha2_password"), packet(more_data("\x04")), packet(more_data(server_pem())),
                  accepted},
       .end = ready(),
       .sent = {{response("caching_sha2_password", sha2_answer()), "\x02", rsa_sealed}}},
      {.name = "sha256_password over TLS",
       .server = {greets_with("sha256_password", server_caps | ssl), tls_up, accepted},
       .end = ready(),
       .sent = {{tls_caps_prefix, response("sha256_password", cleartext, base_caps | ssl)}},
       .tls = true},
      {.name = "sha256_password over plaintext asks for the key",
       .server = {greets_with("sha256_password"), packet(more_data(server_pem())), accepted},
       .end = ready(),
       .sent = {{response("sha256_password", "\x01"), rsa_sealed}}},
      {.name = "sha256_password with an empty password",
       .server = {greets_with("sha256_password"), accepted},
       .end = ready(),
       .sent = {{response("sha256_password", std::string(1, '\0'))}},
       .password = ""},
      {.name = "switched to client_ed25519",
       .server = {greets(), packet(auth_switch("client_ed25519", ed25519_nonce)), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", mysql::auth::native_password(ed25519_password, scramble).value()),
                 ed25519_signature}},
       .password = ed25519_password},
      {.name = "switched to mysql_native_password with a new scramble",
       .server = {greets_with("caching_sha2_password"), packet(auth_switch("mysql_native_password", "ABCDEFGHIJKLMNOPQRST"s + '\0')),
                  accepted},
       .end = ready(),
       .sent = {{response("caching_sha2_password", sha2_answer()), native_answer("ABCDEFGHIJKLMNOPQRST")}}},
      {.name = "mysql_clear_password allowed, over TLS",
       .server = {greets_with("mysql_native_password", server_caps | ssl), tls_up,
                  packet(auth_switch("mysql_clear_password", "")), accepted},
       .end = ready(),
       .sent = {{tls_caps_prefix, response("mysql_native_password", native_answer(), base_caps | ssl), cleartext}},
       .tls = true,
       .allow_cleartext = true},
      {.name = "mysql_clear_password allowed over plaintext when enabled",
       .server = {greets(), packet(auth_switch("mysql_clear_password", "")), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer()), cleartext}},
       .allow_cleartext = true},
      {.name = "a greeting naming a method this client lacks: the native answer",
       .server = {greets_with("auth_gssapi_client"), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer())}}},
      {.name = "a greeting naming client_ed25519 with a 20-byte scramble: the native answer",
       .server = {greets_with("client_ed25519"), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer())}}},
      {.name = "a server without length-encoded auth data",
       .server = {greets_with("mysql_native_password", server_caps & ~lenenc_data), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer(), base_caps & ~lenenc_data)}}},
      {.name = "compression agreed",
       .server = {greets_with("mysql_native_password", server_caps | compress), accepted},
       .end = ready(),
       .sent = {{response("mysql_native_password", native_answer(), base_caps | compress)}},
       .compress = true,
       .expect_ready = mysql::Ready{base_caps | compress, 2, true, "5.5.5-10.11.6-MariaDB"}},
      {.name = "caching_sha2_password waiting after the fast result",
       .server = {greets_with("caching_sha2_password"), packet(more_data("\x03"))},
       .end = waiting()},
  };
  for (const Case& c : cases) check(c);
}

TEST(Handshake, DowngradesAndRefusals) {
  // Builds a greeting followed by n switch requests, to test the limit from both sides: after 8
  // the client has answered and waits, and the 9th is refused. A limit that struck too early would
  // fail the nine-switch script at the "ended before step" check.
  const auto switches = [](int n) {
    std::vector<Say> script = {greets()};
    // The scramble is closed by a NUL, making 21 bytes, and the client must take that as a 20-byte
    // scramble.
    for (int i = 0; i < n; ++i) script.push_back(packet(auth_switch("mysql_native_password", scramble + '\0')));
    return script;
  };
  // The capability bit, the name and its NUL go together. A greeting with bytes left over is
  // refused as malformed, which would hide the refusal this case is after.
  GreetingFields pre_plugins;
  pre_plugins.capabilities = server_caps & ~plugin_auth;
  pre_plugins.plugin = "";
  pre_plugins.plugin_nul = false;
  // The TLS and compression rows expect an empty list of payloads: the client must refuse on the
  // greeting, before it has sent a user name or an answer. Clear text named in the greeting is not
  // refused at once; the client answers natively and refuses only when the server switches to it.
  // Allowing clear text does not let dialog through. The user name needs the s suffix, since a
  // plain literal would end at the NUL and test "al".
  const Case cases[] = {
      {.name = "TLS required, server without it",
       .server = {greets()},
       .end = driver("Client requires secure connection but server does not have this capability"),
       .sent = {{}},
       .tls = true},
      {.name = "compression asked for, server without it",
       .server = {greets()},
       .end = driver("Client asked for compression but server does not have this capability"),
       .sent = {{}},
       .compress = true},
      {.name = "cleartext asked for by the server, not allowed",
       .server = {greets(), packet(auth_switch("mysql_clear_password", ""))},
       .end = driver("the server asks for the password in clear text (mysql_clear_password), which needs "
                     "enable_cleartext_plugin"),
       .sent = {{response("mysql_native_password", native_answer())}}},
      {.name = "cleartext named in the greeting, not allowed: the native answer, then refused",
       .server = {greets_with("mysql_clear_password"), packet(auth_switch("mysql_clear_password", ""))},
       .end = driver("the server asks for the password in clear text (mysql_clear_password), which needs "
                     "enable_cleartext_plugin"),
       .sent = {{response("mysql_native_password", native_answer())}}},
      {.name = "dialog, even with cleartext allowed",
       .server = {greets(), packet(auth_switch("dialog", "\x04Password: "))},
       .end = driver("authentication plug-in 'dialog' is not supported"),
       .allow_cleartext = true},
      {.name = "the pre-4.1 scheme",
       .server = {greets(), packet("\xFE")},
       .end = driver("the server asks for the pre-4.1 password scheme, which this client refuses")},
      {.name = "eight switches are taken", .server = switches(8), .end = waiting()},
      {.name = "nine are too many",
       .server = switches(9),
       .end = driver("the server asked for more than 8 authentication rounds")},
      {.name = "a server without authentication plug-ins",
       .server = {greets(pre_plugins)},
       .end = driver("the server does not speak protocol 4.1 with authentication plug-ins")},
      {.name = "a user name with a NUL",
       .server = {greets()},
       .end = driver("the user name holds a NUL byte"),
       .user = "al\0ce"s},
  };
  for (const Case& c : cases) check(c);
}

TEST(Handshake, ServerErrorsAndBrokenPackets) {
  // Only the version byte differs from a good greeting, so the refusal must come from the version
  // and name it.
  GreetingFields v9;
  v9.protocol = 9;
  // These are 29 characters, yet the expected message says 30, because the length in a MySQL
  // greeting counts the NUL that closes the scramble.
  GreetingFields long_scramble;
  long_scramble.scramble = "abcdefghijklmnopqrstuvwxyz123";
  // Server errors must keep their number, state and text; an ERR in place of the greeting carries
  // no state here and is shown with HY000. The malformed switch has bytes after 0xFE but no NUL to
  // end the method name, unlike the lone 0xFE that asks for the pre-4.1 scheme. Payloads holding a
  // zero byte use the s suffix, without which they would be cut at it.
  const Case cases[] = {
      {.name = "a greeting that is an ERR packet",
       .server = {packet("\xFF"s + le(1040, 2) + "Too many connections")},
       .end = refused(mysql::ErrorKind::Server, "ERROR 1040 (HY000): Too many connections")},
      {.name = "access denied",
       .server = {greets(), packet(err(1045, "28000", "Access denied for user 'alice'@'localhost'"))},
       .end = refused(mysql::ErrorKind::Server, "ERROR 1045 (28000): Access denied for user 'alice'@'localhost'")},
      {.name = "an error numbered over 3000, after a switch",
       .server = {greets(), packet(auth_switch("client_ed25519", ed25519_nonce)), packet(err(4151, "HY000", "locked"))},
       .end = refused(mysql::ErrorKind::Server, "ERROR 4151 (HY000): locked")},
      {.name = "protocol version 9", .server = {greets(v9)}, .end = codec("a greeting of protocol version 9; this client speaks version 10")},
      {.name = "a greeting cut short", .server = {packet(greeting().substr(0, 30))}, .end = codec("malformed greeting")},
      {.name = "a greeting with a byte after it", .server = {packet(greeting() + "x")}, .end = codec("malformed greeting")},
      {.name = "an empty packet for a greeting", .server = {packet("")}, .end = codec("malformed greeting")},
      {.name = "a malformed ERR packet", .server = {greets(), packet("\xFF\x01")}, .end = codec("malformed ERR packet")},
      {.name = "a malformed OK packet", .server = {greets(), packet("\x00\x00"s)}, .end = codec("malformed OK packet")},
      {.name = "a 29-byte scramble in the greeting",
       .server = {greets(long_scramble)},
       .end = codec("a scramble of 30 bytes for mysql_native_password in the greeting")},
      {.name = "a 19-byte scramble in a switch",
       .server = {greets(), packet(auth_switch("mysql_native_password", "abcdefghijklmnopqrs"))},
       .end = codec("a scramble of 19 bytes for mysql_native_password")},
      {.name = "a 31-byte nonce for client_ed25519",
       .server = {greets(), packet(auth_switch("client_ed25519", ed25519_nonce.substr(1)))},
       .end = codec("a scramble of 31 bytes for client_ed25519")},
      {.name = "a malformed switch", .server = {greets(), packet("\xFEno-nul")}, .end = codec("malformed authentication switch request")},
      {.name = "more data for a method that takes none",
       .server = {greets(), packet(more_data("\x03"))},
       .end = codec("unexpected authentication data from the server")},
      {.name = "an unknown caching_sha2_password result",
       .server = {greets_with("caching_sha2_password"), packet(more_data("\x05"))},
       .end = codec("an unknown caching_sha2_password authentication result")},
      {.name = "a key that is no key",
       .server = {greets_with("caching_sha2_password"), packet(more_data("\x04")), packet(more_data("-----BEGIN"))},
       .end = codec("the server's RSA public key cannot be read")},
      {.name = "a packet of no known kind", .server = {greets(), packet("\x02")}, .end = codec("unexpected packet during authentication")},
      {.name = "a packet before TLS is up",
       .server = {greets_with("mysql_native_password", server_caps | ssl), accepted},
       .end = codec("a packet arrived before TLS was set up"),
       .sent = {{prefix(base_caps | ssl)}},
       .tls = true},
  };
  for (const Case& c : cases) check(c);
}

// Cut anywhere, a greeting is refused as malformed, except where a shorter
// greeting is well-formed: the end of a pre-4.1 one (refused for what it
// lacks) and a plug-in name cut short (answered natively).
TEST(Handshake, EveryTruncationOfTheGreetingAndTheOk) {
  const std::string whole = greeting();
  // Protocol byte, 21-character server version with its NUL, 4-byte connection id, 8 scramble
  // bytes, filler and the low 2 capability bytes: 38 in all. The 22 follows the default version
  // string and must change with it.
  const std::size_t pre_41_end = 1 + 22 + 4 + 8 + 1 + 2;
  // The default method name, mysql_native_password, is 21 characters and a NUL at the very end of
  // the greeting.
  const std::size_t name_starts = whole.size() - 22;
  // Starts at 0, the empty packet, and stops one byte short of the whole greeting. Cuts at 37 and
  // 39 are malformed while 38 alone is well-formed.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    mysql::HandshakeSettings settings;
    settings.user = "alice";
    // A new machine for each cut, because one that has refused takes nothing more.
    mysql::Handshake handshake(settings);
    const mysql::Step step = handshake.on_packet(std::string_view(whole).substr(0, cut));
    // A cut exactly here leaves an empty name with no NUL, which is answered as well. The scramble
    // before it is complete, so the client has all it needs.
    if (cut >= name_starts) {
      EXPECT_TRUE(std::holds_alternative<mysql::Send>(step)) << "cut at " << cut << ": " << describe(step);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<mysql::Refused>(step)) << "cut at " << cut << ": " << describe(step);
    const mysql::ClientError expected =
        cut == pre_41_end ? mysql::driver_error("the server does not speak protocol 4.1 with authentication plug-ins")
                          : mysql::codec_error("malformed greeting");
    EXPECT_EQ(std::get<mysql::Refused>(step).error, expected) << "cut at " << cut;
  }
  const std::string accept = ok();
  // Starts at 1, because an empty packet lacks the leading byte that marks it as an OK.
  for (std::size_t cut = 1; cut < accept.size(); ++cut) {
    mysql::HandshakeSettings settings;
    settings.user = "alice";
    mysql::Handshake handshake(settings);
    // Brings the machine to where it expects the server's verdict; without it the cut OK would be
    // read as a greeting.
    handshake.on_packet(whole);
    const mysql::Step step = handshake.on_packet(std::string_view(accept).substr(0, cut));
    ASSERT_TRUE(std::holds_alternative<mysql::Refused>(step)) << "OK cut at " << cut << ": " << describe(step);
    EXPECT_EQ(std::get<mysql::Refused>(step).error, mysql::codec_error("malformed OK packet")) << "OK cut at " << cut;
  }
}

// Covers the signal itself arriving uninvited, before any greeting and with TLS not asked for. It
// must be a refusal of the client's own rules, not silently ignored.
TEST(Handshake, TlsReadyOnlyWhenAskedFor) {
  mysql::HandshakeSettings settings;
  settings.user = "alice";
  mysql::Handshake handshake(settings);
  const mysql::Step step = handshake.on_tls_ready();
  ASSERT_TRUE(std::holds_alternative<mysql::Refused>(step));
  EXPECT_EQ(std::get<mysql::Refused>(step).error,
            mysql::driver_error("TLS was set up where the handshake asked for none"));
}

}  // namespace
