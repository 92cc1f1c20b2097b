#pragma once
// One PostgreSQL session over TCP (optionally TLS) or a Unix socket: start-up,
// authentication and the simple-query protocol. Errors are the client's
// failures (pg/client_error.hpp): a kind, and the cause behind it (the
// server's report, the operating system's reason, where the session went)
// for the caller to show when it is asked for.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pg/batch.hpp"
#include "pg/client_error.hpp"
#include "pg/conninfo.hpp"
#include "tls/client_config.hpp"

namespace pg {

class Connection {
 public:
  // Tries the hosts of `info` in order until one accepts the session. When
  // none does, the failure is the last host's, with its cause.
  static ClientResult<Connection> connect(const ConnInfo& info, const tls::ClientConfig& tls_config);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // ends the session: Terminate, TLS close, socket closed

  // Runs one or more statements; any rows are discarded. The answers to
  // queries still in flight are read and dropped first, so the answer taken
  // is this text's own; a failure among them fails the call before `sql` is
  // sent.
  ClientStatus execute(std::string_view sql);

  // One statement in two halves, so that the server can work on it while
  // the caller is busy: send_query() sends it without waiting, and receive()
  // takes the answer to the oldest statement sent and not yet received, all
  // its messages into `batch`; an ErrorResponse anywhere fails the whole answer.
  ClientStatus send_query(std::string_view sql);
  ClientStatus receive(Batch& batch);

  // Queries sent whose answers receive() has not taken yet.
  std::size_t in_flight() const;
  // Whether bytes of the next answer are already here, so that receive()
  // starts without waiting on the network.
  bool answer_arrived() const;
  // Runs before every wait on the network from now on (net::Transport).
  void set_before_wait(std::function<base::Status()> before_wait);

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pg
