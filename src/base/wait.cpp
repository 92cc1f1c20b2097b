#include "base/wait.hpp"

#include <poll.h>

#include <cerrno>

namespace base {

Wait wait_ready(int fd, short events, const Deadline& deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto timeout = poll_timeout(deadline);
    if (!timeout) return Wait::TimedOut;
    const int n = ::poll(&p, 1, *timeout);
    if (n > 0) return Wait::Ready;
    // Nothing within poll's own time-out, which may end before the deadline:
    // the next turn tells.
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

}  // namespace base
