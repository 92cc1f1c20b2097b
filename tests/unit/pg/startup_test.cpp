// The start-up against scripted servers: each case lists what the server
// says, what the client must send on the way and the step it must end on.

#include "pg/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pg/client_error.hpp"
#include "pg/diagnostics.hpp"

namespace {

using namespace std::string_literals;
using CE = pg::ClientError;

// Most significant byte first, as the protocol sends its integers: 4242 is 0x1092 and becomes 00
// 00 10 92. Each cast keeps just the lowest eight bits.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// ---- what the server says

struct Msg {
  // There is no length here, because the start-up is given each message already framed, as a type
  // and a body. Tests of size limits have to add the four bytes of the length field themselves.
  char type;
  std::string body;
};

// Authentication messages share the type R and differ by the code that opens the body: 0 is
// success, 3 asks for a cleartext password, 5 for MD5 with a salt, and 10 to 12 carry the SASL
// exchange.
Msg auth(std::uint32_t code, const std::string& payload = {}) { return {'R', be32(code) + payload}; }
// Each name ends in a NUL and one more NUL closes the list, so an empty list is the code followed
// by a single NUL.
Msg sasl(std::initializer_list<std::string> mechanisms) {
  std::string list;
  for (const auto& m : mechanisms) list += m + '\0';
  return auth(10, list + '\0');
}
Msg sasl_continue(const std::string& data) { return auth(11, data); }
Msg sasl_final(const std::string& data) { return auth(12, data); }
// Adding the character '\0' appends a real NUL byte to the string; a "\0" literal would append
// nothing.
Msg param(const std::string& name, const std::string& value) { return {'S', name + '\0' + value + '\0'}; }
// The s suffix keeps the bytes after the first NUL. The result reads "FATAL" for severity, the
// given code, and "no" for the message, so 57P03 is reported as "57P03 FATAL: no".
Msg error(const std::string& sqlstate) { return {'E', "SFATAL\0C"s + sqlstate + "\0Mno\0\0"s}; }
const Msg ok = auth(0);
// Readiness outside a transaction. The first one after authentication is where the client decides
// whether it has settings to send.
const Msg idle = {'Z', "I"};
// The server's process number followed by the key for cancelling requests.
const Msg key_data = {'K', be32(4242) + be32(0x5ec7e7)};
const Msg notice = {'N', "SWARNING\0Mmind\0\0"s};
// The newest minor version the server speaks, the number of options it did not recognise, and
// their names. The client has to carry on after it.
const Msg negotiate = {'v', be32(0) + be32(1) + "_pq_.unknown\0"s};

// ---- what the client sends

std::string typed(char type, const std::string& body) { return type + be32(static_cast<std::uint32_t>(body.size() + 4)) + body; }
// The text is sent with a closing NUL; cleartext and MD5 answers share this form.
std::string password(const std::string& text) { return typed('p', text + '\0'); }
// Only the first SASL message names the mechanism and gives its data a length; the later ones are
// bare data, with neither a length nor a NUL of their own.
std::string sasl_initial(const std::string& mechanism, const std::string& data) {
  return typed('p', mechanism + '\0' + be32(static_cast<std::uint32_t>(data.size())) + data);
}
std::string sasl_response(const std::string& data) { return typed('p', data); }

// The worked example of RFC 7677 with this client's empty user name; the
// proofs were computed independently (Python's hmac and hashlib).
const std::string rfc_nonce = "rOprNGfwEbeRWgbNEkqO";
// The nonce starts with the client's own and goes on with the server's part, which the client must
// check and then repeat.
const std::string rfc_server_first =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The c= part encodes the header that opened the client's first message, and the proof covers it.
// This text therefore fits only exchanges begun with "n,,"; another header needs another proof.
const std::string rfc_client_final =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=qvT2SWdEH5Q06albL+hjSYuUhCG7VndFyzIb7CK4n9k=";
// The server's signature, by which it shows that it knows the password too. The client has to
// check it before accepting AuthenticationOk.
const std::string rfc_server_final = "v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg=";
// The nonce properly extends the client's and the salt is the usual one, so the count is all that
// can get this message refused.
std::string with_iterations(const std::string& count) {
  return "r=rOprNGfwEbeRWgbNEkqO%hvYD,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=" + count;
}

// ---- the step the client ends on

struct End {
  enum Kind { Ready, NeedMore, Refused } kind;
  pg::ClientError error = pg::ClientError::Io;
  // Whether the next host of the connection's list may be tried after this refusal.
  bool try_next = false;
  std::optional<std::string> detail = std::nullopt;  // of Refused; unchecked when absent
};
End ready() { return {End::Ready}; }
End more() { return {End::NeedMore}; }
End refused(pg::ClientError error, bool try_next = false) { return {End::Refused, error, try_next}; }

// No TLS on the connection, hence nothing to bind to.
const pg::TlsFacts plain{};
// The bytes stand for the hash of the server's certificate. They are fixed so that the bound
// client-final message can be written out in full.
const pg::TlsFacts tls_bound{true, std::vector<unsigned char>{0xde, 0xad, 0xbe, 0xef}};
const pg::TlsFacts tls_unbound{true, std::nullopt};  // a certificate without an end-point hash

struct Case {
  const char* name;
  std::vector<Msg> server;
  End end;
  // An absent list and an empty one differ: absent skips the comparison, while {{}} demands that
  // nothing was sent after the startup packet.
  std::optional<std::vector<std::string>> sent = std::nullopt;  // after the startup packet; unchecked when absent
  // The password of the worked SCRAM example, so cases that use its proof need not set one;
  // std::nullopt stands for a connection without a password.
  std::optional<std::string> password = "pencil";
  std::string user = "alice";
  // Prefer uses binding when both sides can and goes on without it otherwise; the binding cases
  // set Disable or Require.
  pg::ChannelBinding binding = pg::ChannelBinding::Prefer;
  pg::TlsFacts channel = plain;
  bool past_deadline = false;
  std::optional<pg::ServerParameters> params = std::nullopt;  // of Ready; unchecked when absent
};

std::string describe(const pg::Step& step) {
  if (std::holds_alternative<pg::Send>(step)) return "Send";
  if (std::holds_alternative<pg::NeedMore>(step)) return "NeedMore";
  if (std::holds_alternative<pg::Ready>(step)) return "Ready";
  const auto& r = std::get<pg::Refused>(step);
  return "Refused{" + std::string(pg::text(r.failure)) + (r.try_next ? ", try next" : "") + "}";
}

// Plays one script: begin, then the server's messages one by one, collecting what the client
// sends, and at the end a look at the last step. A failed ASSERT returns from this function only,
// so the caller's loop still runs the cases that follow.
void check(const Case& c) {
  pg::ConnInfo info;
  info.user = c.user;
  info.dbname = "db";
  info.password = c.password;
  info.channel_binding = c.binding;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A deadline already one second gone makes the outcome independent of the machine's speed; the
  // other cases run without any deadline.
  if (c.past_deadline) deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The fixed nonce replaces a random one. Without it the SCRAM messages would differ on every run
  // and could not be compared with literals.
  pg::Startup startup(info, c.channel, deadline, rfc_nonce);

  pg::Step step = startup.begin();
  // The startup packet has to come first. It is not added to the list of what was sent, as it has
  // a test of its own.
  ASSERT_TRUE(std::holds_alternative<pg::Send>(step)) << c.name << ": " << describe(step);
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < c.server.size(); ++i) {
    // Ending too early is an error as well: a client that refuses at the first of three messages
    // must not pass a case meant to refuse at the third. Scripts therefore stop at the message
    // that decides.
    const bool over = std::holds_alternative<pg::Ready>(step) || std::holds_alternative<pg::Refused>(step);
    ASSERT_FALSE(over) << c.name << ": ended with " << describe(step) << " before message " << i;
    step = startup.on_message(c.server[i].type, c.server[i].body);
    // Steps that send nothing leave no entry, so the list shows the order of the client's messages
    // but not which server message each one answered.
    if (auto* send = std::get_if<pg::Send>(&step)) sent.push_back(send->bytes);
  }
  const std::string got = describe(step);
  switch (c.end.kind) {
    case End::Ready: {
      auto* r = std::get_if<pg::Ready>(&step);
      ASSERT_NE(r, nullptr) << c.name << ": " << got;
      if (c.params) {
        EXPECT_EQ(r->params, *c.params) << c.name;
      }
      break;
    }
    case End::NeedMore:
      // A Send is accepted too, since the client then waits for the server just as it does after
      // NeedMore.
      EXPECT_TRUE(std::holds_alternative<pg::Send>(step) || std::holds_alternative<pg::NeedMore>(step))
          << c.name << ": " << got;
      break;
    case End::Refused: {
      auto* r = std::get_if<pg::Refused>(&step);
      ASSERT_NE(r, nullptr) << c.name << ": " << got;
      EXPECT_EQ(r->failure.kind, c.end.error) << c.name;
      EXPECT_EQ(r->try_next, c.end.try_next) << c.name;
      // The cause is compared only when the case gives one. An empty text counts as given and
      // demands an empty cause.
      if (c.end.detail) {
        EXPECT_EQ(r->failure.cause.plain(), *c.end.detail) << c.name;
      }
      break;
    }
  }
  if (c.sent) {
    EXPECT_EQ(sent, *c.sent) << c.name;
  }
}

