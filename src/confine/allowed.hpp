#pragma once
// The system calls the confined process may still make; every other call is
// refused with EPERM. cmake/seccomp_filter.cpp has libseccomp turn this one
// list into the filters at build time, so that a pass pays only for handing
// a finished program to the kernel.
//
// A call is allowed in a phase, sometimes only with its arguments checked:
// while connecting (the first step: the session is being set up), once the
// session is ready (the second step: the filter of the first stays in
// force beneath it), and in builds with AddressSanitizer, for the runtime.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstdint>

namespace confine::allowed {

enum class Phase : std::uint8_t {
  Always,      // while connecting and once the session is ready
  Connecting,  // only until the session is ready
  Sanitized,   // in both steps, in builds with AddressSanitizer only
};

// The call's argument `arg`, masked with `mask`, must equal `value`. Checks
// of one entry must all hold; entries for the same call are alternatives.
struct Check {
  unsigned arg = 0;
  std::uint64_t mask = 0;
  std::uint64_t value = 0;
};

struct Call {
  const char* name;
  Phase phase;
  Check checks[2] = {};
  unsigned count = 0;
};

// The kernel reads these arguments as 32-bit ints: higher bits must not let
// a value slip by, nor make a good one fail.
constexpr Check int_is(unsigned arg, std::uint64_t value) { return {arg, 0xFFFFFFFFULL, value}; }
constexpr Check bits_clear(unsigned arg, std::uint64_t bits) { return {arg, bits, 0}; }
constexpr Check bits_set(unsigned arg, std::uint64_t bits) { return {arg, bits, bits}; }
constexpr Call any(const char* name, Phase phase = Phase::Always) { return {name, phase, {}, 0}; }
constexpr Call with(const char* name, Phase phase, Check a) { return {name, phase, {a, {}}, 1}; }
constexpr Call with(const char* name, Phase phase, Check a, Check b) { return {name, phase, {a, b}, 2}; }

// The socket types a pass connects with: TCP and Unix streams. A datagram
// socket (UDP, or a name service's), raw, packet or netlink one is refused.
constexpr std::uint64_t socket_type_mask = 0xF;  // the flags above it are SOCK_NONBLOCK and SOCK_CLOEXEC

// The open flags that write, or make a file: O_WRONLY and O_RDWR, O_CREAT,
// O_TRUNC, O_APPEND, and O_TMPFILE's own bit.
constexpr std::uint64_t opening_to_write = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

inline constexpr Call calls[] = {
    // The descriptors the process holds: the session, standard output and
    // error. A datagram's address is no use without a datagram socket.
    any("read"), any("write"), any("readv"), any("writev"), any("recvfrom"), any("sendto"), any("recvmsg"),
    any("sendmsg"), any("poll"), any("ppoll"), any("close"), any("lseek"), any("shutdown"), any("getsockopt"),
    any("setsockopt"),
    with("fcntl", Phase::Always, int_is(1, F_GETFL)), with("fcntl", Phase::Always, int_is(1, F_SETFL)),
    with("fcntl", Phase::Always, int_is(1, F_GETFD)), with("fcntl", Phase::Always, int_is(1, F_SETFD)),
    // fstat proper looks at a descriptor only. newfstatat with AT_EMPTY_PATH
    // still looks a path up when it is given one, so it is not allowed at all.
    any("fstat"),
    // Memory, never executable memory.
    any("brk"), with("mmap", Phase::Always, bits_clear(2, PROT_EXEC)),
    with("mprotect", Phase::Always, bits_clear(2, PROT_EXEC)), any("munmap"), any("mremap"), any("madvise"),
    any("futex"),
    // The time, random bytes, who and where the process is.
    any("clock_gettime"), any("clock_getres"), any("gettimeofday"), any("time"), any("nanosleep"),
    any("clock_nanosleep"), any("getrandom"), any("getpid"), any("gettid"), any("getuid"), any("geteuid"),
    any("getgid"), any("getegid"), any("sysinfo"),
    // Its own limits and scheduling only: pid 0 is the caller.
    with("prlimit64", Phase::Always, int_is(0, 0)), with("sched_getaffinity", Phase::Always, int_is(0, 0)),
    any("sched_yield"),
    // Its own signal handling, and its end.
    any("rt_sigaction"), any("rt_sigprocmask"), any("rt_sigreturn"), any("sigaltstack"), any("restart_syscall"),
    any("exit"), any("exit_group"),

    // Connecting: a TCP or Unix stream socket, connected where Landlock lets
    // it (the configured ports; the configured Unix socket); the tls_ca file
    // opened and read, as far as Landlock lets it.
    with("socket", Phase::Connecting, int_is(0, AF_INET), {1, socket_type_mask, SOCK_STREAM}),
    with("socket", Phase::Connecting, int_is(0, AF_INET6), {1, socket_type_mask, SOCK_STREAM}),
    with("socket", Phase::Connecting, int_is(0, AF_UNIX), {1, socket_type_mask, SOCK_STREAM}),
    any("connect", Phase::Connecting), any("getsockname", Phase::Connecting), any("getpeername", Phase::Connecting),
    // Opening for reading only, also where there is no Landlock to refuse more.
    with("openat", Phase::Connecting, bits_clear(2, opening_to_write)),
    // The second step itself: it only ever takes rights away.
    with("prctl", Phase::Connecting, int_is(0, PR_SET_NO_NEW_PRIVS)), any("landlock_create_ruleset", Phase::Connecting),
    any("landlock_add_rule", Phase::Connecting), any("landlock_restrict_self", Phase::Connecting),
    any("seccomp", Phase::Connecting),

    // AddressSanitizer's runtime. LeakSanitizer checks for leaks at exit
    // from a task that shares the process's memory but is no thread of it
    // (so a thread or a fork stays refused), lists the threads in
    // /proc/self/task, reads /proc/self/maps and stops the threads with
    // ptrace (Landlock keeps that inside the process's own domain). A
    // report reads the debug information of the program and its libraries,
    // and checks whether memory is readable by writing it to a pipe. The
    // runtime makes some of these calls through their older entry points
    // (open, getdents).
    with("clone", Phase::Sanitized, {0, CLONE_VM | CLONE_UNTRACED | CLONE_THREAD, CLONE_VM | CLONE_UNTRACED}),
    any("ptrace", Phase::Sanitized), any("wait4", Phase::Sanitized), any("prctl", Phase::Sanitized),
    any("getppid", Phase::Sanitized), any("open", Phase::Sanitized), any("openat", Phase::Sanitized),
    any("getdents", Phase::Sanitized), any("getdents64", Phase::Sanitized),
    with("newfstatat", Phase::Sanitized, bits_set(3, AT_EMPTY_PATH)), any("readlink", Phase::Sanitized),
    any("readlinkat", Phase::Sanitized), any("pread64", Phase::Sanitized), any("pipe2", Phase::Sanitized),
};

// clone3 passes its flags in memory, where a filter cannot see them. It is
// reported missing (ENOSYS), so that the C library falls back on clone,
// whose flags the filter does see.
inline constexpr const char* flags_in_memory = "clone3";

}  // namespace confine::allowed
