#pragma once
// Reading a decimal number from text.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace base {

// The number `s` spells in decimal when it fits T: digits only (after a
// minus sign for a signed T), the whole of `s`; no plus sign, space or
// anything else before or after them.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace base
