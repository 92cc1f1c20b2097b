#pragma once
// Base64 in the standard alphabet with padding (RFC 4648, section 4): the
// SCRAM exchange and the bodies of PEM sections.

#include <expected>
#include <string>
#include <string_view>

namespace base {

// Why a text is not base64, in the order the decoder looks.
enum class Base64Fault {
  Length,      // not a whole number of four-character groups
  Padding,     // '=' closing a group before the last
  Character,   // a character outside the alphabet, '=' included where it cannot pad
  SpareBits,   // the last character's bits beyond the last byte are not zero
};

// Whether those spare bits must be zero. Where they must, every byte string
// has exactly one spelling, as a proof compared by its bytes needs.
enum class SpareBits { MustBeZero, Ignored };

std::string base64_encode(std::string_view bytes);

// The bytes `text` spells; nothing but the alphabet and the padding may
// appear, white space included.
std::expected<std::string, Base64Fault> base64_decode(std::string_view text,
                                                      SpareBits spare = SpareBits::MustBeZero);

}  // namespace base
