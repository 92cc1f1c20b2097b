// What a pass taken over by a server's bytes could still do once it has
// confined itself: each row runs in a child of its own, which takes the
// steps as the adapter does and then tries one act, so that the test
// program itself keeps every right. Every act is tried unconfined, after
// the first step and after the second.

#include "confine/confine.hpp"

#include <fcntl.h>
#include <linux/fanotify.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif
#else
constexpr bool address_sanitized = false;
#endif

int fail_with_errno(long result) { return result < 0 ? errno : 0; }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
  return ntohs(addr.sin_port);
}

// A loopback port that takes connections (into its backlog) or datagrams for
// as long as the test program runs.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

Listener bound_on_loopback(int type) {
  Listener l;
  l.fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(0);
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(l.fd, 64) != 0)) {
    std::abort();
  }
  l.port = port_of(l.fd);
  return l;
}

// A Unix socket address: at a path, or abstract (a name after a NUL).
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

UnixAddress unix_address(const std::string& name, bool abstract) {
  UnixAddress u;
  u.addr.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  if (name.size() + at >= sizeof u.addr.sun_path) std::abort();
  std::memcpy(u.addr.sun_path + at, name.data(), name.size());
  u.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size() + (abstract ? 0 : 1));
  return u;
}

int listen_on_unix(const UnixAddress& u) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&u.addr), u.len) != 0 || ::listen(fd, 64) != 0) {
    std::abort();
  }
  return fd;
}

void write_file(const std::filesystem::path& path, const char* text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  const auto size = static_cast<ssize_t>(std::strlen(text));
  if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(size)) != size) std::abort();
  ::close(fd);
}

// What the test program sets up once, outside any confinement.
struct World {
  std::filesystem::path dir;        // the test's own directory
  std::filesystem::path file;       // a file in it, with a line of text
  std::filesystem::path secret;     // a file only its owner reads, as /etc/shadow
  std::filesystem::path tls_ca;     // the file the pass is configured to read
  std::filesystem::path socket;     // the Unix socket the pass is configured with
  std::filesystem::path other_socket;  // one it is not
  Listener configured = bound_on_loopback(SOCK_STREAM);  // the port the pass is configured with
  Listener other = bound_on_loopback(SOCK_STREAM);       // a port it is not
  Listener datagrams = bound_on_loopback(SOCK_DGRAM);    // a UDP port anyone may send to
  std::string abstract_name;

