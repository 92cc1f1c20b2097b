#pragma once
// The process takes rights away from itself, in two steps, so that bytes
// from a server that take it over find little to work with: before it
// connects it gives up writing to the file system and, where the kernel can
// say so, reaching any TCP port but the configured ones; once the session is
// ready it gives up the file system, every new connection and the system
// calls a pass never makes.
//
// Both steps are best effort. A kernel without Landlock, with an older
// Landlock ABI or without seccomp gets what it supports; nothing is printed
// (standard output and standard error belong to the host) and a pass never
// fails because a feature is missing.

#include <cstdint>
#include <span>

namespace confine {

// What one step put in force.
struct Applied {
  bool no_new_privs = false;  // no program started later could gain privileges
  bool files = false;         // a Landlock layer over the file system
  bool tcp = false;           // ... over TCP connect and bind (Landlock ABI 4 and later)
  bool scoped = false;        // ... over abstract Unix sockets and signals (ABI 6 and later)
  bool seccomp = false;       // the system-call filter (the second step only)
};

// The Landlock ABI version the running kernel offers; 0 without Landlock.
int landlock_abi();

// Confinement is for the adapter's own process, which asks for it once at
// its start; until then both steps do nothing, so that a test program that
// links the readers keeps its rights.
void enable();

// The first step, before the first connection, once the configuration has
// been read: no_new_privs; no file-system right but reading files and
// directories (name resolution still reads /etc/hosts, resolv.conf and its
// modules); with ABI 4, TCP connect only to `tcp_ports` and bind nowhere;
// with ABI 6, no abstract Unix socket and no signal outside the process.
Applied before_connecting(std::span<const std::uint16_t> tcp_ports);

// The second step, once the session is ready and before the first statement
// of the pass: a further Landlock layer with no file-system right and no TCP
// connect at all, and a seccomp filter that refuses with EPERM starting a
// program, tracing, mounting, namespaces, kernel keys, BPF, io_uring, new
// sockets and the like.
Applied session_ready();

}  // namespace confine
