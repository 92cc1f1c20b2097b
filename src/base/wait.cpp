/*
 * Turns the outcome of poll(2) into a Wait, retrying interrupted calls.
 */
#include "base/wait.hpp"

#include <poll.h>

#include <cerrno>

namespace base {

Wait wait_ready(int fd, short events, const Deadline& deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // Recomputed each round, so that signals cannot prolong the wait.
    const auto timeout = poll_timeout(deadline);
    if (!timeout) return Wait::TimedOut;
    const int n = ::poll(&p, 1, *timeout);
    // POLLERR and POLLHUP also end here, even unrequested.
    if (n > 0) return Wait::Ready;
    if (n == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

}  // namespace base