TEST(Startup, SendsTheStartupPacketAsTheServerExpects) {
  pg::ConnInfo info;
  info.user = "alice";
  info.dbname = "db";
  info.options = "-c search_path=x";
  info.application_name = "indexer";
  pg::Startup startup(info, plain);
  const pg::Step step = startup.begin();
  // The number is 3 times 65536, protocol version 3.0. Names and values follow in pairs, each
  // ended by a NUL, and the second of the two NULs at the end closes the list.
  const std::string body = be32(196608) +
                           "user\0alice\0database\0db\0client_encoding\0UTF8\0"
                           "options\0-c search_path=x\0application_name\0indexer\0\0"s;
  ASSERT_TRUE(std::holds_alternative<pg::Send>(step)) << describe(step);
  // This packet alone has no type byte, so it is put together here rather than with typed(). The
  // length counts its own four bytes.
  EXPECT_EQ(std::get<pg::Send>(step).bytes, be32(static_cast<std::uint32_t>(body.size() + 4)) + body);

  // The server would read the user as "al" and take "ce" for the name of the next parameter, so
  // begin() must refuse before anything is sent.
  info.user = "al\0ce"s;  // the packet's texts end at NUL
  pg::Startup bad(info, plain);
  const pg::Step refused = bad.begin();
  ASSERT_TRUE(std::holds_alternative<pg::Refused>(refused)) << describe(refused);
  EXPECT_EQ(std::get<pg::Refused>(refused).failure.kind, CE::Encode);
}

