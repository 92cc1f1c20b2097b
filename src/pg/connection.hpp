#pragma once
// One PostgreSQL session over TCP (optionally TLS) or a Unix socket: start-up,
// authentication and the simple-query protocol. Errors are the texts of the
// client's error kinds (pg/client_error.hpp); they never carry the server's message, the
// operating system's reason or a password.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pg/client_error.hpp"
#include "pg/conninfo.hpp"
#include "tls/tls.hpp"

namespace pg {

// The messages of one simple query, kept as the server framed them. Only
// RowDescription, DataRow and CommandComplete are listed; the buffer is
// reused from query to query.
class Batch {
 public:
  struct Message {
    char type;
    std::size_t offset, size;  // of the body within the buffer
  };

  const std::vector<Message>& messages() const { return messages_; }
  std::string_view body(const Message& m) const { return {bytes_.data() + m.offset, m.size}; }
  void clear() {
    bytes_.clear();
    messages_.clear();
  }

 private:
  friend class Connection;
  std::string bytes_;
  std::vector<Message> messages_;
};

class Connection {
 public:
  // Tries the hosts of `info` in order until one accepts the session.
  static base::Result<Connection> connect(const ConnInfo& info, const tls::ClientConfig& tls_config);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // ends the session: Terminate, TLS close, socket closed

  // Runs one or more statements; any rows are discarded.
  base::Status execute(std::string_view sql);

  // Runs one statement and receives all its messages into `batch` before
  // returning; an ErrorResponse anywhere fails the whole query.
  base::Status query(std::string_view sql, Batch& batch);

  // query() in two halves, so that the server can work on a statement while
  // the caller is busy: send_query() sends it without waiting, and receive()
  // takes the answer to the oldest statement sent and not yet received.
  base::Status send_query(std::string_view sql);
  base::Status receive(Batch& batch);

  // False when the server does not convert text to the client encoding
  // (a SQL_ASCII database), so values may hold bytes that are not UTF-8.
  bool text_is_utf8() const;

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pg
