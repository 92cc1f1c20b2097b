#pragma once
// The one owner of standard output: encodes each record straight into its
// buffer and hands whole lines to the operating system.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/record.hpp"

namespace records {

// Where the encoder stands in one container of an `extra` tree.
struct TreeFrame {
  JsonTree::Id node;
  std::uint32_t next;  // index of the next child (Array) or member (Object)
};

class Writer {
 public:
  enum class Flush {
    EveryRecord,  // every record is handed to the OS as soon as its line feed is written
    WhenFull,     // only when the buffer is full and when flush() is called
  };

  explicit Writer(int fd, Flush policy = Flush::EveryRecord);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one record as one JSON line. After a failed write every later call
  // fails with the same message and writes nothing. A text longer than the
  // buffer is handed to the OS in pieces while it is escaped, so a failed
  // write can leave that record without its line feed.
  base::Status write(const Record& record);

  // Hands everything buffered to the OS. A non-blocking descriptor is waited
  // on (poll) rather than failed; EINTR is retried.
  base::Status flush();

 private:
  int fd_;
  Flush policy_;
  std::string buffer_;
  std::string failed_;  // the message of the first failed write, if any
  std::vector<TreeFrame> frames_;  // the encoder's stack over an `extra` tree, reused
};

}  // namespace records
