#pragma once
// What the server sends one session after its start-up, taken in without
// I/O: the driver reads into the receiver's room and says how much came;
// the receiver frames the bytes into messages and says, one answer at a
// time, whether it needs more bytes, has the answer complete, or failed (and
// with which kind). The rows of an answer stay where they were received and
// become the batch's without a copy.

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "net/receive_buffer.hpp"
#include "pg/batch.hpp"
#include "pg/client_error.hpp"
#include "pg/diagnostics.hpp"
#include "pg/protocol.hpp"
#include "pg/server_parameters.hpp"
#include "pg/step.hpp"

namespace pg {

// The answer is over and the session ready for the next query; a batch
// taken holds the answer's messages.
struct Complete {};
// The answer failed. A session is still `usable` after the server reported
// an error and then its readiness; after anything else it is not.
// Its cause is the server's report, when the server reported an error in
// the answer.
struct Failed {
  Failure failure;
  bool usable = false;
};
// NeedMore (pg/step.hpp): read more bytes into room(), then advance again.
using Progress = std::variant<NeedMore, Complete, Failed>;

class Receiver {
 public:
  // What one read may take at least: a batch arrives in a few reads rather
  // than dozens.
  static constexpr std::size_t read_ahead = 256 * 1024;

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
  // The server's report of the first error in the answer being taken: the
  // cause of the answer's failure, whatever follows from it.
  const base::ShownText& report() const { return report_; }

 private:
  Progress fail(ClientError kind);
  Progress ready(std::string_view body);

  net::ReceiveBuffer buffer_{net::receive_normal_size, net::receive_idle_limit};
  Batch* batch_ = nullptr;
  ServerParameters* params_ = nullptr;
  bool error_reported_ = false;
  base::ShownText report_;
  std::size_t rows_ = 0, descriptions_ = 0, completions_ = 0;
};

}  // namespace pg