TEST(Startup, PasswordMethodsAndTheSessionsParameters) {
  // What the reports in the script below must leave behind: "on" and "off" become booleans, and
  // TimeZone, which has no entry here, is passed over without harm.
  pg::ServerParameters reported;
  reported.server_encoding = "UTF8";
  reported.client_encoding = "UTF8";
  reported.date_style = "ISO, MDY";
  reported.in_hot_standby = false;
  reported.default_transaction_read_only = true;
  const std::vector<Msg> after_ok = {
      param("server_encoding", "UTF8"),       param("client_encoding", "UTF8"), param("DateStyle", "ISO, MDY"),
      param("in_hot_standby", "off"),         notice,
      param("default_transaction_read_only", "on"), param("TimeZone", "UTC"),  key_data,
      idle};
  // The script is taken by value and extended with AuthenticationOk and the whole session set-up,
  // so each case lists only its own authentication messages.
  const auto then_ready = [&](std::vector<Msg> script) {
    script.push_back(ok);
    script.insert(script.end(), after_ok.begin(), after_ok.end());
    return script;
  };
  // The client's encoding ends as SQL_ASCII although UTF8 was reported first, because the report
  // that answers the client's query replaces it. That case needs two readiness messages: the first
  // sets off the query and the second ends the start-up.
  pg::ServerParameters sql_ascii;
  sql_ascii.server_encoding = "SQL_ASCII";
  sql_ascii.client_encoding = "SQL_ASCII";
  sql_ascii.date_style = "ISO, MDY";
  // The MD5 answer depends on password, user and salt together, which is why that case sets its
  // own user. In the SASLprep case the soft hyphen is mapped to nothing, so "pencil" remains and
  // the proof is the same as before. Its literal is split in two because the c of "cil" is a
  // hexadecimal digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {.name = "trust", .server = then_ready({}), .end = ready(), .sent = {{}}, .params = reported},
      {.name = "cleartext password",
       .server = then_ready({auth(3)}),
       .end = ready(),
       .sent = {{password("pencil")}},
       .params = reported},
      {.name = "MD5 password",
       .server = then_ready({auth(5, "abcd")}),
       .end = ready(),
       .sent = {{password("md3a9ebeed7288565d99fc6c62cdefc538d")}},
       .password = "secret",
       .user = "postgres"},
      {.name = "full SCRAM exchange, with NegotiateProtocolVersion and notices on the way",
       .server = then_ready({negotiate, notice, sasl({"SCRAM-SHA-256"}), sasl_continue(rfc_server_first), notice,
                             sasl_final(rfc_server_final)}),
       .end = ready(),
       .sent = {{sasl_initial("SCRAM-SHA-256", "n,,n=,r=" + rfc_nonce), sasl_response(rfc_client_final)}},
       .params = reported},
      {.name = "SCRAM with a password SASLprep changes (soft hyphen dropped)",
       .server = then_ready({sasl({"SCRAM-SHA-256"}), sasl_continue(rfc_server_first), sasl_final(rfc_server_final)}),
       .end = ready(),
       .sent = {{sasl_initial("SCRAM-SHA-256", "n,,n=,r=" + rfc_nonce), sasl_response(rfc_client_final)}},
       .password = "pen\xC2\xAD" "cil"},
      {.name = "SQL_ASCII database: the session takes the bytes as stored",
       .server = {ok, param("server_encoding", "SQL_ASCII"), param("client_encoding", "UTF8"),
                  param("DateStyle", "ISO, MDY"), idle, param("client_encoding", "SQL_ASCII"), {'C', "SET\0"s}, idle},
       .end = ready(),
       .sent = {{typed('Q', "set client_encoding to 'SQL_ASCII'\0"s)}},
       .params = sql_ascii},
      {.name = "SQL_ASCII database refusing the encoding",
       .server = {ok, param("server_encoding", "SQL_ASCII"), idle, error("22023")},
       .end = refused(CE::Db)},
  };
  for (const Case& c : cases) check(c);
}

