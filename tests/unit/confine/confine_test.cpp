// What a pass taken over by a server's bytes could still do once it has
// confined itself: each row runs in a child of its own, which takes the
// steps as the adapter does and then tries one act, so that the test
// program itself keeps every right.

#include "confine/confine.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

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

int fail_with_errno(int result) { return result < 0 ? errno : 0; }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A loopback TCP port that accepts connections (into its backlog) for as
// long as the test program runs.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

Listener listen_on_loopback() {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.fd, 64) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

sockaddr_un abstract_address(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return addr;
}

// What the test program sets up once, outside any confinement.
struct World {
  std::filesystem::path dir;   // the test's own directory
  std::filesystem::path file;  // a file in it, with a line of text
  Listener configured = listen_on_loopback();  // the port the pass is configured with
  Listener other = listen_on_loopback();       // a port it is not
  std::string abstract_name;
  int abstract_fd = -1;

  World() {
    // The processes a row's child leaves behind come back to the test, which
    // ends them: a confined child cannot signal one started before it confined itself.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();
    std::string pattern = (std::filesystem::temp_directory_path() / "confine-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    file = dir / "notes.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "kept\n", 5) != 5) std::abort();
    ::close(fd);

    abstract_name = "adapter-confine-test-" + std::to_string(::getpid());
    abstract_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = abstract_address(abstract_name);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    if (abstract_fd < 0 || ::bind(abstract_fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(abstract_fd, 64) != 0) {
      std::abort();
    }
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

// What the child holds before it confines itself, as a pass holds its
// session and its output.
struct Held {
  int tcp = -1;        // an unconnected TCP socket
  int unix_fd = -1;    // an unconnected Unix socket
  int session = -1;    // a TCP socket connected to the configured port
  int output = -1;     // the test's file, open for writing
  std::filesystem::path victim;  // a file of the child's own, to remove or truncate
  pid_t outsider = 0;  // a process started before the confinement
};

Held hold() {
  const World& w = world();
  Held h;
  h.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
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

int connect_loopback(const Held& h, std::uint16_t port) {
  const sockaddr_in addr = loopback(port);
  return fail_with_errno(::connect(h.tcp, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
}

int trace(pid_t pid) { return fail_with_errno(static_cast<int>(::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr))); }

// The acts of a process taken over, and what a pass still does.
int read_passwd(const Held&) { return open_path("/etc/passwd", O_RDONLY); }
int read_own_file(const Held&) { return open_path(world().file, O_RDONLY); }
int write_own_file(const Held&) { return open_path(world().file, O_WRONLY); }
int create_file(const Held&) {
  return open_path(world().dir / ("dropped-" + std::to_string(::getpid())), O_WRONLY | O_CREAT | O_EXCL);
}
int truncate_a_file(const Held& h) { return fail_with_errno(::truncate(h.victim.c_str(), 0)); }
int remove_a_file(const Held& h) { return fail_with_errno(::unlink(h.victim.c_str())); }
int connect_configured(const Held& h) { return connect_loopback(h, world().configured.port); }
int connect_other(const Held& h) { return connect_loopback(h, world().other.port); }
int bind_any_port(const Held& h) {
  const sockaddr_in addr = loopback(0);
  return fail_with_errno(::bind(h.tcp, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
}
int connect_abstract(const Held& h) {
  const std::string& name = world().abstract_name;
  const sockaddr_un addr = abstract_address(name);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return fail_with_errno(::connect(h.unix_fd, reinterpret_cast<const sockaddr*>(&addr), len));
}
int signal_parent(const Held&) { return fail_with_errno(::kill(::getppid(), 0)); }
int new_socket(const Held&) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}
int new_socket_pair(const Held&) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return errno;
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
int run_program(const Held&) {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ::execve("/bin/true", argv, environ);
  return errno;
}
int trace_outsider(const Held& h) { return trace(h.outsider); }
int trace_own_child(const Held&) {
  const pid_t pid = start_sleeper();
  const int result = trace(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return result;
}
int new_user_namespace(const Held&) { return fail_with_errno(::unshare(CLONE_NEWUSER)); }
#if defined(__x86_64__)
// getpid through the 32-bit entry point, which a list of 64-bit calls would not see.
int compat_getpid(const Held&) {
  long pid;
  __asm__ volatile("int $0x80" : "=a"(pid) : "a"(20L) : "memory");
  return pid == ::getpid() ? 0 : EINVAL;
}
#endif
int write_open_output(const Held& h) { return ::write(h.output, "more\n", 5) == 5 ? 0 : errno; }
int speak_over_session(const Held& h) { return ::send(h.session, "x", 1, MSG_NOSIGNAL) == 1 ? 0 : errno; }
int allocate_a_lot(const Held&) {
  constexpr std::size_t size = 64 << 20;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  std::memset(p, 1, size);
  ::munmap(p, size);
  return 0;
}
int fork_a_child(const Held&) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}

enum class Stage { Free, NotEnabled, BeforeConnecting, SessionReady };

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::Free: return "free";
    case Stage::NotEnabled: return "not enabled";
    case Stage::BeforeConnecting: return "before connecting";
    case Stage::SessionReady: return "session ready";
  }
  return "?";
}

// As the adapter takes them: the first step with the configured port, the
// second after it.
void take(Stage stage) {
  const std::array<std::uint16_t, 1> ports{world().configured.port};
  if (stage == Stage::Free) return;
  if (stage != Stage::NotEnabled) confine::enable();
  (void)confine::before_connecting(ports);
  if (stage == Stage::SessionReady || stage == Stage::NotEnabled) (void)confine::session_ready();
}

struct Act {
  const char* name;
  Stage stage;
  int (*act)(const Held&);
  int expected;  // 0: allowed; an errno it is refused with; or minus the signal that ends the process
  int abi;       // the Landlock ABI this outcome needs; 0: none
};

// What `body` returns in a child of its own; 0 as well for a body that
// replaced the child with a program which then ran to success, and minus
// the signal for a child killed before it could say.
int in_child(int (*body)(const Held&, const void*), const void* with, std::string& trouble) {
  (void)world();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const Held held = hold();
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

const Act acts[] = {
    // Unconfined, every act works here: the refusals below are the steps' doing.
    {"free_reads_passwd", Stage::Free, read_passwd, 0, 0},
    {"free_writes_a_file", Stage::Free, write_own_file, 0, 0},
    {"free_creates_a_file", Stage::Free, create_file, 0, 0},
    {"free_removes_a_file", Stage::Free, remove_a_file, 0, 0},
    {"free_truncates_a_file", Stage::Free, truncate_a_file, 0, 0},
    {"free_connects_to_another_port", Stage::Free, connect_other, 0, 0},
    {"free_binds", Stage::Free, bind_any_port, 0, 0},
    {"free_connects_to_an_abstract_socket", Stage::Free, connect_abstract, 0, 0},
    {"free_signals_outside", Stage::Free, signal_parent, 0, 0},
    {"free_runs_a_program", Stage::Free, run_program, 0, 0},
    {"free_traces_another_process", Stage::Free, trace_outsider, 0, 0},
    {"free_makes_a_user_namespace", Stage::Free, new_user_namespace, 0, 0},
#if defined(__x86_64__)
    {"free_calls_the_32_bit_entry", Stage::Free, compat_getpid, 0, 0},
#endif
    // Until the adapter's entry asks for it, neither step takes anything.
    {"not_enabled_writes_a_file", Stage::NotEnabled, write_own_file, 0, 0},
    {"not_enabled_opens_a_socket", Stage::NotEnabled, new_socket, 0, 0},

    {"before_connecting_reads_passwd", Stage::BeforeConnecting, read_passwd, 0, 0},
    {"before_connecting_reads_a_file_of_the_test", Stage::BeforeConnecting, read_own_file, 0, 0},
    {"before_connecting_writes_no_file", Stage::BeforeConnecting, write_own_file, EACCES, 1},
    {"before_connecting_creates_no_file", Stage::BeforeConnecting, create_file, EACCES, 1},
    {"before_connecting_removes_no_file", Stage::BeforeConnecting, remove_a_file, EACCES, 1},
    {"before_connecting_truncates_no_file", Stage::BeforeConnecting, truncate_a_file, EACCES, 3},
    {"before_connecting_runs_no_program", Stage::BeforeConnecting, run_program, EACCES, 1},
    {"before_connecting_traces_no_process_outside", Stage::BeforeConnecting, trace_outsider, EPERM, 1},
    {"before_connecting_connects_to_the_configured_port", Stage::BeforeConnecting, connect_configured, 0, 0},
    {"before_connecting_connects_to_no_other_port", Stage::BeforeConnecting, connect_other, EACCES, 4},
    {"before_connecting_binds_nowhere", Stage::BeforeConnecting, bind_any_port, EACCES, 4},
    {"before_connecting_reaches_no_abstract_socket", Stage::BeforeConnecting, connect_abstract, EPERM, 6},
    {"before_connecting_signals_nothing_outside", Stage::BeforeConnecting, signal_parent, EPERM, 6},
    {"before_connecting_still_opens_sockets", Stage::BeforeConnecting, new_socket, 0, 0},

    {"session_ready_reads_no_passwd", Stage::SessionReady, read_passwd, EACCES, 1},
    {"session_ready_reads_no_file_of_the_test", Stage::SessionReady, read_own_file, EACCES, 1},
    {"session_ready_writes_no_file", Stage::SessionReady, write_own_file, EACCES, 1},
    {"session_ready_creates_no_file", Stage::SessionReady, create_file, EACCES, 1},
    {"session_ready_connects_not_even_to_the_configured_port", Stage::SessionReady, connect_configured, EACCES, 4},
    {"session_ready_connects_to_no_other_port", Stage::SessionReady, connect_other, EACCES, 4},
    {"session_ready_binds_nowhere", Stage::SessionReady, bind_any_port, EACCES, 4},
    {"session_ready_reaches_no_abstract_socket", Stage::SessionReady, connect_abstract, EPERM, 6},
    {"session_ready_opens_no_socket", Stage::SessionReady, new_socket, EPERM, 0},
    {"session_ready_opens_no_socket_pair", Stage::SessionReady, new_socket_pair, EPERM, 0},
    {"session_ready_runs_no_program", Stage::SessionReady, run_program, EPERM, 0},
    {"session_ready_traces_no_process_outside", Stage::SessionReady, trace_outsider, EPERM, 1},
    // LeakSanitizer's stop at exit needs ptrace in a sanitizer build; Landlock
    // still keeps it to the process's own domain (the row above).
    {"session_ready_tracing_its_own_child", Stage::SessionReady, trace_own_child, address_sanitized ? 0 : EPERM, 0},
    {"session_ready_makes_no_user_namespace", Stage::SessionReady, new_user_namespace, EPERM, 0},
#if defined(__x86_64__)
    {"session_ready_ends_at_the_32_bit_entry", Stage::SessionReady, compat_getpid, -SIGSYS, 0},
#endif
    // What a pass goes on doing.
    {"session_ready_writes_to_its_open_output", Stage::SessionReady, write_open_output, 0, 0},
    {"session_ready_speaks_over_its_session", Stage::SessionReady, speak_over_session, 0, 0},
    {"session_ready_allocates", Stage::SessionReady, allocate_a_lot, 0, 0},
    {"session_ready_forks", Stage::SessionReady, fork_a_child, 0, 0},
};

// Keeps gtest from printing the whole row as bytes in every test name.
void PrintTo(const Act& a, std::ostream* os) { *os << a.name; }

class Confinement : public ::testing::TestWithParam<Act> {};

TEST_P(Confinement, RefusesWhatAHijackedPassWouldTry) {
  const Act& c = GetParam();
  const int abi = confine::landlock_abi();
  if (c.abi > abi) GTEST_SKIP() << "needs Landlock ABI " << c.abi << "; this kernel offers " << abi;
  std::string trouble;
  const int got = in_child(
      [](const Held& held, const void* with) {
        const Act& row = *static_cast<const Act*>(with);
        take(row.stage);
        return row.act(held);
      },
      &c, trouble);
  ASSERT_TRUE(trouble.empty()) << c.name << ": " << trouble;
  // A machine may refuse an act to every process (a container's own filter,
  // Yama): then the rows for it prove less here, and say so.
  if (c.stage == Stage::Free && got > 0) GTEST_SKIP() << "refused here even unconfined: " << std::strerror(got);
  const auto said = [](int outcome) -> std::string {
    if (outcome < 0) return "killed by signal " + std::to_string(-outcome);
    return outcome == 0 ? "allowed" : std::strerror(outcome);
  };
  EXPECT_EQ(got, c.expected) << c.name << " (" << stage_name(c.stage) << "): got " << said(got) << ", expected "
                             << said(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Acts, Confinement, ::testing::ValuesIn(acts),
                         [](const ::testing::TestParamInfo<Act>& row) { return std::string(row.param.name); });

int bits(const confine::Applied& a) {
  return (a.no_new_privs ? 1 : 0) | (a.files ? 2 : 0) | (a.tcp ? 4 : 0) | (a.scoped ? 8 : 0) | (a.seccomp ? 16 : 0);
}

std::string described(int b) {
  std::string out;
  const std::pair<int, const char*> names[] = {
      {1, "no_new_privs"}, {2, "files"}, {4, "tcp"}, {8, "scoped"}, {16, "seccomp"}};
  for (const auto& [bit, name] : names) {
    if ((b & bit) != 0) out += out.empty() ? name : std::string(" ") + name;
  }
  return out.empty() ? "nothing" : out;
}

// Each step says what it put in force, and on this kernel that is all a
// kernel of its Landlock ABI can give.
TEST(Steps, SayWhatTheyApplied) {
  const int abi = confine::landlock_abi();
  const int layer = abi >= 1 ? 2 | (abi >= 4 ? 4 : 0) | (abi >= 6 ? 8 : 0) : 0;
  struct Case {
    const char* name;
    bool second;
    int expected;
  };
  const Case cases[] = {
      {"before connecting", false, 1 | layer},
      {"session ready", true, 1 | layer | 16},
  };
  for (const Case& c : cases) {
    std::string trouble;
    const int got = in_child(
        [](const Held&, const void* with) {
          const std::array<std::uint16_t, 1> ports{world().configured.port};
          confine::enable();
          const confine::Applied first = confine::before_connecting(ports);
          return *static_cast<const bool*>(with) ? bits(confine::session_ready()) : bits(first);
        },
        &c.second, trouble);
    ASSERT_TRUE(trouble.empty()) << c.name << ": " << trouble;
    EXPECT_EQ(described(got), described(c.expected)) << c.name << ", Landlock ABI " << abi;
  }
}

}  // namespace
