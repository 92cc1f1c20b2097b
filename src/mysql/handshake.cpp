/*
 * Runs the client's side of a MySQL login, one server packet in and one Step out, with stage_
 * saying which packet is due. The greeting fixes the capabilities and the first scramble; with TLS
 * the SSLRequest goes out at once and the response waits for on_tls_ready(). From then on the
 * packet's first byte decides: OK ends in Ready, an error in Refused, a switch request restarts
 * authenticate() with a new method and scramble, and extra data goes to more_data(), which reads
 * await_ to know what the method expects. Refusals pass through refuse(), which closes the
 * machine.
 */
#include "mysql/handshake.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "mysql/auth.hpp"
#include "mysql/wire.hpp"

namespace mysql {
namespace {

constexpr std::string_view native = "mysql_native_password";
constexpr std::string_view caching_sha2 = "caching_sha2_password";
constexpr std::string_view sha256 = "sha256_password";
constexpr std::string_view ed25519 = "client_ed25519";
constexpr std::string_view cleartext = "mysql_clear_password";

constexpr std::uint8_t utf8mb4_general_ci = 45;
// Without all three bits the response built here would be unreadable to the server: its layout,
// the 20-byte scramble and the plug-in name at its end depend on them.
constexpr std::uint32_t required = capability::protocol_41 | capability::secure_connection | capability::plugin_auth;

// The caching_sha2_password results after its scramble.
constexpr std::string_view fast_auth_success = "\x03";
// Compared with the whole of the data after the more_data byte, so a result with anything behind
// it matches neither constant.
constexpr std::string_view perform_full_authentication = "\x04";
// What the client sends to ask for the server's RSA public key.
constexpr std::string_view caching_sha2_key_request = "\x02";
constexpr std::string_view sha256_key_request = "\x01";

// A scramble of `size` bytes: the data as it came, or without the NUL that
// servers put after it.
std::optional<std::string_view> scramble_of(std::string_view data, std::size_t size) {
  if (data.size() == size) return data;
  // For size 20, 21 bytes ending in NUL give the first 20; 21 bytes ending otherwise, or 19, give
  // nothing.
  if (data.size() == size + 1 && data.back() == '\0') return data.substr(0, size);
  return std::nullopt;
}

std::size_t scramble_size(std::string_view plugin) { return plugin == ed25519 ? 32 : 20; }

std::string with_nul(std::string_view s) {
  std::string out(s);
  out.push_back('\0');
  return out;
}

// OPENSSL_cleanse and not memset: the compiler may drop a plain write to memory that is not read
// again.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

ClientError too_many_rounds() {
  return driver_error("the server asked for more than " + std::to_string(Handshake::max_rounds) +
                      " authentication rounds");
}

// The first 32 bytes of the handshake response, which are the SSLRequest.
void put_prefix(std::string& out, std::uint32_t capabilities, std::uint32_t max_packet) {
  put_u32(out, capabilities);
  put_u32(out, max_packet);
  put_u8(out, utf8mb4_general_ci);
  // Reserved zeros that bring the prefix to 4 + 4 + 1 + 23 = 32 bytes.
  out.append(23, '\0');
}

}  // namespace

Handshake::Handshake(HandshakeSettings settings) : settings_(std::move(settings)) {}

Handshake::~Handshake() { wipe(settings_.password); }

// The password a server may echo in its refusal is masked where the error
// is shown (mysql::text), as for every other error of the session.
Step Handshake::refuse(ClientError error) {
  // Set before the error is handed out, so later packets, and a late on_tls_ready(), are refused
  // as well.
  stage_ = Stage::Finished;
  return Refused{std::move(error)};
}

Step Handshake::send(std::string payload) { return Send{std::move(payload)}; }

Step Handshake::on_packet(std::string_view payload) {
  switch (stage_) {
    case Stage::Greeting: {
      // A server that cannot take the connection (too many of them) says so
      // in place of the greeting.
      if (first_byte(payload) == header::err) return refuse(error_packet(payload));
      const auto greeting = decode_greeting(payload);
      if (!greeting) return refuse(codec_error("malformed greeting"));
      if (greeting->protocol_version != 10) {
        return refuse(codec_error("a greeting of protocol version " + std::to_string(greeting->protocol_version) +
                                  "; this client speaks version 10"));
      }
      const std::uint32_t offered = greeting->capabilities;
      if ((offered & required) != required) {
        return refuse(driver_error("the server does not speak protocol 4.1 with authentication plug-ins"));
      }
      // A missing capability that the settings demand ends the session here; going on without TLS
      // would send the login unprotected.
      if (settings_.tls && (offered & capability::ssl) == 0) {
        return refuse(driver_error("Client requires secure connection but server does not have this capability"));
      }
      if (settings_.compress && (offered & capability::compress) == 0) {
        return refuse(driver_error("Client asked for compression but server does not have this capability"));
      }
      if (settings_.database && (offered & capability::connect_with_db) == 0) {
        return refuse(driver_error("the server cannot select a database while connecting"));
      }
      // Optional bits are kept only where the server offers them. The result is computed once,
      // since the SSLRequest and the response after it must announce the same flags.
      capabilities_ = required | (offered & (capability::plugin_auth_lenenc_client_data | capability::deprecate_eof |
                                             capability::multi_results));
      // Unlike TLS or compression, a missing offer is no refusal: the bit stays off, and the
      // caller can see that in Ready::capabilities.
      if (settings_.multi_statements) capabilities_ |= offered & capability::multi_statements;
      if (settings_.database) capabilities_ |= capability::connect_with_db;
      if (settings_.tls) capabilities_ |= capability::ssl;
      if (settings_.compress) capabilities_ |= capability::compress;
      server_version_ = greeting->server_version;
      auth_data_ = greeting->auth_data;
      plugin_ = greeting->auth_plugin;
      if (settings_.tls) {
        stage_ = Stage::AwaitingTls;
        StartTls start;
        put_prefix(start.payload, capabilities_, settings_.max_packet);
        return start;
      }
      stage_ = Stage::Authenticating;
      return response();
    }

    // Nothing is due from the server between the SSLRequest and the TLS handshake, and a packet
    // taken here would let unprotected bytes steer the login.
    case Stage::AwaitingTls:
      return refuse(codec_error("a packet arrived before TLS was set up"));

    case Stage::Authenticating:
      switch (first_byte(payload)) {
        case header::ok: {
          const auto ok = decode_ok(payload);
          if (!ok) return refuse(codec_error("malformed OK packet"));
          stage_ = Stage::Finished;
          return Ready{capabilities_, ok->status, settings_.compress, std::move(server_version_)};
        }
        case header::err:
          return refuse(error_packet(payload));
        case header::eof: {
          // Switches and extra data share one counter: the eighth round is still answered, the
          // ninth refused.
          if (++rounds_ > max_rounds) return refuse(too_many_rounds());
          const auto request = decode_auth_switch(payload);
          if (!request) return refuse(codec_error("malformed authentication switch request"));
          if (request->plugin.empty()) {
            return refuse(driver_error("the server asks for the pre-4.1 password scheme, which this client refuses"));
          }
          return authenticate(request->plugin, request->data, false);
        }
        case header::more_data:
          if (++rounds_ > max_rounds) return refuse(too_many_rounds());
          return more_data(payload.substr(1));
        default:
          return refuse(codec_error("unexpected packet during authentication"));
      }

    case Stage::Finished:
      break;
  }
  return refuse(codec_error("a packet after the start-up ended"));
}

Step Handshake::on_tls_ready() {
  if (stage_ != Stage::AwaitingTls) return refuse(driver_error("TLS was set up where the handshake asked for none"));
  // Must be set before response(), because authenticate() reads it to choose between the password
  // itself and a request for the RSA key.
  over_tls_ = true;
  stage_ = Stage::Authenticating;
  return response();
}

Step Handshake::response() {
  // The name is sent NUL-terminated: with "a\0b" the server would read the user "a" and take "b"
  // as the length of the authentication data.
  if (settings_.user.find('\0') != std::string::npos) return refuse(driver_error("the user name holds a NUL byte"));
  if (settings_.database && settings_.database->find('\0') != std::string::npos) {
    return refuse(driver_error("the database name holds a NUL byte"));
  }
  // The method the greeting names, where it can answer the greeting's
  // scramble; the server switches to the user's own method if need be.
  std::string plugin = plugin_;
  const bool usable = plugin == native || plugin == caching_sha2 || plugin == sha256 ||
                      (plugin == ed25519 && scramble_of(auth_data_, 32)) ||
                      (plugin == cleartext && settings_.allow_cleartext);
  // The fallback covers unknown plug-ins, clear text that is not allowed and client_ed25519 with a
  // scramble that is not 32 bytes.
  if (!usable) plugin = native;
  // Here the Send is not yet a packet: its payload becomes the authentication field of the
  // response. Anything else is a refusal and is passed on.
  Step answer = authenticate(plugin, auth_data_, true);
  auto* data = std::get_if<Send>(&answer);
  if (data == nullptr) return answer;

  std::string out;
  put_prefix(out, capabilities_, settings_.max_packet);
  out.append(settings_.user);
  out.push_back('\0');
  if ((capabilities_ & capability::plugin_auth_lenenc_client_data) != 0) {
    put_lenenc_string(out, data->payload);
  } else if (data->payload.size() <= 0xFF) {
    // One length byte holds at most 255. Hashes and signatures fit (20, 32 or 64 bytes), but a
    // password sent with its NUL does not from 255 characters on, as 255 + 1 = 256.
    put_u8(out, static_cast<std::uint8_t>(data->payload.size()));
    out.append(data->payload);
  } else {
    wipe(data->payload);
    return refuse(driver_error("the password is too long for this server's handshake"));
  }
  // The answer may be the password itself; its bytes are in `out` by now, so this copy is cleared
  // before its memory is released.
  wipe(data->payload);
  if (settings_.database) {
    out.append(*settings_.database);
    out.push_back('\0');
  }
  // The local name, after any fallback: it must name the method that computed the answer above.
  out.append(plugin);
  out.push_back('\0');
  return send(std::move(out));
}

// Serves both the greeting's method and a later switch; `in_greeting` changes only the wording of
// an error. On success plugin_, scramble_ and await_ describe the new exchange, replacing whatever
// an earlier method left.
Step Handshake::authenticate(std::string_view plugin, std::string_view data, bool in_greeting) {
  const bool known = plugin == native || plugin == caching_sha2 || plugin == sha256 || plugin == ed25519;
  // Handled before the scramble is looked at, because this method uses none and `data` may hold
  // anything.
  if (plugin == cleartext) {
    if (!settings_.allow_cleartext) {
      return refuse(driver_error(
          "the server asks for the password in clear text (mysql_clear_password), which needs enable_cleartext_plugin"));
    }
    plugin_ = plugin;
    await_ = Await::Result;
    return send(with_nul(settings_.password));
  }
  // The plug-in's name is the server's.
  using base::ShownText;
  if (!known) {
    return refuse({ErrorKind::Rule, ShownText::fixed("authentication plug-in '") + ShownText(plugin) +
                                          ShownText::fixed("' is not supported")});
  }
  const auto scramble = scramble_of(data, scramble_size(plugin));
  if (!scramble) {
    return refuse({ErrorKind::Protocol, ShownText::fixed("a scramble of " + std::to_string(data.size()) + " bytes for ") +
                                         ShownText(plugin) + ShownText::fixed(in_greeting ? " in the greeting" : "")});
  }
  plugin_ = plugin;
  // Copied, since `data` may view a packet that is gone when public_key() needs the scramble a
  // round or more later.
  scramble_ = *scramble;
  await_ = Await::Result;
  const std::string& password = settings_.password;
  if (plugin == native || plugin == caching_sha2) {
    auto answer = plugin == native ? auth::native_password(password, scramble_)
                                   : auth::caching_sha2_password(password, scramble_);
    if (!answer) return refuse(driver_error(answer.error()));
    // Only this method may be followed by a fast-path result; with the native one, extra data from
    // the server is refused.
    if (plugin == caching_sha2) await_ = Await::FastResult;
    return send(std::move(*answer));
  }
  if (plugin == sha256) {
    // An empty password is a lone NUL with or without TLS, so no key is requested.
    if (password.empty()) return send(std::string(1, '\0'));
    if (over_tls_) return send(with_nul(password));
    await_ = Await::PublicKey;
    return send(std::string(sha256_key_request));
  }
  // Only client_ed25519 is left here, as unknown names were refused above.
  auto signature = auth::ed25519_signature(password, scramble_);
  if (!signature) return refuse(driver_error(signature.error()));
  return send(std::move(*signature));
}

Step Handshake::more_data(std::string_view data) {
  if (plugin_ == caching_sha2 && await_ == Await::FastResult) {
    if (data == fast_auth_success) {
      // The verdict is not the end: the server's OK packet follows, and that one yields Ready.
      // Leaving FastResult makes a second verdict a fault.
      await_ = Await::Result;
      return NeedMore{};
    }
    if (data == perform_full_authentication) {
      // The password itself goes only where TLS protects it; elsewhere it
      // goes encrypted with the server's key.
      if (over_tls_) {
        await_ = Await::Result;
        return send(with_nul(settings_.password));
      }
      await_ = Await::PublicKey;
      return send(std::string(caching_sha2_key_request));
    }
    return refuse(codec_error("an unknown caching_sha2_password authentication result"));
  }
  if (await_ == Await::PublicKey) return public_key(data);
  return refuse(codec_error("unexpected authentication data from the server"));
}

// Shared by sha256_password and caching_sha2_password, which differ only in how they ask for the
// key.
Step Handshake::public_key(std::string_view pem) {
  auto encrypted = auth::rsa_encrypted_password(settings_.password, scramble_, pem);
  if (!encrypted) {
    switch (encrypted.error()) {
      case auth::RsaFault::UnreadableKey:
        return refuse(codec_error("the server's RSA public key cannot be read"));
      case auth::RsaFault::TooLong:
        return refuse(driver_error("the password is too long for the server's RSA key"));
      case auth::RsaFault::Failed:
        break;
    }
    return refuse(driver_error("the password could not be encrypted with the server's RSA key"));
  }
  // The key is taken once: further extra data is refused, and an OK, an error or a switch is what
  // can follow.
  await_ = Await::Result;
  return send(std::move(*encrypted));
}

}  // namespace mysql