// Dates are read in ISO form; only the style is set, so the order the role
// chose (DMY, MDY) stays, and nothing is sent when the style is ISO already.
TEST(Startup, DateStyleIsMadeIsoKeepingTheOrder) {
  const std::string set_iso = typed('Q', "set datestyle = 'ISO'\0"s);
  // The parameters expected at the end, with only the style differing from case to case.
  const auto reported_as = [](const std::string& style) {
    pg::ServerParameters p;
    p.server_encoding = "UTF8";
    p.client_encoding = "UTF8";
    p.date_style = style;
    return p;
  };
  // Everything up to the first readiness. If the style is not ISO by then, the client must send
  // its query instead of ending in Ready.
  const auto role = [](const std::string& style, const std::string& server_encoding = "UTF8") {
    return std::vector<Msg>{ok, param("server_encoding", server_encoding), param("client_encoding", "UTF8"),
                            param("DateStyle", style), idle};
  };
  // The server's answer to the setting: the new style, the completion and a second readiness, on
  // which the client checks what was reported.
  const auto answered = [](std::vector<Msg> script, const std::string& style) {
    script.push_back(param("DateStyle", style));
    script.push_back({'C', "SET\0"s});
    script.push_back(idle);
    return script;
  };
  pg::ServerParameters ascii = reported_as("ISO, DMY");
  ascii.server_encoding = ascii.client_encoding = "SQL_ASCII";
  std::vector<Msg> ascii_script = role("German, DMY", "SQL_ASCII");
  // Two statements in one query give two completions but a single readiness, so the client may not
  // take the first completion for the end of the set-up.
  ascii_script.insert(ascii_script.end(),
                      {param("client_encoding", "SQL_ASCII"), {'C', "SET\0"s}, param("DateStyle", "ISO, DMY"),
                       {'C', "SET\0"s}, idle});
  // A missing report counts as not ISO and leads to the query. After the query the reported style
  // decides, not the completion: if it is still another one, or was not reported again, the
  // start-up is refused as Unexpected. An error in answer to the query is the server's own
  // refusal, Db.
  const Case cases[] = {
      {.name = "ISO, MDY: nothing sent", .server = role("ISO, MDY"), .end = ready(), .sent = {{}},
       .params = reported_as("ISO, MDY")},
      {.name = "ISO, DMY: nothing sent", .server = role("ISO, DMY"), .end = ready(), .sent = {{}},
       .params = reported_as("ISO, DMY")},
      {.name = "SQL, DMY becomes ISO, DMY", .server = answered(role("SQL, DMY"), "ISO, DMY"), .end = ready(),
       .sent = {{set_iso}}, .params = reported_as("ISO, DMY")},
      {.name = "German becomes ISO, DMY", .server = answered(role("German, DMY"), "ISO, DMY"), .end = ready(),
       .sent = {{set_iso}}, .params = reported_as("ISO, DMY")},
      {.name = "Postgres, MDY becomes ISO, MDY", .server = answered(role("Postgres, MDY"), "ISO, MDY"),
       .end = ready(), .sent = {{set_iso}}, .params = reported_as("ISO, MDY")},
      {.name = "a style the server never reported is set",
       .server = {ok, param("server_encoding", "UTF8"), param("client_encoding", "UTF8"), idle,
                  param("DateStyle", "ISO, MDY"), {'C', "SET\0"s}, idle},
       .end = ready(), .sent = {{set_iso}}, .params = reported_as("ISO, MDY")},
      {.name = "SQL_ASCII and German: both settings in one query",
       .server = ascii_script, .end = ready(),
       .sent = {{typed('Q', "set client_encoding to 'SQL_ASCII'; set datestyle = 'ISO'\0"s)}}, .params = ascii},
      {.name = "the server refusing the style", .server = {ok, param("DateStyle", "SQL, DMY"), idle, error("22023")},
       .end = refused(CE::Db)},
      // Every date would be one the mapping cannot read.
      {.name = "a style still not ISO once the set-up is done",
       .server = answered(role("SQL, DMY"), "Postgres, DMY"), .end = refused(CE::Unexpected), .sent = {{set_iso}}},
      {.name = "a set-up the server answers without reporting the style",
       .server = {ok, param("DateStyle", "SQL, DMY"), idle, {'C', "SET\0"s}, idle},
       .end = refused(CE::Unexpected), .sent = {{set_iso}}},
  };
  for (const Case& c : cases) check(c);
}

