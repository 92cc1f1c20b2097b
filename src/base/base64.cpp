/*
 * Converts between bytes and text by packing each group of three bytes, or four characters, into
 * the low 24 bits of one integer. Encoding cannot fail; decoding returns the first fault it meets
 * and drops what it had decoded. Both directions rest on the one alphabet, whose inverse table is
 * computed at compile time.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's six bits, or -1 for a character outside the alphabet.
constexpr std::array<std::int8_t, 256> sextets = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 characters and the rest is padding: "M" gives the bits 0x4D0000, then
      // "TQ==".
      out += k <= n ? alphabet[bits >> (18 - 6 * k) & 0x3F] : '=';
    }
  }
  return out;
}

std::expected<std::string, Base64Fault> base64_decode(std::string_view text, SpareBits spare) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Fault::Length);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view group = text.substr(i, 4);
    std::size_t padding = 0;
    // Only a closing '=' counts as padding; one elsewhere, as in "A=BC", reaches the table and
    // fails as a character.
    if (group[3] == '=') padding = group[2] == '=' ? 2 : 1;
    if (padding > 0 && i + 4 != text.size()) return std::unexpected(Base64Fault::Padding);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const std::int8_t v = sextets[static_cast<unsigned char>(group[k])];
      if (v < 0) return std::unexpected(Base64Fault::Character);
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    // Shifting a short group up to 24 bits lets the same byte positions serve every group. "TR=="
    // becomes 0x4D1000, whose low 16 bits are not zero, so the strict mode refuses it, while
    // "TQ==" becomes 0x4D0000 and passes.
    bits <<= 6 * padding;
    // One padding character leaves two spare bits, two leave four.
    if (spare == SpareBits::MustBeZero && (bits & ((1u << (8 * padding)) - 1)) != 0) {
      return std::unexpected(Base64Fault::SpareBits);
    }
    out.push_back(static_cast<char>(bits >> 16 & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace base
