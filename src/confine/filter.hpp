#pragma once
// The second step's seccomp filter, made at build time from
// confine/refused.hpp (cmake/seccomp_filter.cpp) for the architecture built
// for. A call of another architecture ends the process.

#include <linux/filter.h>

#include <span>

namespace confine {

// The program as the adapter ships it, or, with `keep_ptrace`, the one for
// builds with AddressSanitizer.
std::span<const sock_filter> refusing_filter(bool keep_ptrace);

}  // namespace confine
