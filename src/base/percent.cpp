/*
 * Both decoders make one left-to-right pass with the same escape test and differ only on a broken
 * escape: one gives up, the other copies the '%'.
 */
#include "base/percent.hpp"

#include "base/ascii.hpp"

namespace base {
namespace {

// The byte an escape at s[i] stands for, or -1 when s[i] starts no escape.
int escape_at(std::string_view s, std::size_t i) {
  // "%4" stops here, before s[i + 2] is read past the end.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  const int hi = hex_value(s[i + 1]);
  const int lo = hex_value(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int byte = escape_at(s, i);
    if (byte < 0) return std::nullopt;
    out += static_cast<char>(byte);
    // Decoded bytes are not scanned again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string percent_decode_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int byte = escape_at(s, i);
    if (byte < 0) {
      // Only this byte is consumed, so "%%41" gives "%A".
      out += s[i];
    } else {
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

}  // namespace base
