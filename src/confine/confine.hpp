#pragma once
// The process takes rights away from itself, in two steps, so that bytes
// from a server that take it over find little to work with. Before it
// connects it keeps only what connecting needs: its configured TCP ports
// and Unix socket, the tls_ca file, and the calls of confine/allowed.hpp
// that a pass makes while it sets up its session. Once the session is ready
// it keeps only its open descriptors, memory, the time and random bytes,
// its signals and its end: no file, no new connection, no new process.
//
// Each step covers every thread of the process. Otherwise both are best
// effort: a kernel without Landlock, with an older Landlock ABI or without
// seccomp gets what it supports; nothing is printed (standard output and
// standard error belong to the host) and a pass never fails because a
// feature is missing. The one exception is a second thread on a kernel
// that cannot confine it (Landlock before ABI 8): the first step then says
// so, and the pass does not go on.

#include <cstdint>
#include <span>
#include <string>

namespace confine {

// What one step put in force.
struct Applied {
  bool no_new_privs = false;  // no program started later could gain privileges
  bool files = false;         // a Landlock layer over the file system
  bool tcp = false;           // ... over TCP connect and bind (Landlock ABI 4 and later)
  bool scoped = false;        // ... over abstract Unix sockets and signals (ABI 6 and later)
  bool unix_sockets = false;  // ... over connecting to Unix sockets by path (ABI 9 and later)
  bool udp = false;           // ... over UDP bind, connect and send (ABI 10 and later)
  bool seccomp = false;       // the system-call filter
  // False when a thread beside the caller keeps rights the step took from
  // the caller: a pass must not go on then.
  bool every_thread = true;
};

// What a pass may still reach while it connects.
struct Reach {
  std::span<const std::uint16_t> tcp_ports;  // the configured hosts' ports
  std::span<const std::string> unix_sockets;  // the configured sockets' paths
  std::span<const std::string> files;         // files it reads while connecting (tls_ca)
};

// The Landlock ABI version the running kernel offers; 0 without Landlock.
int landlock_abi();

// Confinement is for the adapter's own process: its entry hands both steps
// to the run sequence (frame::Confinement), which takes them as the pass
// goes. Nothing else calls them; a test that runs a pass or a reader hands
// no steps and keeps its rights.

// The first step, once the configuration has been read and the configured
// host names resolved, before the first connection: no_new_privs; a
// Landlock layer that leaves reading only the `files`, connecting only to
// the `unix_sockets` (ABI 9) and the `tcp_ports` (ABI 4), no bind, no UDP
// (ABI 10), no abstract Unix socket and no signal outside the process
// (ABI 6); and the seccomp filter for connecting.
Applied before_connecting(const Reach& reach);

// The second step, once the session is ready and before the first statement
// of the pass: a further Landlock layer with no file-system right and no
// network right at all, and the seccomp filter for a ready session.
Applied session_ready();

}  // namespace confine
