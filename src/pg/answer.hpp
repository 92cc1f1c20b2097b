#pragma once
// What the server sends one session after its start-up, taken in without
// I/O: the transport reads into the receiver's room and says how much came;
// the receiver frames the bytes into messages and tells the transport, one
// answer at a time, whether it needs more bytes, has the answer complete, or
// failed (and with which kind). The rows of an answer stay where they were
// received and become the batch's without a copy.

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "net/receive_buffer.hpp"
#include "pg/client_error.hpp"
#include "pg/diagnostics.hpp"
#include "pg/protocol.hpp"
#include "pg/startup.hpp"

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
  net::ReceiveBuffer bytes_;
  std::vector<Message> messages_;
  std::size_t rows_ = 0;
};

// The answer is over and the session ready for the next query; a batch
// taken holds the answer's messages.
struct Complete {};
// The answer failed. A session is still `usable` after the server reported
// an error and then its readiness; after anything else it is not.
struct Failed {
  ClientError kind;
  bool usable = false;
};
// NeedMore (pg/startup.hpp): read more bytes into room(), then advance again.
using Progress = std::variant<NeedMore, Complete, Failed>;

// How many fetches to keep in flight ahead of the batch being mapped, so
// that the server produces later batches while this side maps one and the
// round trip is not paid once per batch: one more each time the next answer
// had not begun to arrive when it was wanted, up to `most`. A slow link or a
// slow server deepens the queue and a fast one keeps it short. Nothing is
// sent ahead before the first full batch.
class FetchDepth {
 public:
  static constexpr std::size_t most = 8;
  // After a full batch: the fetches to have in flight now. `waited`: the
  // batch had not begun to arrive when it was wanted.
  std::size_t after_full_batch(bool waited) {
    if (waited && ahead_ < most) ++ahead_;
    return ahead_;
  }

 private:
  std::size_t ahead_ = 1;
};

class Receiver {
 public:
  // What one read may take at least: a batch arrives in a few reads rather
  // than dozens.
  static constexpr std::size_t read_ahead = 256 * 1024;

  // `diagnostics`, when given, is told the server's report of every error.
  explicit Receiver(Diagnostics* diagnostics = nullptr) : diagnostics_(diagnostics) {}

  // Receiving: the transport reads into room() and reports with received()
  // how much came. The room is at least `read_ahead` bytes whatever length
  // a header announces, so the buffer grows with the bytes that really came.
  std::span<char> room() { return buffer_.room(read_ahead); }
  void received(std::size_t n) { buffer_.received(n); }
  // Bytes received and not yet taken. A switch to TLS requires none.
  bool holds_unread() const { return !buffer_.unread().empty(); }

  // The next whole message, for the start-up: Incomplete when more bytes are
  // needed, Malformed when a header's length cannot be right for its type
  // (judged before its body is waited for, with the bounds of `phase`). The
  // body stays valid until the next call of room().
  protocol::Decoded<protocol::Frame> next_message(protocol::Phase phase);

  // Starts taking the next answer: its rows into `batch`, or dropped when
  // there is none. `params` are what the server last reported; a report in
  // the answer updates them.
  void begin_answer(Batch* batch, ServerParameters& params);
  // Takes the answer's messages from what was received, until the answer is
  // complete, fails, or needs more bytes. In a batch: one RowDescription, one
  // CommandComplete and no more than `batch_rows` DataRows. Everything else
  // is handled as it arrives and dropped from the buffer, so an answer takes
  // no more room than its rows, however much else a server sends.
  Progress advance();
  // The server reported an error in the answer being taken: losing the
  // session now (a FATAL error ends it) is that same error.
  bool error_reported() const { return error_reported_; }

 private:
  Progress fail(ClientError kind);
  Progress ready(std::string_view body);

  net::ReceiveBuffer buffer_;
  Diagnostics* diagnostics_;
  Batch* batch_ = nullptr;
  ServerParameters* params_ = nullptr;
  bool error_reported_ = false;
  std::size_t rows_ = 0, descriptions_ = 0, completions_ = 0;
};

}  // namespace pg
