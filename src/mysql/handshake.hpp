#pragma once
// A MySQL session's start-up as a state machine without I/O: the greeting,
// the switch to TLS, the handshake response and the authentication exchange
// with its plug-in switches. The transport owns the socket, TLS and the
// deadline; it frames what the machine answers through a Channel and feeds
// every server packet in order, the greeting first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mysql/client_error.hpp"

namespace mysql {

struct HandshakeSettings {
  std::string user, password;  // the password is wiped when the machine goes
  std::optional<std::string> database;
  // TLS required: a server without it is refused with
  // "Client requires secure connection but server does not have this capability".
  bool tls = false;
  bool compress = false;         // a server that offers no compression is refused
  bool allow_cleartext = false;  // enable_cleartext_plugin: mysql_clear_password may be used
  // CLIENT_MULTI_STATEMENTS, asked for only when the SQL text to run holds
  // more than one statement (where the server offers it).
  bool multi_statements = false;
  std::uint32_t max_packet = 16 * 1024 * 1024;  // announced in the handshake response
};

struct Send {  // a packet for the channel to frame and the transport to write, then wait
  std::string payload;
};
struct StartTls {  // send this SSLRequest, run TLS, then call on_tls_ready()
  std::string payload;
};
struct Ready {  // authenticated: the session is usable
  std::uint32_t capabilities;  // those the client asked for and the server offers
  std::uint16_t status;        // of the final OK packet
  bool compressed;             // compression was agreed: start it on the channel now
  std::string server_version;  // as the greeting gave it, raw bytes
};
struct Refused {
  ClientError error;
};
struct NeedMore {};  // nothing to send: wait for the next packet
using Step = std::variant<Send, StartTls, Ready, Refused, NeedMore>;

class Handshake {
 public:
  explicit Handshake(HandshakeSettings settings);
  ~Handshake();  // wipes the password
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Every server packet's payload in order, the greeting first, until Ready
  // or Refused; after those, every packet is refused.
  Step on_packet(std::string_view payload);
  // The transport finished the TLS handshake: the HandshakeResponse41 to send.
  Step on_tls_ready();
  // Whether TLS was negotiated.

  // At most this many authentication switches and extra rounds: a server
  // that asks for more is refused.
  static constexpr int max_rounds = 8;

 private:
  enum class Stage { Greeting, AwaitingTls, Authenticating, Finished };
  // Where a multi-step method is in its exchange.
  enum class Await { Result, FastResult, PublicKey };

  Step response();
  Step authenticate(std::string_view plugin, std::string_view data, bool in_greeting);
  Step more_data(std::string_view data);
  Step public_key(std::string_view pem);
  Step refuse(ClientError error);
  Step send(std::string payload);

  HandshakeSettings settings_;
  Stage stage_ = Stage::Greeting;
  bool over_tls_ = false;
  int rounds_ = 0;
  std::uint32_t capabilities_ = 0;
  std::string server_version_;
  std::string auth_data_;  // the greeting's scramble, as sent
  std::string plugin_;     // the method in use
  std::string scramble_;   // its scramble
  Await await_ = Await::Result;
};

}  // namespace mysql
