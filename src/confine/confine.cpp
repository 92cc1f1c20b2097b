#include "confine/confine.hpp"

#include <fcntl.h>
#include <link.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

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
// they need after the second step. LeakSanitizer checks for leaks at exit
// from a helper task that shares the process's memory and inherits its
// seccomp filter and Landlock domain: it lists the threads in
// /proc/self/task, reads /proc/self/maps and stops the threads with ptrace.
// So ptrace stays allowed by the filter (confine/refused.hpp; Landlock
// still refuses tracing any process outside the domain) and files beneath
// /proc stay readable. A report names source lines from the debug
// information of the program and its libraries, read when the report is
// made: those files stay readable too, and separate debug files beneath
// /usr/lib/debug.
#ifdef CONFINE_ADDRESS_SANITIZER
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif

// The kernel's Landlock interface as of ABI 7. It is spelled out here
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

constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
constexpr std::uint64_t fs_abi1 = (1ULL << 13) - 1;  // execute … make_sym
constexpr std::uint64_t fs_refer = 1ULL << 13;        // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;     // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;    // ABI 5
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;  // ABI 4
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;                // ABI 6

bool enabled = false;

// Every file-system right the kernel knows of: a right left out of a
// ruleset is a right left to the process.
std::uint64_t fs_rights(int abi) {
  std::uint64_t rights = fs_abi1;
  if (abi >= 2) rights |= fs_refer;
  if (abi >= 3) rights |= fs_truncate;
  if (abi >= 5) rights |= fs_ioctl_dev;
  return rights;
}

// An older kernel refuses a ruleset that names what it does not know.
RulesetAttr ruleset_for(int abi, std::uint64_t fs) {
  RulesetAttr attr;
  attr.handled_access_fs = fs;
  if (abi >= 4) attr.handled_access_net = net_bind_tcp | net_connect_tcp;
  if (abi >= 6) attr.scoped = scope_abstract_unix_socket | scope_signal;
  return attr;
}

std::size_t ruleset_size(int abi) {
  if (abi < 4) return offsetof(RulesetAttr, handled_access_net);
  if (abi < 6) return offsetof(RulesetAttr, scoped);
  return sizeof(RulesetAttr);
}

base::Fd create_ruleset(const RulesetAttr& attr, int abi) {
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

// `rights` on the file at `path`, or beneath the directory.
bool allow(const base::Fd& ruleset, const char* path, std::uint64_t rights) {
  const base::Fd at(::open(path, O_PATH | O_CLOEXEC));
  if (at.get() < 0) return false;
  const PathBeneathAttr rule{rights, at.get()};
  return add_rule(ruleset, rule_path_beneath, &rule);
}

bool allow_sanitizers(const base::Fd& ruleset) {
  if (ruleset.get() < 0 || !allow(ruleset, "/proc", fs_read_file | fs_read_dir)) return false;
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

bool restrict_self(const base::Fd& ruleset) {
  return ruleset.get() >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) == 0;
}

// Landlock needs it; and no program this process might still start could
// gain what the process gave up.
bool set_no_new_privs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }

// What a layer in force covers on a kernel of `abi`.
void note_layer(Applied& applied, int abi) {
  applied.files = true;
  applied.tcp = abi >= 4;
  applied.scoped = abi >= 6;
}

// The filter was made at build time (confine/filter.hpp); loading it is one
// system call.
bool filter_system_calls() {
  const std::span<const sock_filter> code = refusing_filter(address_sanitized);
  const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program) == 0;
}

}  // namespace

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

void enable() { enabled = true; }

Applied before_connecting(std::span<const std::uint16_t> tcp_ports) {
  Applied applied;
  if (!enabled) return applied;
  applied.no_new_privs = set_no_new_privs();
  const int abi = landlock_abi();
  if (!applied.no_new_privs || abi < 1) return applied;
  // Reading stays, for name resolution; starting a program does not (the
  // name service's modules are mapped into memory, which is not executing).
  const std::uint64_t fs = fs_rights(abi) & ~(fs_read_file | fs_read_dir);
  const base::Fd ruleset = create_ruleset(ruleset_for(abi, fs), abi);
  // A port the kernel would not take leaves no way to the server: no layer
  // rather than a pass that cannot connect.
  if (ruleset.get() >= 0 && allow_connect(ruleset, tcp_ports) && restrict_self(ruleset)) note_layer(applied, abi);
  return applied;
}

Applied session_ready() {
  Applied applied;
  if (!enabled) return applied;
  applied.no_new_privs = set_no_new_privs();
  if (!applied.no_new_privs) return applied;
  const int abi = landlock_abi();
  if (abi >= 1) {
    const base::Fd ruleset = create_ruleset(ruleset_for(abi, fs_rights(abi)), abi);
    const bool rules = !address_sanitized || allow_sanitizers(ruleset);
    if (rules && restrict_self(ruleset)) note_layer(applied, abi);
  }
  applied.seccomp = filter_system_calls();
  return applied;
}

}  // namespace confine
