#include "pg/diagnostics.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace pg {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A server may fold or quote what it echoes; a role or database named like
// the password in other letter case still gives the password away.
std::string without_secret(std::string_view text, std::string_view secret) {
  std::string out;
  if (secret.empty()) return std::string(text);
  const auto same = [](char a, char b) { return fold(a) == fold(b); };
  for (;;) {
    const auto hit = std::search(text.begin(), text.end(), secret.begin(), secret.end(), same);
    out.append(text.begin(), hit);
    if (hit == text.end()) return out;
    out += "***";
    text.remove_prefix(static_cast<std::size_t>(hit - text.begin()) + secret.size());
  }
}

}  // namespace

std::string server_report(const protocol::ErrorFields& fields) {
  std::string out;
  const auto add = [&out](std::string_view separator, std::string_view value) {
    if (value.empty()) return;
    if (!out.empty()) out.append(separator);
    out.append(value);
  };
  add("", fields.code);
  add(" ", fields.severity);
  add(": ", fields.message);
  if (!fields.detail.empty()) add("; ", "DETAIL: " + std::string(fields.detail));
  if (!fields.hint.empty()) add("; ", "HINT: " + std::string(fields.hint));
  return out;
}

std::string Diagnostics::shown(const std::optional<std::string>& password) const {
  if (text_.empty()) return {};
  return " (" + base::printable(without_secret(text_, password.value_or(std::string()))) + ")";
}

}  // namespace pg