// Start-up messages are short: an authentication request 2000 bytes at most
// (the length field counted), an error or a notice 30000; anything longer
// is malformed, however the transport framed it.
TEST(Startup, MessagesBeforeTheSessionAreShort) {
  const auto error_of = [](std::size_t length) {
    std::string body = "SFATAL\0C28000\0M"s;
    // The filler makes up the exact size: for 30000 it is 30000 less 4 for the length field, 15
    // for the fields so far and 2 for the closing NULs, that is 29979 bytes.
    body += std::string(length - 4 - body.size() - 2, 'x');
    return Msg{'E', body + "\0\0"s};
  };
  const auto notice_of = [](std::size_t length) {
    std::string body = "SNOTICE\0M"s;
    // The same sum with 9 bytes of fields before the filler, which gives 29985 for a notice of
    // 30000.
    body += std::string(length - 4 - body.size() - 2, 'n');
    return Msg{'N', body + "\0\0"s};
  };
  // An AuthenticationSASL whose list ends in a mechanism long enough to
  // make the message `length` bytes.
  const auto sasl_of = [](std::size_t length) {
    const std::string list = "SCRAM-SHA-256\0"s;
    // Here the authentication code takes four bytes more and the first name 14, so a request of
    // 2000 bytes has a second name of 1976. The client still finds SCRAM-SHA-256 in front of it
    // and answers, which is why that case ends waiting.
    return auth(10, list + std::string(length - 4 - 4 - list.size() - 2, 'X') + "\0\0"s);
  };
  // For the parameter status, 17 is the name "application_name" with its NUL and the last 1 is the
  // NUL of the value; leaving out that 1 gives 30001 bytes. The cases that end in Ready report an
  // ISO style, as the client would otherwise send a query and wait.
  const Case cases[] = {
      {.name = "an error at the limit", .server = {error_of(30000)}, .end = refused(CE::Db)},
      {.name = "an error just over", .server = {error_of(30001)}, .end = refused(CE::Parse)},
      {.name = "an error just over after authentication", .server = {ok, error_of(30001)}, .end = refused(CE::Parse)},
      {.name = "a notice at the limit", .server = {notice_of(30000), ok, param("DateStyle", "ISO, MDY"), idle},
       .end = ready()},
      {.name = "a notice just over", .server = {notice_of(30001)}, .end = refused(CE::Parse)},
      {.name = "a SASL request at the limit", .server = {sasl_of(2000)}, .end = more()},
      {.name = "a SASL request just over", .server = {sasl_of(2001)}, .end = refused(CE::Parse)},
      {.name = "a parameter status at the limit",
       .server = {ok, param("DateStyle", "ISO, MDY"), param("application_name", std::string(30000 - 4 - 17 - 1, 'x')), idle},
       .end = ready()},
      {.name = "a parameter status just over",
       .server = {ok, param("application_name", std::string(30000 - 4 - 17, 'x'))}, .end = refused(CE::Parse)},
  };
  for (const Case& c : cases) check(c);
}

