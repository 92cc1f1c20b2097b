#pragma once
// A point in time after which waiting is a failure, or none at all.

#include <algorithm>
#include <chrono>
#include <optional>

namespace base {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// `span` from now; a span past what the clock can count is the clock's last
// point, never a sum that wraps into the past.
inline Deadline deadline_after(std::chrono::milliseconds span) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (span >= room) return Clock::time_point::max();
  return now + span;
}

inline bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// What poll(2) may wait before `deadline`: -1 (no limit) when there is none,
// at least 1 ms while it is ahead, nullopt once it has passed. A deadline
// further ahead than an int of milliseconds gives a shorter wait, after which
// the caller asks again.
inline std::optional<int> poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

}  // namespace base
