#pragma once
// A point in time after which waiting is a failure, or none at all.

#include <algorithm>
#include <chrono>
#include <optional>

namespace base {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline Deadline deadline_after(std::chrono::milliseconds span) { return Clock::now() + span; }

inline bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// What poll(2) may wait before `deadline`: -1 (no limit) when there is none,
// at least 1 ms while it is ahead, nullopt once it has passed.
inline std::optional<int> poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

}  // namespace base
