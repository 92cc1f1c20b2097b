// Build-time tool: has libseccomp turn the list in src/confine/allowed.hpp
// into BPF for the architecture built for, and writes a C++ source that holds
// the four programs: one for each step, as shipped and for builds with
// AddressSanitizer. A pass then hands the kernel a finished program instead
// of building one.
//   seccomp_filter OUTPUT.cpp

#include <linux/filter.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "confine/allowed.hpp"

namespace {

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;
using confine::allowed::Phase;

// One rule; a call this libseccomp does not know is passed over (it stays refused).
bool add(const Filter& filter, std::uint32_t action, const char* call, const confine::allowed::Call* with) {
  const int nr = seccomp_syscall_resolve_name(call);
  if (nr == __NR_SCMP_ERROR) {
    std::fprintf(stderr, "seccomp_filter: this libseccomp does not know %s; it stays refused\n", call);
    return true;
  }
  scmp_arg_cmp cmp[2] = {};
  const unsigned count = with != nullptr ? with->count : 0;
  for (unsigned i = 0; i < count; ++i) {
    const confine::allowed::Check& c = with->checks[i];
    cmp[i] = scmp_arg_cmp{c.arg, SCMP_CMP_MASKED_EQ, c.mask, c.value};
  }
  return seccomp_rule_add_array(filter.get(), action, nr, count, cmp) == 0;
}

bool in_force(Phase phase, bool connecting, bool sanitized) {
  switch (phase) {
    case Phase::Always: return true;
    case Phase::Connecting: return connecting;
    case Phase::Sanitized: return sanitized;
  }
  return false;
}

// The program's instructions, or none when libseccomp failed.
std::vector<sock_filter> program(bool connecting, bool sanitized) {
  // Whatever the list does not name is refused.
  const Filter filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)), &seccomp_release);
  if (!filter) return {};
  // A call of another architecture (the 32-bit and x32 entry points) would
  // be read against a list made for this one: it ends the process instead.
  bool ok = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  // A binary tree rather than a list: every allowed call passes the filter.
  ok = ok && seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;
  for (const confine::allowed::Call& call : confine::allowed::calls) {
    if (in_force(call.phase, connecting, sanitized)) ok = ok && add(filter, SCMP_ACT_ALLOW, call.name, &call);
  }
  ok = ok && add(filter, SCMP_ACT_ERRNO(ENOSYS), confine::allowed::flags_in_memory, nullptr);
  if (!ok) return {};

  std::FILE* bpf = std::tmpfile();
  if (bpf == nullptr) return {};
  std::vector<sock_filter> code;
  if (seccomp_export_bpf(filter.get(), fileno(bpf)) == 0) {
    std::rewind(bpf);
    sock_filter insn;
    while (std::fread(&insn, sizeof insn, 1, bpf) == 1) code.push_back(insn);
  }
  std::fclose(bpf);
  return code;
}

void emit(std::ostringstream& out, const char* name, const std::vector<sock_filter>& code) {
  out << "constexpr sock_filter " << name << "[] = {\n";
  for (const sock_filter& insn : code) {
    out << "    {0x" << std::hex << insn.code << ", " << std::dec << unsigned{insn.jt} << ", " << unsigned{insn.jf}
        << ", 0x" << std::hex << insn.k << std::dec << "},\n";
  }
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seccomp_filter OUTPUT.cpp\n");
    return 2;
  }
  struct Program {
    const char* name;
    bool connecting, sanitized;
  };
  const Program programs[] = {
      {"connecting", true, false},
      {"ready", false, false},
      {"connecting_sanitized", true, true},
      {"ready_sanitized", false, true},
  };
  std::ostringstream out;
  out << "// Generated from src/confine/allowed.hpp by cmake/seccomp_filter.cpp; do not edit.\n"
      << "#include \"confine/filter.hpp\"\n"
      << "namespace confine {\nnamespace {\n";
  for (const Program& p : programs) {
    const std::vector<sock_filter> code = program(p.connecting, p.sanitized);
    if (code.empty()) {
      std::fprintf(stderr, "seccomp_filter: libseccomp could not make the filter\n");
      return 1;
    }
    emit(out, p.name, code);
  }
  out << "}  // namespace\n\n"
      << "std::span<const sock_filter> allowing_filter(bool for_connecting, bool sanitized) {\n"
      << "  if (sanitized) return for_connecting ? std::span<const sock_filter>(connecting_sanitized) : ready_sanitized;\n"
      << "  return for_connecting ? std::span<const sock_filter>(connecting) : ready;\n}\n\n"
      << "}  // namespace confine\n";

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "seccomp_filter: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
