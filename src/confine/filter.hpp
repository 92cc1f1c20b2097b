#pragma once
// The steps' seccomp filters, made at build time from confine/allowed.hpp
// (cmake/seccomp_filter.cpp) for the architecture built for. A call of
// another architecture ends the process.

#include <linux/filter.h>

#include <span>

namespace confine {

// The program of the first step (`connecting`) or the second, as the
// adapter ships it or, with `sanitized`, for builds with AddressSanitizer.
std::span<const sock_filter> allowing_filter(bool connecting, bool sanitized);

}  // namespace confine
