#pragma once
// A session's start-up as a state machine without I/O: the startup packet,
// authentication (cleartext, MD5, SCRAM-SHA-256 with or without channel
// binding), the server's parameters and the session's text encoding. The
// transport owns the socket, TLS and the deadline; it feeds every whole
// server message in order and does what the answer says.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "pg/client_error.hpp"
#include "pg/conninfo.hpp"
#include "pg/scram.hpp"

namespace pg {

// What the server reported of the session by ParameterStatus.
struct ServerParameters {
  std::string server_encoding, client_encoding, date_style;
  std::optional<bool> in_hot_standby, default_transaction_read_only;

  // Takes one report; names the client does not use are ignored.
  void note(std::string_view name, std::string_view value);
  // Whether values arrive as the text the reader expects. The encoding: the
  // session asks for UTF8, or for the bytes as stored on a SQL_ASCII
  // database; any other client encoding (set through `options`, or by a
  // query) would garble them. The date style: ISO, which the start-up sets;
  // any other (a query may set one) would make every date one the mapping
  // cannot read, and drop it without a word. A parameter the server never
  // reported is taken to be as asked.
  bool text_readable() const;
  bool operator==(const ServerParameters&) const = default;
};

// What the transport knows of the channel the start-up runs over.
struct Channel {
  bool tls = false;
  // The tls-server-end-point hash of the server's certificate, when TLS is up
  // and the certificate's signature algorithm names one.
  std::optional<std::vector<unsigned char>> server_end_point;
};

struct Send {  // write these bytes, then wait for the next message
  std::string bytes;
};
struct NeedMore {};  // nothing to send: wait for the next message
struct Ready {       // the session is usable
  ServerParameters params;
};
struct Refused {  // the start-up failed
  ClientError kind;
  bool try_next = false;  // another host of the list may be tried
  base::ShownText detail;  // the server's report, when it refused the session itself
};
using Step = std::variant<Send, NeedMore, Ready, Refused>;

class Startup {
 public:
  using Deadline = ScramDeadline;

  // `deadline` bounds the work done here (the SCRAM key derivation); `nonce`
  // replaces the random SCRAM nonce, for tests.
  Startup(const ConnInfo& info, Channel channel, Deadline deadline = std::nullopt, std::string nonce = {});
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
  Channel channel_;
  Deadline deadline_;
  std::string nonce_;

  Stage stage_ = Stage::Unstarted;
  std::optional<ScramClient> scram_;
  bool scram_continued_ = false, scram_verified_ = false, bound_ = false;
  ServerParameters params_;
};

}  // namespace pg
