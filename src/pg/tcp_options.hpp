#pragma once
// Where a PostgreSQL connection goes and the options of its TCP socket, from
// its connection text.

#include "net/transport.hpp"
#include "pg/conninfo.hpp"

namespace pg {

// A host of the list: a socket directory (a path) holds the server's socket
// named for the port; a hostaddr is connected to instead of resolving the
// host's name.
net::Endpoint endpoint(const HostSpec& host);

// Each keep-alive or time-out setting the text leaves out takes net's
// default; one it gives replaces that setting alone. `keepalives=0` turns
// keep-alive off; a value of 0 or less asks for the system's own value of
// that setting (for tcp_user_timeout: none).
net::TcpOptions tcp_options(const ConnInfo& info);

}  // namespace pg
