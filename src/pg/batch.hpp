#pragma once
// One answer's rows as the server framed them, taken from the receive
// buffer without a copy (pg/receiver.hpp fills it).

#include <cstddef>
#include <string_view>
#include <vector>

#include "net/receive_buffer.hpp"

namespace pg {

// The rows one fetch asks for, and so the most one answer may bring.
inline constexpr std::size_t batch_rows = 1000;

// The messages of one simple query of one statement, kept as the server
// framed them. Only RowDescription, DataRow and CommandComplete are listed;
// an answer with more than `batch_rows` DataRows is refused as it arrives.
// The buffer is reused from query to query.
class Batch {
 public:
  struct Message {
    char type;
    std::size_t offset, size;  // of the body within the buffer
  };

  const std::vector<Message>& messages() const { return messages_; }
  // How many of them are DataRows, counted as they arrived.
  std::size_t rows() const { return rows_; }
  std::string_view body(const Message& m) const { return bytes_.kept().substr(m.offset, m.size); }
  // The room the buffer holds, whatever part of it the messages take.
  std::size_t capacity() const { return bytes_.capacity(); }
  void clear() {
    bytes_.clear();
    messages_.clear();
    rows_ = 0;
  }

 private:
  friend class Receiver;
  net::ReceiveBuffer bytes_{net::receive_normal_size, net::receive_idle_limit};
  std::vector<Message> messages_;
  std::size_t rows_ = 0;
};

}  // namespace pg
