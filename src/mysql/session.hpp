#pragma once
// One MySQL or MariaDB session over the shared transport: the start-up and
// authentication machine, then text queries whose rows stream one at a
// time. The protocol is the machines' (handshake, answer, channel); this
// moves their bytes and keeps their deadlines.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/result.hpp"
#include "mysql/client_error.hpp"
#include "mysql/url.hpp"
#include "rows/sink.hpp"
#include "tls/client_config.hpp"

namespace mysql {

template <class T>
using ClientResult = std::expected<T, ClientError>;

// The start-up bound when the URL names none: long enough for a loaded
// server across a slow network, short enough that a host which never
// answers (a MySQL URL pointed at a port where the server waits for the
// client to speak first) cannot hold a pass for ever.
inline constexpr std::uint64_t default_connect_timeout_ms = 30'000;

// The largest logical packet, and so row, a session takes when the URL sets
// no max_allowed_packet: the most a server can be configured to send.
inline constexpr std::uint64_t default_max_packet = std::uint64_t{1} << 30;

// How a session secures its transport: nothing, or TLS verified against
// `config` (built-in roots and the `tls_ca` additions). `fault` is a client
// error found in the `tls_ca` file: it is reported once the server has
// greeted the client, as the switch to TLS fails.
struct TlsSettings {
  std::optional<tls::ClientConfig> config;
  std::optional<ClientError> fault;
};

class Session {
 public:
  // Opens the transport (the Unix socket when the URL names one, else TCP
  // to its host and port), runs the start-up within one deadline and sets
  // the session up (UTC, utf8mb4). `several_statements`: the query to come
  // may hold more than one statement. `where` learns where it connected to,
  // for a message that asks for it.
  static ClientResult<Session> connect(const UrlOptions& url, const TlsSettings& tls, bool several_statements,
                                       base::ShownText& where);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();  // COM_QUIT when the session is still sound, then closed

  // Sends one text query and reads its answer up to the column definitions
  // (none for a statement without a result set).
  ClientResult<void> query(std::string_view sql);
  // The column names of the current result, as raw bytes.
  const std::vector<std::string>& columns() const;
  // The next row of the first result: its values are views valid until the
  // next call; nothing at the result's end. Further results are read and
  // dropped before the end is reported.
  ClientResult<std::optional<std::span<const rows::Value>>> next_row();
  // Runs before every wait on the network from now on (net::Transport).
  void set_before_wait(std::function<base::Status()> before_wait);
  // Cuts the connection, so that nothing more is waited for.
  void cut();

  struct State;

 private:
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mysql
