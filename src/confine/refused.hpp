#pragma once
// What the second step's system-call filter refuses. cmake/seccomp_filter.cpp
// has libseccomp turn this into the filter at build time, so that a pass
// pays only for handing the finished program to the kernel.

#include <sched.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace confine::refused {

// System calls a pass never makes once its session is ready, and that a
// process taken over would want: to start a program, to reach into another
// process, to change what it sees of the system, or to reach the kernel
// through interfaces with a history of holes. Refused with EPERM.
inline constexpr const char* calls[] = {
    "execve", "execveat",
    "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick",
    "open_tree", "mount_setattr", "open_by_handle_at",
    "unshare", "setns",
    "bpf", "perf_event_open", "userfaultfd", "personality",
    "keyctl", "add_key", "request_key",
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    "socket", "socketpair",
    // Only an administrator's process could make these, and nothing a pass
    // does needs them even then.
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon",
    "swapoff",
};

// LeakSanitizer stops the process's threads with it at exit, from a helper
// task that inherits the filter: builds with AddressSanitizer leave it out.
inline constexpr const char* tracing = "ptrace";

// The namespace flags of clone(), which would give a new process what
// unshare() is refused for. (CLONE_NEWTIME shares its bit with the exit
// signal there.)
inline constexpr std::uint64_t clone_namespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                                     CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};

// clone3 passes its flags in memory, where a filter cannot see them. It is
// reported missing (ENOSYS), so that the C library falls back on clone.
inline constexpr const char* clone_in_memory = "clone3";

// Terminal requests that push input to whoever reads the terminal, the
// user's shell when the adapter runs by hand.
inline constexpr std::uint64_t terminal_injections[] = {TIOCSTI, TIOCLINUX};

}  // namespace confine::refused