TEST(Startup, ChannelBinding) {
  using B = pg::ChannelBinding;
  // The header of a bound exchange. It names the kind of binding and is sent in front of the
  // client's first message, then again inside c= together with the hash.
  const std::string bound_header = "p=tls-server-end-point,,";
  // The header tells the server what the client could do: "p=" binds, "y" says the client could
  // bind but saw no PLUS offered, and "n" says it does not bind, be it turned off or for want of a
  // hash. Under Require, whatever cannot end in a bound exchange is refused, even a plain
  // AuthenticationOk, since no binding was proven. These refusals do not allow the next host to be
  // tried.
  const Case cases[] = {
      {.name = "PLUS over TLS when the server offers it",
       .server = {sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"})},
       .end = more(),
       .sent = {{sasl_initial("SCRAM-SHA-256-PLUS", bound_header + "n=,r=" + rfc_nonce)}},
       .channel = tls_bound},
      {.name = "bound exchange carries the header and the hash",
       .server = {sasl({"SCRAM-SHA-256-PLUS"}), sasl_continue(rfc_server_first)},
       .end = more(),
       .sent = {{sasl_initial("SCRAM-SHA-256-PLUS", bound_header + "n=,r=" + rfc_nonce),
                 // c= is the header followed by de ad be ef, and the proof covers it
                 sasl_response("c=cD10bHMtc2VydmVyLWVuZC1wb2ludCws3q2+7w==,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)"
                               "hNlF$k0,p=rj7BbvKd9k34xzz0V9sHdu2xb7wjNbdvDKa1hRrBpLk=")}},
       .channel = tls_bound},
      {.name = "TLS, server without PLUS: y flag",
       .server = {sasl({"SCRAM-SHA-256"})},
       .end = more(),
       .sent = {{sasl_initial("SCRAM-SHA-256", "y,,n=,r=" + rfc_nonce)}},
       .channel = tls_bound},
      {.name = "binding turned off over TLS",
       .server = {sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"})},
       .end = more(),
       .sent = {{sasl_initial("SCRAM-SHA-256", "n,,n=,r=" + rfc_nonce)}},
       .binding = B::Disable,
       .channel = tls_bound},
      {.name = "certificate without an end-point hash",
       .server = {sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"})},
       .end = more(),
       .sent = {{sasl_initial("SCRAM-SHA-256", "n,,n=,r=" + rfc_nonce)}},
       .channel = tls_unbound},
      {.name = "required without TLS",
       .server = {sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"})},
       .end = refused(CE::Auth),
       .binding = B::Require},
      {.name = "required, certificate without an end-point hash",
       .server = {sasl({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"})},
       .end = refused(CE::Auth),
       .binding = B::Require,
       .channel = tls_unbound},
      {.name = "required, server without PLUS",
       .server = {sasl({"SCRAM-SHA-256"})},
       .end = refused(CE::Auth),
       .binding = B::Require,
       .channel = tls_bound},
      {.name = "required, server lets the client in unauthenticated",
       .server = {ok},
       .end = refused(CE::Auth),
       .binding = B::Require,
       .channel = tls_bound},
      {.name = "required, server asks for a cleartext password",
       .server = {auth(3)},
       .end = refused(CE::Auth),
       .binding = B::Require,
       .channel = tls_bound},
      {.name = "required, server asks for MD5",
       .server = {auth(5, "abcd")},
       .end = refused(CE::Auth),
       .binding = B::Require,
       .channel = tls_bound},
  };
  for (const Case& c : cases) check(c);
}

TEST(Startup, RefusesAServerThatBreaksTheExchange) {
  // The offer and the server-first message are both valid, so each case that starts with them
  // fails on what comes after.
  const Msg offer = sasl({"SCRAM-SHA-256"});
  const Msg first = sasl_continue(rfc_server_first);
  // Messages out of turn are Unexpected, but an AuthenticationOk that comes early is Auth:
  // accepting it would skip the check of the server's signature. A count of 2147483647 is still
  // valid and is cut off only by the deadline, which gives Connect and allows the next host;
  // 2147483648 is refused on reading. A missing password is Configuration, because the server did
  // nothing wrong.
  const Case cases[] = {
      // order of the SCRAM messages
      {.name = "AuthenticationOk before the server-final", .server = {offer, first, ok}, .end = refused(CE::Auth)},
      {.name = "AuthenticationOk before the server-first", .server = {offer, ok}, .end = refused(CE::Auth)},
      {.name = "SASLFinal before SASLContinue", .server = {offer, sasl_final(rfc_server_final)}, .end = refused(CE::Unexpected)},
      {.name = "SASLContinue twice", .server = {offer, first, first}, .end = refused(CE::Unexpected)},
      {.name = "SASLFinal twice",
       .server = {offer, first, sasl_final(rfc_server_final), sasl_final(rfc_server_final)},
       .end = refused(CE::Unexpected)},
      {.name = "SASLContinue without SASL", .server = {first}, .end = refused(CE::Unexpected)},
      {.name = "SASL offered twice", .server = {offer, offer}, .end = refused(CE::Unexpected)},
      {.name = "cleartext request after SASL began", .server = {offer, auth(3)}, .end = refused(CE::Unexpected)},
      {.name = "MD5 request after SASL began", .server = {offer, first, auth(5, "abcd")}, .end = refused(CE::Unexpected)},
      // methods and mechanisms
      {.name = "KerberosV5", .server = {auth(2)}, .end = refused(CE::Auth)},
      {.name = "GSSAPI", .server = {auth(7)}, .end = refused(CE::Auth)},
      {.name = "SSPI", .server = {auth(9)}, .end = refused(CE::Auth)},
      {.name = "an unknown method", .server = {auth(99, "xyz")}, .end = refused(CE::Auth)},
      {.name = "SASL without a mechanism we speak", .server = {sasl({"SCRAM-SHA-1", "OAUTHBEARER"})}, .end = refused(CE::Auth)},
      {.name = "SASL with no mechanism", .server = {sasl({})}, .end = refused(CE::Auth)},
      // SCRAM attributes
      {.name = "server-first with a mandatory extension",
       .server = {offer, sasl_continue("m=ext," + rfc_server_first)},
       .end = refused(CE::Auth)},
      {.name = "server-first with an attribute after i=",
       .server = {offer, sasl_continue(rfc_server_first + ",x=1")},
       .end = refused(CE::Auth)},
      {.name = "server-final with an attribute after v=",
       .server = {offer, first, sasl_final(rfc_server_final + ",x=1")},
       .end = refused(CE::Auth)},
      {.name = "server-final reporting an error", .server = {offer, first, sasl_final("e=invalid-proof")}, .end = refused(CE::Auth)},
      {.name = "server-final with another signature",
       .server = {offer, first, sasl_final("v=4HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg=")},
       .end = refused(CE::Auth)},
      {.name = "server nonce not extending ours",
       .server = {offer, sasl_continue("r=XOprNGfwEbeRWgbNEkqO%hvYD,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")},
       .end = refused(CE::Auth)},
      // iteration counts
      {.name = "zero iterations", .server = {offer, sasl_continue(with_iterations("0"))}, .end = refused(CE::Auth)},
      {.name = "negative iterations", .server = {offer, sasl_continue(with_iterations("-1"))}, .end = refused(CE::Auth)},
      {.name = "iterations with a sign", .server = {offer, sasl_continue(with_iterations("+4096"))}, .end = refused(CE::Auth)},
      {.name = "iterations past 2^31-1", .server = {offer, sasl_continue(with_iterations("2147483648"))}, .end = refused(CE::Auth)},
      {.name = "iterations in hex", .server = {offer, sasl_continue(with_iterations("0x1000"))}, .end = refused(CE::Auth)},
      {.name = "2^31-1 iterations stop at the connect deadline",
       .server = {offer, sasl_continue(with_iterations("2147483647"))},
       .end = refused(CE::Connect, true),
       .past_deadline = true},
      // missing password
      {.name = "cleartext without a password", .server = {auth(3)}, .end = refused(CE::Configuration), .password = std::nullopt},
      {.name = "MD5 without a password", .server = {auth(5, "abcd")}, .end = refused(CE::Configuration), .password = std::nullopt},
      {.name = "SCRAM without a password", .server = {offer}, .end = refused(CE::Configuration), .password = std::nullopt},
  };
  // Most cases leave the sent list unchecked, since only the refusal matters here.
  for (const Case& c : cases) check(c);
}

TEST(Startup, ServerErrorsUnexpectedAndMalformedMessages) {
  // Of the codes here only 57P03, a server that cannot take sessions now, allows the next host,
  // before authentication and after it. An error that cannot be parsed is still Db, but its code
  // is not used: "C57P03" lacks its NUL and does not allow another host. The key data is welcome
  // before the first readiness and Unexpected once the client has sent its settings. The SASL list
  // has the NUL of its name but not the one that closes the list.
  const Case cases[] = {
      // errors
      {.name = "ErrorResponse before authentication", .server = {error("28000")}, .end = refused(CE::Db)},
      {.name = "wrong password", .server = {auth(3), error("28P01")}, .end = refused(CE::Db)},
      {.name = "57P03: next host may be tried", .server = {error("57P03")}, .end = refused(CE::Db, true)},
      {.name = "57P03 after authentication", .server = {ok, param("server_encoding", "UTF8"), error("57P03")},
       .end = refused(CE::Db, true)},
      {.name = "ErrorResponse after authentication", .server = {ok, error("3D000")}, .end = refused(CE::Db)},
      {.name = "ErrorResponse without a code", .server = {{'E', "SFATAL\0Mno\0\0"s}}, .end = refused(CE::Db)},
      {.name = "ErrorResponse that does not parse", .server = {{'E', "C57P03"}}, .end = refused(CE::Db)},
      // unexpected types at each stage
      {.name = "ReadyForQuery before authentication", .server = {idle}, .end = refused(CE::Unexpected)},
      {.name = "ParameterStatus before authentication", .server = {param("server_encoding", "UTF8")},
       .end = refused(CE::Unexpected)},
      {.name = "BackendKeyData before authentication", .server = {key_data}, .end = refused(CE::Unexpected)},
      {.name = "DataRow after authentication", .server = {ok, {'D', "\0\0"s}}, .end = refused(CE::Unexpected)},
      {.name = "CommandComplete after authentication", .server = {ok, {'C', "SET\0"s}}, .end = refused(CE::Unexpected)},
      {.name = "authentication request after AuthenticationOk", .server = {ok, auth(3)}, .end = refused(CE::Unexpected)},
      {.name = "BackendKeyData while setting the encoding",
       .server = {ok, param("server_encoding", "SQL_ASCII"), idle, key_data},
       .end = refused(CE::Unexpected)},
      // malformed bodies
      {.name = "authentication code cut short", .server = {{'R', "\0\0"s}}, .end = refused(CE::Parse)},
      {.name = "AuthenticationOk with trailing bytes", .server = {auth(0, "x")}, .end = refused(CE::Parse)},
      {.name = "cleartext request with trailing bytes", .server = {auth(3, "x")}, .end = refused(CE::Parse)},
      {.name = "MD5 salt of three bytes", .server = {auth(5, "abc")}, .end = refused(CE::Parse)},
      {.name = "SASL list without its end", .server = {auth(10, "SCRAM-SHA-256\0"s)}, .end = refused(CE::Parse)},
      {.name = "ParameterStatus without a value", .server = {ok, {'S', "server_encoding\0"s}}, .end = refused(CE::Parse)},
      {.name = "ReadyForQuery with an unknown status", .server = {ok, {'Z', "X"}}, .end = refused(CE::Parse)},
      {.name = "ReadyForQuery without a status", .server = {ok, {'Z', ""}}, .end = refused(CE::Parse)},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace

namespace {

// A refusal by the server carries its report, for the operator who asks for
// it; a refusal of the client's own carries none.
TEST(Startup, AServersRefusalCarriesItsReport) {
  // The severity comes twice, as S and as V, but the expected report shows it once; the R field
  // does not appear in it at all.
  const Msg refusal = {'E', "SFATAL\0VFATAL\0C28P01\0Mpassword authentication failed for user \"alice\"\0"
                            "Rpg_hba.c\0\0"s};
  const std::string report = "28P01 FATAL: password authentication failed for user \"alice\"";
  // Setting the detail is what makes check() compare the cause; refused() alone leaves it
  // unchecked.
  const auto with_detail = [](pg::ClientError kind, std::string detail, bool try_next = false) {
    End end = refused(kind, try_next);
    end.detail = std::move(detail);
    return end;
  };
  // The report that does not decode breaks off without its closing NULs, and a fixed text takes
  // its place, so the operator still learns that the server refused. In the last case the client
  // itself refuses, because a SASL message follows an MD5 request, and the empty detail demands
  // that no cause is given.
  const Case cases[] = {
      {"while authenticating", {auth(3), refusal}, with_detail(CE::Db, report)},
      {"after authentication", {ok, refusal}, with_detail(CE::Db, report)},
      {"a host that cannot take sessions now", {error("57P03")}, with_detail(CE::Db, "57P03 FATAL: no", true)},
      {"a report that does not decode", {{'E', "SFATAL\0C28P01"s}}, with_detail(CE::Db, std::string(pg::unreadable_report))},
      {"refused by the client", {auth(5, "salt"), sasl_final("x")}, with_detail(CE::Unexpected, "")},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
