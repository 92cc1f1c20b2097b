#include "confine/confine.hpp"

#include <fcntl.h>
#include <link.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "base/fd.hpp"
#include "confine/filter.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CONFINE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONFINE_ADDRESS_SANITIZER 1
#endif
#endif

namespace confine {
namespace {

// Builds with AddressSanitizer (test builds only) leave the sanitizers what
// they need in both steps (the calls are in confine/allowed.hpp).
// LeakSanitizer checks for leaks at exit from a helper task that shares the
// process's memory and inherits its seccomp filter and Landlock domain: it
// lists the threads in /proc/self/task and reads /proc/self/maps, so files
// beneath /proc stay readable. A report names source lines from the debug
// information of the program and its libraries, read when the report is
// made: those files stay readable too, and separate debug files beneath
// /usr/lib/debug.
#ifdef CONFINE_ADDRESS_SANITIZER
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif

// The kernel's Landlock interface as of ABI 11. It is spelled out here
// because the <linux/landlock.h> of an older system lacks the later rights;
// the values are the kernel's, fixed once published.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // ABI 4
  std::uint64_t scoped = 0;              // ABI 6
};
struct [[gnu::packed]] PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};
constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;
constexpr int rule_net_port = 2;
constexpr unsigned restrict_self_tsync = 1U << 3;  // ABI 8: every thread of the process

constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
constexpr std::uint64_t fs_abi1 = (1ULL << 13) - 1;   // execute … make_sym
constexpr std::uint64_t fs_refer = 1ULL << 13;         // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;      // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;     // ABI 5
constexpr std::uint64_t fs_resolve_unix = 1ULL << 16;  // ABI 9
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;      // ABI 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;   // ABI 4
constexpr std::uint64_t net_bind_udp = 1ULL << 2;              // ABI 10
constexpr std::uint64_t net_connect_send_udp = 1ULL << 3;      // ABI 10
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;                // ABI 6

// The first step's filter is in force: it lets no thread start, so the
// threads counted then are all there are.
bool threads_counted = false;
int threads_at_first_step = 0;

// Every file-system right the kernel knows of: a right left out of a
// ruleset is a right left to the process.
std::uint64_t fs_rights(int abi) {
  std::uint64_t rights = fs_abi1;
  if (abi >= 2) rights |= fs_refer;
  if (abi >= 3) rights |= fs_truncate;
  if (abi >= 5) rights |= fs_ioctl_dev;
  if (abi >= 9) rights |= fs_resolve_unix;
  return rights;
}

// An older kernel refuses a ruleset that names what it does not know.
RulesetAttr ruleset_for(int abi) {
  RulesetAttr attr;
  attr.handled_access_fs = fs_rights(abi);
  if (abi >= 4) attr.handled_access_net = net_bind_tcp | net_connect_tcp;
  if (abi >= 10) attr.handled_access_net |= net_bind_udp | net_connect_send_udp;
  if (abi >= 6) attr.scoped = scope_abstract_unix_socket | scope_signal;
  return attr;
}

std::size_t ruleset_size(int abi) {
  if (abi < 4) return offsetof(RulesetAttr, handled_access_net);
  if (abi < 6) return offsetof(RulesetAttr, scoped);
  return sizeof(RulesetAttr);
}

base::Fd create_ruleset(int abi) {
  const RulesetAttr attr = ruleset_for(abi);
  return base::Fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, ruleset_size(abi), 0U)));
}

bool add_rule(const base::Fd& ruleset, int type, const void* rule) {
  return ::syscall(SYS_landlock_add_rule, ruleset.get(), type, rule, 0U) == 0;
}

bool allow_connect(const base::Fd& ruleset, std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    // Port 0 would stand for "any port the kernel picks", which is no
    // configured server.
    if (port == 0) continue;
    const NetPortAttr rule{net_connect_tcp, port};
    if (!add_rule(ruleset, rule_net_port, &rule)) return false;
  }
  return true;
}

enum class Rule { Added, NoSuchFile, Refused };

// `rights` on the file at `path`, or beneath the directory; with
// `read_dir_for_a_directory`, a directory gets only the right to list it.
Rule allow(const base::Fd& ruleset, const char* path, std::uint64_t rights, bool read_dir_for_a_directory = false) {
  const base::Fd at(::open(path, O_PATH | O_CLOEXEC));
  if (at.get() < 0) return Rule::NoSuchFile;
  struct stat st{};
  if (read_dir_for_a_directory && ::fstat(at.get(), &st) == 0 && S_ISDIR(st.st_mode)) rights = fs_read_dir;
  const PathBeneathAttr rule{rights, at.get()};
  return add_rule(ruleset, rule_path_beneath, &rule) ? Rule::Added : Rule::Refused;
}

