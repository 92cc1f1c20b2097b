// UTF-8 checking and lossy decoding: the validator and the lossy decoder agree
// on what is valid, lossy output is always valid, and trimming only ever
// removes White_Space from the ends of valid text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode.hpp"
#include "fuzz_support.hpp"

namespace {

// The first and the last code point of non-empty valid UTF-8.
char32_t first_code_point(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xE0) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (b(0) < 0xF0) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}
char32_t last_code_point(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return first_code_point(s.substr(start));
}

// The checks on valid text.
void check_trim(std::string_view s) {
  const std::string_view trimmed = base::trim(s);
  const std::string_view end_trimmed = base::trim_end(s);
  // Views into s: trim_end keeps the start, trim keeps the end of trim_end.
  FUZZ_CHECK(end_trimmed.data() == s.data() && end_trimmed.size() <= s.size());
  FUZZ_CHECK(trimmed.empty() == end_trimmed.empty());
  if (!trimmed.empty()) {
    FUZZ_CHECK(trimmed.data() >= s.data() &&
               trimmed.data() + trimmed.size() == end_trimmed.data() + end_trimmed.size());
  }
  FUZZ_CHECK(base::trim(trimmed) == trimmed);
  FUZZ_CHECK(base::is_blank(s) == trimmed.empty());
  FUZZ_CHECK(base::is_valid_utf8(trimmed));
  if (!trimmed.empty()) {
    FUZZ_CHECK(!base::is_white_space(first_code_point(trimmed)));
    FUZZ_CHECK(!base::is_white_space(last_code_point(trimmed)));
  }
  // Only White_Space was removed.
  const std::size_t front = trimmed.empty() ? s.size() : static_cast<std::size_t>(trimmed.data() - s.data());
  for (std::string_view cut : {s.substr(0, front), s.substr(std::max(front, end_trimmed.size()))}) {
    while (!cut.empty()) {
      FUZZ_CHECK(base::is_white_space(first_code_point(cut)));
      std::size_t length = 1;
      while (length < cut.size() && (static_cast<unsigned char>(cut[length]) & 0xC0) == 0x80) ++length;
      cut.remove_prefix(length);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(text);

  // Appending keeps what was there.
  std::string lossy = "\xE2\x82";  // a cut sequence already in the buffer stays as it is
  base::append_utf8_lossy(lossy, text);
  FUZZ_CHECK(lossy.starts_with("\xE2\x82"));
  const std::string_view appended = std::string_view(lossy).substr(2);
  FUZZ_CHECK(base::is_valid_utf8(appended));
  FUZZ_CHECK(valid == (appended == text));
  // Each replacement stands for at least one byte of the input.
  FUZZ_CHECK(appended.size() <= 3 * text.size());

  if (valid) {
    check_trim(text);
  } else {
    check_trim(appended);
    // Whatever the bytes, trim stays inside them.
    const std::string_view trimmed = base::trim(text);
    FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  }
  return 0;
}