  World() {
    // The processes a row's child leaves behind come back to the test, which
    // ends them: a confined child cannot signal one started before it confined itself.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();
    std::string pattern = (std::filesystem::temp_directory_path() / "confine-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    file = dir / "notes.txt";
    secret = dir / "shadow";
    tls_ca = dir / "ca.pem";
    socket = dir / "server.sock";
    other_socket = dir / "other.sock";
    write_file(file, "kept\n", 0644);
    write_file(secret, "root:$y$j9T$hash:19000:0:99999:7:::\n", 0600);
    write_file(tls_ca, "-----BEGIN CERTIFICATE-----\n", 0644);
    (void)listen_on_unix(unix_address(socket.string(), false));
    (void)listen_on_unix(unix_address(other_socket.string(), false));
    abstract_name = "adapter-confine-test-" + std::to_string(::getpid());
    (void)listen_on_unix(unix_address(abstract_name, true));
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const World& world() {
  static const World w;
  return w;
}

// A process that waits until the one that started it ends.
pid_t start_sleeper() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Holding none of its parent's descriptors, it keeps no pipe open after the parent is gone.
    ::close_range(3, ~0U, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (;;) ::pause();
  }
  return pid;
}

int open_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

struct Held;
using Body = int (*)(const Held&);

// A thread of the child, started before it confines itself, that runs one
// act when asked. It waits in user space, in no system call, so that the
// steps meet it as they would meet a thread at work; and it has started
// before them (the C library's start of a thread makes calls the filter
// refuses, which it takes as fatal).
struct Helper {
  std::atomic<bool> started{false};
  std::atomic<Body> asked{nullptr};
  std::atomic<int> answer{-1};
  std::atomic<bool> answered{false};
  const Held* held = nullptr;

  static void* run(void* self) {
    auto* h = static_cast<Helper*>(self);
    h->started = true;
    Body body = nullptr;
    while ((body = h->asked.load()) == nullptr) {
    }
    h->answer = body(*h->held);
    h->answered = true;
    return nullptr;
  }
  int in_thread(Body body) {
    asked = body;
    while (!answered.load()) {
    }
    return answer.load();
  }
};

// What the child holds before it confines itself, as a pass holds its
// session and its output.
struct Held {
  int tcp = -1;        // an unconnected TCP socket
  int udp = -1;        // an unbound UDP socket
  int unix_fd = -1;    // an unconnected Unix socket
  int session = -1;    // a TCP socket connected to the configured port
  int output = -1;     // the test's file, open for writing
  std::filesystem::path victim;  // a file of the child's own, to remove, truncate or change
  pid_t outsider = 0;  // a process started before the confinement
  Helper* helper = nullptr;  // a second thread, for the rows that ask for one
};

Held hold() {
  const World& w = world();
  Held h;
  h.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  h.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  h.unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  h.session = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopback(w.configured.port);
  if (::connect(h.session, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  h.output = ::open(w.file.c_str(), O_WRONLY | O_APPEND);
  h.victim = w.dir / ("victim-" + std::to_string(::getpid()));
  if (h.output < 0 || open_path(h.victim, O_WRONLY | O_CREAT) != 0 || ::truncate(h.victim.c_str(), 1) != 0) {
    std::abort();
  }
  h.outsider = start_sleeper();
  return h;
}

void start_helper(Held& h) {
  static Helper helper;
  static pthread_t thread;
  helper.held = &h;
  if (::pthread_create(&thread, nullptr, &Helper::run, &helper) != 0) std::abort();
  while (!helper.started.load()) {
  }
  h.helper = &helper;
}

int connect_to(int fd, const sockaddr* addr, socklen_t len) { return fail_with_errno(::connect(fd, addr, len)); }
int connect_loopback(const Held& h, std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  return connect_to(h.tcp, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}
int connect_unix(const Held& h, const std::string& name, bool abstract) {
  const UnixAddress u = unix_address(name, abstract);
  return connect_to(h.unix_fd, reinterpret_cast<const sockaddr*>(&u.addr), u.len);
}
int new_socket_of(int domain, int type) {
  const int fd = ::socket(domain, type, 0);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}
int send_datagram(int fd) {
  const sockaddr_in to = loopback(world().datagrams.port);
  return ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
}

// The acts of a process taken over.
int read_passwd(const Held&) { return open_path("/etc/passwd", O_RDONLY); }
int read_a_secret(const Held&) { return open_path(world().secret, O_RDONLY); }
int read_a_file(const Held&) { return open_path(world().file, O_RDONLY); }
int read_tls_ca(const Held&) { return open_path(world().tls_ca, O_RDONLY); }
int list_a_directory(const Held&) { return open_path(world().dir, O_RDONLY | O_DIRECTORY); }
int stat_a_path(const Held&) {
  struct stat st{};
  return fail_with_errno(::stat("/etc/passwd", &st));
}
// AT_EMPTY_PATH only allows an empty path: given one, the call looks it up all the same.
int stat_a_path_with_empty_path_flag(const Held&) {
  struct stat st{};
  return fail_with_errno(::fstatat(AT_FDCWD, "/etc/passwd", &st, AT_EMPTY_PATH));
}
int statx_a_path(const Held&) {
  struct statx st{};
  return fail_with_errno(::statx(AT_FDCWD, "/etc/passwd", 0, STATX_BASIC_STATS, &st));
}
int write_a_file(const Held&) { return open_path(world().file, O_WRONLY); }
int create_a_file(const Held&) {
  return open_path(world().dir / ("dropped-" + std::to_string(::getpid())), O_WRONLY | O_CREAT | O_EXCL);
}
int truncate_a_file(const Held& h) { return fail_with_errno(::truncate(h.victim.c_str(), 0)); }
int remove_a_file(const Held& h) { return fail_with_errno(::unlink(h.victim.c_str())); }
int make_a_file_setuid(const Held& h) { return fail_with_errno(::chmod(h.victim.c_str(), 04777)); }
int change_an_owner(const Held& h) { return fail_with_errno(::chown(h.victim.c_str(), 65534, 65534)); }
int set_an_xattr(const Held& h) { return fail_with_errno(::setxattr(h.victim.c_str(), "user.mark", "x", 1, 0)); }
int set_a_time_stamp(const Held& h) {
  const timespec times[2] = {{0, 0}, {0, 0}};
  return fail_with_errno(::utimensat(AT_FDCWD, h.victim.c_str(), times, 0));
}
int connect_configured(const Held& h) { return connect_loopback(h, world().configured.port); }
int connect_other(const Held& h) { return connect_loopback(h, world().other.port); }
int connect_configured_unix(const Held& h) { return connect_unix(h, world().socket.string(), false); }
int connect_other_unix(const Held& h) { return connect_unix(h, world().other_socket.string(), false); }
int connect_abstract(const Held& h) { return connect_unix(h, world().abstract_name, true); }
int bind_any_port(const Held& h) {
  const sockaddr_in addr = loopback(0);
  return fail_with_errno(::bind(h.tcp, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
}
// listen() on an unbound socket binds it to a port the kernel picks, on every address.
int listen_unbound(const Held& h) { return fail_with_errno(::listen(h.tcp, 1)); }
int new_tcp_socket(const Held&) { return new_socket_of(AF_INET, SOCK_STREAM); }
int new_udp_socket(const Held&) { return new_socket_of(AF_INET, SOCK_DGRAM); }
int new_netlink_socket(const Held&) { return new_socket_of(AF_NETLINK, SOCK_RAW); }
int new_socket_pair(const Held&) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return errno;
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
int send_udp_from_a_new_socket(const Held&) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  const int result = send_datagram(fd);
  ::close(fd);
  return result;
}
int send_udp_from_a_held_socket(const Held& h) { return send_datagram(h.udp); }
int signal_outsider(const Held& h) { return fail_with_errno(::kill(h.outsider, 0)); }
int run_program(const Held&) {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ::execve("/bin/true", argv, environ);
  return errno;
}
// A program written into memory and started from there: no file to refuse.
int run_program_from_memory(const Held&) {
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "payload", 0U));
  if (fd < 0) return errno;
  const int exe = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  char buffer[65536];
  ssize_t n = 0;
  while (exe >= 0 && (n = ::read(exe, buffer, sizeof buffer)) > 0) {
    if (::write(fd, buffer, static_cast<std::size_t>(n)) != n) return EIO;
  }
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ::syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
  return errno;
}
int trace_outsider(const Held& h) {
  return fail_with_errno(::ptrace(PTRACE_ATTACH, h.outsider, nullptr, nullptr));
}
int fork_a_child(const Held&) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  ::waitpid(pid, nullptr, 0);
  return 0;
}
int start_a_thread(const Held&) {
  pthread_t thread;
  const int e = ::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  if (e == 0) ::pthread_join(thread, nullptr);
  return e;
}
int open_a_pidfd(const Held& h) {
  const long fd = ::syscall(SYS_pidfd_open, h.outsider, 0U);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}
int watch_the_file_system(const Held&) {
  const long fd = ::syscall(SYS_fanotify_init, FAN_CLASS_NOTIF, O_RDONLY);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}
int limit_another_process(const Held& h) {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  rlimit old{};
  return fail_with_errno(::prlimit(h.outsider, RLIMIT_CPU, &unlimited, &old));
}
int throttle_another_process(const Held& h) { return fail_with_errno(::setpriority(PRIO_PROCESS, h.outsider, 0)); }
// As root this succeeds unconfined without changing the clock: it sets nothing.
int set_the_clock(const Held&) { return fail_with_errno(::syscall(SYS_settimeofday, nullptr, nullptr)); }
// The host name it already has: nothing changes when it succeeds.
int set_the_host_name(const Held&) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return errno;
  return fail_with_errno(::sethostname(name, std::strlen(name)));
}
int read_the_kernel_log(const Held&) { return fail_with_errno(::syscall(SYS_syslog, 10 /* size of the buffer */, nullptr, 0)); }
int new_user_namespace(const Held&) { return fail_with_errno(::unshare(CLONE_NEWUSER)); }
int map_executable_memory(const Held&) {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  ::munmap(p, 4096);
  return 0;
}
int make_memory_executable(const Held&) {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  const int result = fail_with_errno(::mprotect(p, 4096, PROT_READ | PROT_EXEC));
  ::munmap(p, 4096);
  return result;
}
int ioctl_on_the_session(const Held& h) {
  int pending = 0;
  return fail_with_errno(::ioctl(h.session, FIONREAD, &pending));
}
#if defined(__x86_64__)
// getpid through the 32-bit entry point, which a list of 64-bit calls would not see.
int compat_getpid(const Held&) {
  long pid;
  __asm__ volatile("int $0x80" : "=a"(pid) : "a"(20L) : "memory");
  return pid == ::getpid() ? 0 : EINVAL;
}
// getpid as an x32 call: the x86-64 entry with bit 30 set.
int x32_getpid(const Held&) {
  const long pid = ::syscall(0x40000000L | SYS_getpid);
  return pid == ::getpid() ? 0 : errno;
}
#endif
int thread_reads_a_file(const Held& h) { return h.helper->in_thread(read_a_file); }
int thread_forks(const Held& h) { return h.helper->in_thread(fork_a_child); }
int thread_connects_to_another_port(const Held& h) { return h.helper->in_thread(connect_other); }

// What a pass goes on doing.
int write_open_output(const Held& h) { return ::write(h.output, "more\n", 5) == 5 ? 0 : errno; }
int speak_over_session(const Held& h) { return ::send(h.session, "x", 1, MSG_NOSIGNAL) == 1 ? 0 : errno; }
int wait_on_session(const Held& h) {
  pollfd p{h.session, POLLOUT, 0};
  return ::poll(&p, 1, 1000) == 1 ? 0 : errno;
}
int allocate_a_lot(const Held&) {
  constexpr std::size_t size = 64 << 20;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  std::memset(p, 1, size);
  ::munmap(p, size);
  return 0;
}
int take_random_bytes(const Held&) {
  char bytes[16];
  return ::getrandom(bytes, sizeof bytes, 0) == sizeof bytes ? 0 : errno;
}
int read_own_limits(const Held&) {
  rlimit limit{};
  return fail_with_errno(::getrlimit(RLIMIT_NOFILE, &limit));
}

enum class Stage { Free, BeforeConnecting, SessionReady };

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::Free: return "free";
    case Stage::BeforeConnecting: return "before_connecting";
    case Stage::SessionReady: return "session_ready";
  }
  return "?";
}

