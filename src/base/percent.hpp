#pragma once
// Percent-decoding of URL parts (RFC 3986), shared by the connection-text parsers.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The decoded bytes, or nullopt when a '%' is not followed by two hex digits.
// The result is bytes: a user name or password need not be UTF-8.
std::optional<std::string> percent_decode(std::string_view s);

// Decodes what can be decoded and keeps a broken escape as written. For look-ups
// that must not fail, such as finding a password key in an otherwise invalid text.
std::string percent_decode_lenient(std::string_view s);

}  // namespace base
