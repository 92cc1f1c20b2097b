#pragma once
// ASCII character classes, independent of the process's locale: names the
// servers and the connection texts compare are bytes, not words of a language.

#include <string_view>

namespace base {

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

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
