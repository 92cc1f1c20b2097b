// Build-time tool: has libseccomp turn the list in src/confine/refused.hpp
// into BPF for the architecture built for, twice (as shipped, and leaving
// ptrace to LeakSanitizer), and writes a C++ source that holds both. A pass
// then hands the kernel a finished program instead of building one.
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
#include <string_view>
#include <vector>

#include "confine/refused.hpp"

namespace {

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

// One rule; a call this libseccomp does not know is passed over.
bool refuse(const Filter& filter, std::uint32_t action, const char* call, const scmp_arg_cmp* cmp = nullptr) {
  const int nr = seccomp_syscall_resolve_name(call);
  if (nr == __NR_SCMP_ERROR) {
    std::fprintf(stderr, "seccomp_filter: this libseccomp does not know %s; it is not refused\n", call);
    return true;
  }
  return seccomp_rule_add_array(filter.get(), action, nr, cmp ? 1U : 0U, cmp) == 0;
}

// The program's instructions, or none when libseccomp failed.
std::vector<sock_filter> program(bool keep_ptrace) {
  const Filter filter(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!filter) return {};
  // A call of another architecture (the 32-bit entry points) would pass a
  // list made for this one: it ends the process instead.
  bool ok = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  // A binary tree rather than a list: every allowed call passes the filter.
  ok = ok && seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;
  for (const char* call : confine::refused::calls) {
    if (keep_ptrace && std::string_view(call) == confine::refused::tracing) continue;
    ok = ok && refuse(filter, SCMP_ACT_ERRNO(EPERM), call);
  }
  for (const std::uint64_t flag : confine::refused::clone_namespaces) {
    const scmp_arg_cmp cmp{0, SCMP_CMP_MASKED_EQ, flag, flag};
    ok = ok && refuse(filter, SCMP_ACT_ERRNO(EPERM), "clone", &cmp);
  }
  ok = ok && refuse(filter, SCMP_ACT_ERRNO(ENOSYS), confine::refused::clone_in_memory);
  for (const std::uint64_t request : confine::refused::terminal_injections) {
    // The kernel reads the request as 32 bits: higher bits set must not slip by.
    const scmp_arg_cmp cmp{1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFULL, request};
    ok = ok && refuse(filter, SCMP_ACT_ERRNO(EPERM), "ioctl", &cmp);
  }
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
  const std::vector<sock_filter> shipped = program(false);
  const std::vector<sock_filter> leak_checked = program(true);
  if (shipped.empty() || leak_checked.empty()) {
    std::fprintf(stderr, "seccomp_filter: libseccomp could not make the filter\n");
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from src/confine/refused.hpp by cmake/seccomp_filter.cpp; do not edit.\n"
      << "#include \"confine/filter.hpp\"\n"
      << "namespace confine {\nnamespace {\n";
  emit(out, "shipped", shipped);
  emit(out, "leak_checked", leak_checked);
  out << "}  // namespace\n\n"
      << "std::span<const sock_filter> refusing_filter(bool keep_ptrace) {\n"
      << "  if (keep_ptrace) return leak_checked;\n"
      << "  return shipped;\n}\n\n}  // namespace confine\n";

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "seccomp_filter: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
