// Masking a secret in text shown beside an error: whatever the text and the
// secret, the result holds the secret in no letter case and is one printable
// line; with nothing to hide it is the text as base::printable shows it.
// The first byte gives the secret's length (up to 31), the secret follows,
// the text is the rest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "base/unicode.hpp"
#include "fuzz_support.hpp"

namespace {

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool holds(std::string_view text, std::string_view secret) {
  return folded(text).find(folded(secret)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const std::size_t length = static_cast<unsigned char>(input[0]) % 32;
  input.remove_prefix(1);
  const std::string_view secret = input.substr(0, length);
  const std::string_view text = input.substr(secret.size());

  const std::string out = base::mask_secret(text, secret);
  if (!secret.empty()) FUZZ_CHECK(!holds(out, secret));
  FUZZ_CHECK(base::is_valid_utf8(out));
  for (std::size_t i = 0; i < out.size();) {
    const auto c = base::code_point_at(out, i);
    FUZZ_CHECK(c.has_value());
    FUZZ_CHECK(!base::is_unprintable(c->value));
    i += c->size;
  }
  const std::string plain = base::printable(text);
  if (secret.empty() || (!holds(text, secret) && !holds(plain, secret))) FUZZ_CHECK(out == plain);
  FUZZ_CHECK(base::mask_secret(text, secret) == out);
  return 0;
}