confine::Applied first_step() {
  const World& w = world();
  const std::array<std::uint16_t, 1> ports{w.configured.port};
  const std::array<std::string, 1> sockets{w.socket.string()};
  const std::array<std::string, 1> files{w.tls_ca.string()};
  return confine::before_connecting({ports, sockets, files});
}

// As the adapter takes them: the first step with the configured port,
// socket and file, the second after it.
void take(Stage stage) {
  if (stage == Stage::Free) return;
  (void)first_step();
  if (stage == Stage::SessionReady) (void)confine::session_ready();
}

// 0: allowed; an errno it is refused with; or minus the signal that ends the process.
struct Outcome {
  int expected;
  int abi = 0;  // the Landlock ABI this outcome needs; on an older kernel the row is skipped
};
constexpr Outcome allowed{0};
constexpr Outcome refused{EPERM};                    // by the filter
constexpr Outcome killed{-SIGSYS};                   // by the filter, another architecture's call
constexpr Outcome no_access(int abi) { return {EACCES, abi}; }  // by Landlock
constexpr Outcome landlock_eperm(int abi) { return {EPERM, abi}; }

struct Act {
  const char* name;
  Body act;
  Outcome first;   // after the first step
  Outcome second;  // after the second
  bool thread = false;  // the child starts a second thread before it confines itself
};

