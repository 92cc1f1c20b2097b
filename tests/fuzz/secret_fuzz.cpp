// Masking a secret in text shown beside an error: whatever the text and the
// secret, the result holds the secret in no letter case and is one printable
// line; with nothing to hide it is the text as base::printable shows it.
// The first byte gives the secret's length (up to 31) in its low five bits,
// the secret follows, the text is the rest. The high three bits, when not
// zero, cut the text into pieces of that many bytes, by turns words that may
// carry the secret and fixed words (base::ShownText): an occurrence that
// lies wholly in fixed words stays, and the line is printable all the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

void check_printable(const std::string& out) {
  FUZZ_CHECK(base::is_valid_utf8(out));
  for (std::size_t i = 0; i < out.size();) {
    const auto c = base::code_point_at(out, i);
    FUZZ_CHECK(c.has_value());
    FUZZ_CHECK(!base::is_unprintable(c->value));
    i += c->size;
  }
}

void pieces(std::string_view text, std::string_view secret, std::size_t piece) {
  base::ShownText shown;
  std::vector<bool> carries;
  bool plain_pieces = true;
  for (std::size_t at = 0, i = 0; at < text.size(); at += piece, ++i) {
    const std::string_view part = text.substr(at, piece);
    const bool carry = i % 2 == 0;
    shown += carry ? base::ShownText(part) : base::ShownText::fixed(part);
    carries.insert(carries.end(), part.size(), carry);
    plain_pieces = plain_pieces && base::printable(part) == part;
  }
  FUZZ_CHECK(shown.plain() == text);
  const std::string out = shown.masked(secret);
  check_printable(out);
  FUZZ_CHECK(shown.masked(secret) == out);
  // Where no piece needs escaping and no occurrence touches a byte that may
  // carry the secret, the text is shown as it stands, fixed words and all.
  if (!plain_pieces) return;
  const std::string f = folded(text), s = folded(secret);
  for (std::size_t at = s.empty() ? std::string::npos : f.find(s); at != std::string::npos; at = f.find(s, at + 1)) {
    for (std::size_t k = at; k < at + s.size(); ++k) {
      if (carries[k]) return;
    }
  }
  FUZZ_CHECK(out == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const std::size_t length = static_cast<unsigned char>(input[0]) % 32;
  const std::size_t piece = static_cast<unsigned char>(input[0]) >> 5;
  input.remove_prefix(1);
  const std::string_view secret = input.substr(0, length);
  const std::string_view text = input.substr(secret.size());

  if (piece != 0) {
    pieces(text, secret, piece);
    return 0;
  }
  const std::string out = base::mask_secret(text, secret);
  if (!secret.empty()) FUZZ_CHECK(!holds(out, secret));
  check_printable(out);
  FUZZ_CHECK(base::ShownText(text).masked(secret) == out);
  const std::string plain = base::printable(text);
  if (secret.empty() || (!holds(text, secret) && !holds(plain, secret))) FUZZ_CHECK(out == plain);
  FUZZ_CHECK(base::mask_secret(text, secret) == out);
  return 0;
}
