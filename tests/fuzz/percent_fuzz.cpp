// Percent-decoding: the strict and the lenient decoder agree wherever the
// strict one succeeds, and every byte escaped decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/percent.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto strict = base::percent_decode(text);
  const std::string lenient = base::percent_decode_lenient(text);
  if (strict) {
    FUZZ_CHECK(*strict == lenient);
  } else {
    FUZZ_CHECK(text.find('%') != std::string_view::npos);
  }
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(strict && *strict == text);
  FUZZ_CHECK(lenient.size() <= text.size());

  // Escapes in either case of hex digit, chosen by the byte's position.
  std::string escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* digits = i % 2 == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(text[i]);
    escaped += '%';
    escaped += digits[byte >> 4];
    escaped += digits[byte & 0xf];
  }
  const auto decoded = base::percent_decode(escaped);
  FUZZ_CHECK(decoded && *decoded == text);
  FUZZ_CHECK(base::percent_decode_lenient(escaped) == text);
  return 0;
}