// Each path given its right. A path that cannot be opened needs no rule:
// what the pass does with it fails as it would have unconfined. One the
// kernel would not take a rule for leaves no way to it: no layer rather
// than a pass that cannot connect.
bool allow_each(const base::Fd& ruleset, std::span<const std::string> paths, std::uint64_t rights) {
  for (const std::string& path : paths) {
    if (allow(ruleset, path.c_str(), rights) == Rule::Refused) return false;
  }
  return true;
}

// Reading each file. A directory named where a file is expected may be
// opened, to fail as it would unconfined ("Is a directory"), but not read
// beneath: reading a file right on a directory is reading every file in it.
bool allow_reading(const base::Fd& ruleset, std::span<const std::string> files) {
  for (const std::string& file : files) {
    if (allow(ruleset, file.c_str(), fs_read_file, true) == Rule::Refused) return false;
  }
  return true;
}

bool allow_sanitizers(const base::Fd& ruleset) {
  if (ruleset.get() < 0 || allow(ruleset, "/proc", fs_read_file | fs_read_dir) != Rule::Added) return false;
  // Symbols are a convenience: a report without them is still a report.
  (void)allow(ruleset, "/proc/self/exe", fs_read_file);
  (void)allow(ruleset, "/usr/lib/debug", fs_read_file | fs_read_dir);
  dl_iterate_phdr(
      [](dl_phdr_info* module, std::size_t, void* to) {
        if (module->dlpi_name != nullptr && module->dlpi_name[0] == '/') {
          (void)allow(*static_cast<const base::Fd*>(to), module->dlpi_name, fs_read_file);
        }
        return 0;
      },
      const_cast<base::Fd*>(&ruleset));
  return true;
}

// The layer in force on every thread where the kernel can do that (ABI 8),
// else on the calling thread.
bool restrict_self(const base::Fd& ruleset, int abi) {
  const unsigned flags = abi >= 8 ? restrict_self_tsync : 0U;
  return ruleset.get() >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset.get(), flags) == 0;
}

// Landlock needs it; and no program this process might still start could
// gain what the process gave up.
bool set_no_new_privs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

// The threads of the process, or 0 when they cannot be counted.
int count_threads() {
  const base::Fd dir(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  int threads = 0;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (n < 0) return 0;
    if (n == 0) return threads;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      if (length < 20 || length > n - at) return 0;
      const char* name = buffer + at + 19;
      if (name[0] != '.') ++threads;
      at += length;
    }
  }
}

// What a layer in force covers on a kernel of `abi`.
void note_layer(Applied& applied, int abi) {
  applied.files = true;
  applied.tcp = abi >= 4;
  applied.scoped = abi >= 6;
  applied.unix_sockets = abi >= 9;
  applied.udp = abi >= 10;
}

// The filter was made at build time (confine/filter.hpp); loading it is one
// system call, for every thread at once.
bool filter_system_calls(bool connecting) {
  const std::span<const sock_filter> code = allowing_filter(connecting, address_sanitized);
  const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Puts `ruleset` in force and then the filter, and says what that took.
Applied take(const base::Fd& ruleset, bool rules, int abi, int threads, bool connecting) {
  Applied applied;
  applied.no_new_privs = true;
  const bool sanitizer_rules = !address_sanitized || allow_sanitizers(ruleset);
  if (abi >= 1 && rules && sanitizer_rules && restrict_self(ruleset, abi)) {
    note_layer(applied, abi);
    // Without ABI 8 the layer is the calling thread's alone.
    applied.every_thread = abi >= 8 || threads == 1;
  }
  applied.seccomp = filter_system_calls(connecting);
  return applied;
}

}  // namespace

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Applied before_connecting(const Reach& reach) {
  if (!set_no_new_privs()) return {};
  const int abi = landlock_abi();
  const int threads = count_threads();
  const base::Fd ruleset = abi >= 1 ? create_ruleset(abi) : base::Fd();
  const bool rules = ruleset.get() >= 0 && allow_reading(ruleset, reach.files) &&
                     (abi < 9 || allow_each(ruleset, reach.unix_sockets, fs_resolve_unix)) &&
                     (abi < 4 || allow_connect(ruleset, reach.tcp_ports));
  const Applied applied = take(ruleset, rules, abi, threads, true);
  threads_counted = applied.seccomp;
  threads_at_first_step = threads;
  return applied;
}

Applied session_ready() {
  if (!set_no_new_privs()) return {};
  const int abi = landlock_abi();
  // No file stays readable for counting them once the first step is in
  // force; its filter has let no thread start since.
  const int threads = threads_counted ? threads_at_first_step : count_threads();
  const base::Fd ruleset = abi >= 1 ? create_ruleset(abi) : base::Fd();
  return take(ruleset, ruleset.get() >= 0, abi, threads, false);
}

}  // namespace confine
