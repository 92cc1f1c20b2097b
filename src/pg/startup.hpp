#pragma once
// A session's start-up as a state machine without I/O: the startup packet,
// authentication (cleartext, MD5, SCRAM-SHA-256 with or without channel
// binding), the server's parameters and the session's text encoding. The
// driver owns the socket, TLS and the deadline; it feeds every whole
// server message in order and does what the answer says.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pg/client_error.hpp"
#include "pg/conninfo.hpp"
#include "pg/scram.hpp"
#include "pg/server_parameters.hpp"
#include "pg/step.hpp"
#include "pg/tls_facts.hpp"

namespace pg {

class Startup {
 public:
  using Deadline = ScramDeadline;

  // `deadline` bounds the work done here (the SCRAM key derivation); `nonce`
  // replaces the random SCRAM nonce, for tests.
  Startup(const ConnInfo& info, TlsFacts tls, Deadline deadline = std::nullopt, std::string nonce = {});
  ~Startup();  // clears the password
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // The startup packet.
  Step begin();
  // Every server message after it, in order, until Ready or Refused.
  Step on_message(char type, std::string_view body);

 private:
  enum class Stage { Unstarted, Authenticating, AwaitingReady, SettingSession, Finished };

  Step authentication(std::string_view body);
  Step password_answer(bool md5, std::string_view salt);
  Step sasl_begin(const std::vector<std::string_view>& mechanisms);
  Step ready();
  Step refuse(ClientError kind, bool try_next = false);
  Step server_error(std::string_view body);

  // What the start-up may say and prove.
  std::string user_, database_;
  std::optional<std::string> options_, application_name_, password_;
  ChannelBinding channel_binding_;
  TlsFacts tls_;
  Deadline deadline_;
  std::string nonce_;

  Stage stage_ = Stage::Unstarted;
  std::optional<ScramClient> scram_;
  bool scram_continued_ = false, scram_verified_ = false, bound_ = false;
  ServerParameters params_;
};

}  // namespace pg
