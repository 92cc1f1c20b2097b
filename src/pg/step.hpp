#pragma once
// What the start-up machine answers each server message with: what to do next.

#include <string>
#include <variant>

#include "base/secret.hpp"
#include "pg/client_error.hpp"
#include "pg/server_parameters.hpp"

namespace pg {

struct Send {  // write these bytes, then wait for the next message
  std::string bytes;
};
struct NeedMore {};  // nothing to send: wait for the next message
struct Ready {       // the session is usable
  ServerParameters params;
};
struct Refused {  // the start-up failed; the cause is the server's report, when it refused the session itself
  Failure failure;
  bool try_next = false;  // another host of the list may be tried
};
using Step = std::variant<Send, NeedMore, Ready, Refused>;

}  // namespace pg
