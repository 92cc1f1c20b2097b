#pragma once
// Where a MySQL connection goes and the options of its TCP socket, from its
// URL.

#include "mysql/url.hpp"
#include "net/transport.hpp"

namespace mysql {

// The URL's socket when it names one, else its host (a name, resolved) and port.
net::Endpoint endpoint(const UrlOptions& url);

// Each keep-alive or time-out parameter the URL leaves out takes net's
// default; one it gives replaces that setting alone. tcp_keepalive_time_ms=0
// turns keep-alive off, tcp_user_timeout_ms=0 the user time-out. Idle
// milliseconds round up to whole seconds. A value past what a socket option
// can hold becomes the most it can hold, never a wrapped small one: for the
// keep-alive values the kernel then refuses it, as any out of its range, and
// the connection fails rather than run with some other value; a user
// time-out of INT_MAX ms (24 days) it takes.
net::TcpOptions tcp_options(const UrlOptions& url);

}  // namespace mysql
