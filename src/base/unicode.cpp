#include "base/unicode.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "base/ascii.hpp"

namespace base {
namespace {

// Length of the well-formed sequence at s[i], or 0 when s[i] starts an
// ill-formed one; `bad` receives the length of its maximal subpart (>= 1).
// The ranges are those of the Unicode Standard, table 3-7.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t need;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned b = byte(i + k);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad = k + 1;
  }
  return need + 1;
}

// The top bits of the eight bytes at `p`.
std::uint64_t top_bits(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w & 0x8080808080808080u;
}

// Whether the `len` bytes at `p`, fewer than sixteen, are all ASCII; words
// that overlap cover them without a loop.
bool all_ascii(const char* p, std::size_t len) {
  if (len >= 8) return (top_bits(p) | top_bits(p + len - 8)) == 0;
  if (len >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + len - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  unsigned char any = 0;
  for (std::size_t k = 0; k < len; ++k) any |= static_cast<unsigned char>(p[k]);
  return any < 0x80;
}

// How many bytes precede the first one whose top bit is set in `bits`
// (which is not zero), in memory order.
std::size_t before_first(std::uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(bits)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(bits)) / 8;
  }
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto byte = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1: return byte(i);
    case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    default:
      return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
             (byte(i + 3) & 0x3F);
  }
}

// The White_Space characters below U+0080: tab to carriage return, and space.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the White_Space character that ends at s[end - 1], or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (const auto c = code_point_at(s, end - len); c && c->size == len) return is_white_space(c->value) ? len : 0;
  }
  return 0;
}

}  // namespace

std::optional<CodePoint> code_point_at(std::string_view s, std::size_t i) {
  std::size_t bad;
  const std::size_t len = sequence_at(s, i, bad);
  if (len == 0) return std::nullopt;
  return CodePoint{decode(s, i, len), len};
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = code_point_at(s, i);
  return c && is_white_space(c->value) ? c->size : 0;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Most values end in an ASCII byte, which is white space or a character
    // by itself; only a byte above it needs the sequence it ends.
    const auto last = static_cast<unsigned char>(s[end - 1]);
    std::size_t len;
    if (last < 0x80) {
      len = is_ascii_white_space(last) ? 1 : 0;
    } else {
      len = white_space_before(s, end);
    }
    if (len == 0) break;
    end -= len;
  }
  return s.substr(0, end);
}

namespace {

// Where the White_Space characters at the start of s end.
std::size_t leading_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto first = static_cast<unsigned char>(s[begin]);
    std::size_t len;
    if (first < 0x80) {
      len = is_ascii_white_space(first) ? 1 : 0;
    } else {
      len = white_space_at(s, begin);
    }
    if (len == 0) break;
    begin += len;
  }
  return begin;
}

}  // namespace

std::string_view trim(std::string_view s) { return trim_end(s.substr(leading_white_space(s))); }

// Blank when white space runs to the end; the end need not be looked at.
bool is_blank(std::string_view s) { return leading_white_space(s) == s.size(); }

bool is_valid_utf8(std::string_view s) {
  // Every value a database sends is checked, so this is on the hot path.
  // From about this length on, the vectorised check of simdjson beats the
  // loop below even on plain ASCII, and by far on text in other scripts;
  // below it, its set-up costs more than the loop.
  constexpr std::size_t vectorised_from = 64;
  if (s.size() >= vectorised_from) return simdjson::validate_utf8(s.data(), s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    // Runs of ASCII are the common case: they are passed sixteen bytes at a
    // time, and a block holding other bytes is entered at the first of them,
    // so text with a few accented letters stays on the fast path.
    if (n - i >= 16) {
      const std::uint64_t a = top_bits(s.data() + i), b = top_bits(s.data() + i + 8);
      if ((a | b) == 0) {
        i += 16;
        continue;
      }
      i += a != 0 ? before_first(a) : 8 + before_first(b);
    } else {
      // The last few bytes (all of a short value), most often all ASCII:
      // tested together rather than one branch a byte.
      if (all_ascii(s.data() + i, n - i)) return true;
      while (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    }
    std::size_t bad;
    const std::size_t len = sequence_at(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of well-formed bytes
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t len = sequence_at(s, i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += bad;
    run = i;
  }
  out.append(s.substr(run));
}

std::string_view repaired_utf8(std::string_view s, std::string& scratch) {
  if (is_valid_utf8(s)) return s;
  scratch.clear();
  append_utf8_lossy(scratch, s);
  return scratch;
}

// Bidirectional overrides in particular could reorder a message on a terminal.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && is_white_space(c)) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x180E: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

namespace {

void append_printable(std::string& out, std::string_view s, bool escape_quote) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto at = code_point_at(s, i);
    if (!at) {
      // A byte that is no character at all; show that something was there.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const char32_t c = at->value;
    const std::size_t len = at->size;
    switch (c) {
      case '"':
        out += escape_quote ? "\\\"" : "\"";
        break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && (c >> shift) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += hex_digits[(c >> shift) & 0xF];
          out += '}';
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  append_printable(out, s, false);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  append_printable(out, s, true);
  out += '"';
  return out;
}

}  // namespace base