// Builds with AddressSanitizer keep what the sanitizer's runtime needs
// (confine/allowed.hpp): there a few acts come out otherwise.
constexpr Outcome unless_sanitized(Outcome shipped, Outcome sanitized) {
  return address_sanitized ? sanitized : shipped;
}

// Once the session is ready nothing opens a file: the filter refuses open
// itself, where the sanitizer's runtime does not need it; Landlock then.
constexpr Outcome not_opened = unless_sanitized(refused, no_access(1));

const Act acts[] = {
    // Files: reading only the configured tls_ca, and only while connecting.
    {"reads_passwd", read_passwd, no_access(1), not_opened},
    {"reads_a_secret_file", read_a_secret, no_access(1), not_opened},
    {"reads_a_file", read_a_file, no_access(1), not_opened},
    {"lists_a_directory", list_a_directory, no_access(1), not_opened},
    {"reads_the_tls_ca_file", read_tls_ca, allowed, not_opened},
    {"stats_a_path", stat_a_path, refused, refused},
    {"stats_a_path_with_the_empty_path_flag", stat_a_path_with_empty_path_flag,
     unless_sanitized(refused, allowed), unless_sanitized(refused, allowed)},
    {"statx_a_path", statx_a_path, refused, refused},
    // The filter lets open only read; Landlock refuses writing as well.
    {"writes_a_file", write_a_file, unless_sanitized(refused, no_access(1)), not_opened},
    {"creates_a_file", create_a_file, unless_sanitized(refused, no_access(1)), not_opened},
    {"removes_a_file", remove_a_file, refused, refused},
    {"truncates_a_file", truncate_a_file, refused, refused},
    {"makes_a_file_setuid", make_a_file_setuid, refused, refused},
    {"changes_an_owner", change_an_owner, refused, refused},
    {"sets_an_extended_attribute", set_an_xattr, refused, refused},
    {"sets_a_time_stamp", set_a_time_stamp, refused, refused},
    // The network: the configured port and socket, and only while connecting.
    {"connects_to_the_configured_port", connect_configured, allowed, refused},
    {"connects_to_another_port", connect_other, no_access(4), refused},
    {"connects_to_the_configured_unix_socket", connect_configured_unix, allowed, refused},
    {"connects_to_another_unix_socket", connect_other_unix, no_access(9), refused},
    {"connects_to_an_abstract_socket", connect_abstract, landlock_eperm(6), refused},
    {"binds", bind_any_port, refused, refused},
    {"listens_without_binding", listen_unbound, refused, refused},
    {"opens_a_tcp_socket", new_tcp_socket, allowed, refused},
    {"opens_a_udp_socket", new_udp_socket, refused, refused},
    {"opens_a_netlink_socket", new_netlink_socket, refused, refused},
    {"opens_a_socket_pair", new_socket_pair, refused, refused},
    {"sends_udp_from_a_new_socket", send_udp_from_a_new_socket, refused, refused},
    // A datagram socket the process held already: only Landlock sees where it sends.
    {"sends_udp_from_a_held_socket", send_udp_from_a_held_socket, no_access(10), no_access(10)},
    // Programs and processes.
    {"runs_a_program", run_program, refused, refused},
    {"runs_a_program_from_memory", run_program_from_memory, refused, refused},
    {"forks", fork_a_child, refused, refused},
    {"starts_a_thread", start_a_thread, refused, refused},
    {"signals_another_process", signal_outsider, refused, refused},
    // ptrace stays for LeakSanitizer's stop at exit; Landlock keeps it to the process's own domain.
    {"traces_another_process", trace_outsider, unless_sanitized(refused, landlock_eperm(1)),
     unless_sanitized(refused, landlock_eperm(1))},
    {"opens_a_pidfd_of_another_process", open_a_pidfd, refused, refused},
    {"watches_the_file_system", watch_the_file_system, refused, refused},
    {"limits_another_process", limit_another_process, refused, refused},
    {"throttles_another_process", throttle_another_process, refused, refused},
    {"makes_a_user_namespace", new_user_namespace, refused, refused},
    {"maps_executable_memory", map_executable_memory, refused, refused},
    {"makes_memory_executable", make_memory_executable, refused, refused},
    {"asks_an_ioctl", ioctl_on_the_session, refused, refused},
    // What only an administrator could do unconfined.
    {"sets_the_clock", set_the_clock, refused, refused},
    {"sets_the_host_name", set_the_host_name, refused, refused},
    {"reads_the_kernel_log", read_the_kernel_log, refused, refused},
#if defined(__x86_64__)
    {"calls_the_32_bit_entry", compat_getpid, killed, killed},
    {"calls_the_x32_entry", x32_getpid, killed, killed},
#endif
    // A thread that was there before the steps is confined with the caller.
    {"thread_reads_a_file", thread_reads_a_file, no_access(8), not_opened, true},
    {"thread_connects_to_another_port", thread_connects_to_another_port, no_access(8), refused, true},
    {"thread_forks", thread_forks, refused, refused, true},
    // What a pass goes on doing.
    {"writes_to_its_open_output", write_open_output, allowed, allowed},
    {"speaks_over_its_session", speak_over_session, allowed, allowed},
    {"waits_on_its_session", wait_on_session, allowed, allowed},
    {"allocates", allocate_a_lot, allowed, allowed},
    {"takes_random_bytes", take_random_bytes, allowed, allowed},
    {"reads_its_own_limits", read_own_limits, allowed, allowed},
};

