#pragma once
// ASCII character classes, independent of the process's locale: names the
// servers and the connection texts compare are bytes, not words of a language.

#include <string_view>

namespace base {

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The sixteen hexadecimal digits, small letters: byte b is written
// hex_digits[b >> 4], hex_digits[b & 0xF].
inline constexpr char hex_digits[] = "0123456789abcdef";

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` with an ASCII capital made small; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` has the syntax of a URL scheme (RFC 3986): a letter, then
// letters, digits, '+', '-' and '.'.
constexpr bool is_url_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_alpha(s.front())) return false;
  for (const char c : s) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace base
