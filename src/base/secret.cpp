#include "base/secret.hpp"

#include <algorithm>

namespace base {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A role or database named like the password in other letter case still
// gives the password away.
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

}  // namespace base