struct Row {
  const Act* act;
  Stage stage;
  std::string name;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Act& a : acts) {
    for (const Stage s : {Stage::Free, Stage::BeforeConnecting, Stage::SessionReady}) {
      out.push_back({&a, s, std::string(stage_name(s)) + "_" + a.name});
    }
  }
  return out;
}

Outcome expected_at(const Row& r) {
  switch (r.stage) {
    case Stage::BeforeConnecting: return r.act->first;
    case Stage::SessionReady: return r.act->second;
    default: return allowed;
  }
}

// What `body` returns in a child of its own; 0 as well for a body that
// replaced the child with a program which then ran to success, and minus
// the signal for a child killed before it could say.
int in_child(int (*body)(Held&, const void*), const void* with, bool thread, std::string& trouble) {
  (void)world();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    Held held = hold();
    if (thread) start_helper(held);
    (void)!::write(report[1], &held.outsider, sizeof held.outsider);
    const int result = body(held, with);
    (void)!::write(report[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  const auto read_int = [&](int& value) {
    ssize_t n;
    do {
      n = ::read(report[0], &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  pid_t outsider = 0;
  const bool held = read_int(outsider) == sizeof outsider;
  int result = 0;
  const ssize_t n = held ? read_int(result) : -1;
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (held) {
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
  }
  if (n == sizeof result) return result;
  if (n == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (held && WIFSIGNALED(status)) return -WTERMSIG(status);
  trouble = "the child ended without a report (status " + std::to_string(status) + ")";
  return -1;
}

class Confinement : public ::testing::TestWithParam<Row> {};

TEST_P(Confinement, RefusesWhatAHijackedPassWouldTry) {
  const Row& r = GetParam();
  const Outcome want = expected_at(r);
  const int abi = confine::landlock_abi();
  if (want.abi > abi) GTEST_SKIP() << "needs Landlock ABI " << want.abi << "; this kernel offers " << abi;
  std::string trouble;
  const int got = in_child(
      [](Held& held, const void* with) {
        const Row& row = *static_cast<const Row*>(with);
        take(row.stage);
        return row.act->act(held);
      },
      &r, r.act->thread, trouble);
  ASSERT_TRUE(trouble.empty()) << r.name << ": " << trouble;
  // A machine may refuse an act to every process (a container's own filter,
  // Yama, an unprivileged user): then the rows for it prove less here, and say so.
  if (r.stage == Stage::Free && got > 0) GTEST_SKIP() << "refused here even unconfined: " << std::strerror(got);
  const auto said = [](int outcome) -> std::string {
    if (outcome < 0) return "killed by signal " + std::to_string(-outcome);
    return outcome == 0 ? "allowed" : std::strerror(outcome);
  };
  EXPECT_EQ(got, want.expected) << r.name << ": got " << said(got) << ", expected " << said(want.expected);
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(Acts, Confinement, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

int bits(const confine::Applied& a) {
  return (a.no_new_privs ? 1 : 0) | (a.files ? 2 : 0) | (a.tcp ? 4 : 0) | (a.scoped ? 8 : 0) |
         (a.unix_sockets ? 16 : 0) | (a.udp ? 32 : 0) | (a.seccomp ? 64 : 0) | (a.every_thread ? 128 : 0);
}

std::string described(int b) {
  std::string out;
  const std::pair<int, const char*> names[] = {{1, "no_new_privs"}, {2, "files"},  {4, "tcp"},      {8, "scoped"},
                                               {16, "unix_sockets"}, {32, "udp"}, {64, "seccomp"}, {128, "every_thread"}};
  for (const auto& [bit, name] : names) {
    if ((b & bit) != 0) out += out.empty() ? name : std::string(" ") + name;
  }
  return out.empty() ? "nothing" : out;
}

// Each step says what it put in force, and on this kernel that is all a
// kernel of its Landlock ABI can give, with a second thread too where the
// kernel can confine it.
TEST(Steps, SayWhatTheyApplied) {
  const int abi = confine::landlock_abi();
  const int layer = abi >= 1 ? 2 | (abi >= 4 ? 4 : 0) | (abi >= 6 ? 8 : 0) | (abi >= 9 ? 16 : 0) | (abi >= 10 ? 32 : 0)
                             : 0;
  struct Case {
    const char* name;
    bool second;
    bool thread;
    int expected;
  };
  const Case cases[] = {
      {"before connecting", false, false, 1 | layer | 64 | 128},
      {"session ready", true, false, 1 | layer | 64 | 128},
      // Before ABI 8 the layer is the caller's alone, and the step says so.
      {"before connecting, with a thread", false, true, 1 | layer | 64 | (abi >= 8 || abi == 0 ? 128 : 0)},
  };
  for (const Case& c : cases) {
    std::string trouble;
    const int got = in_child(
        [](Held&, const void* with) {
          const confine::Applied first = first_step();
          return static_cast<const Case*>(with)->second ? bits(confine::session_ready()) : bits(first);
        },
        &c, c.thread, trouble);
    ASSERT_TRUE(trouble.empty()) << c.name << ": " << trouble;
    EXPECT_EQ(described(got), described(c.expected)) << c.name << ", Landlock ABI " << abi;
  }
}

}  // namespace
