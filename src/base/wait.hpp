#pragma once
// Waiting for a socket, bounded by a deadline.

#include "base/deadline.hpp"

namespace base {

enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` is ready for the poll(2) `events`, or `deadline` passes;
// EINTR waits on. After Failed, errno tells why poll itself failed.
Wait wait_ready(int fd, short events, const Deadline& deadline);

}  // namespace base
