#pragma once
// UTF-8 helpers shared by every subsystem: white space in the Unicode sense,
// validation, and lossy decoding for bytes that come from a database.

#include <string>
#include <string_view>

namespace base {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends. The input must be valid UTF-8;
// bytes that do not form a code point are never taken for white space.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when nothing is left after trim().
bool is_blank(std::string_view s);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Appends s to out, replacing each maximal ill-formed subsequence with U+FFFD
// (the Unicode Standard's "substitution of maximal subparts").
void append_utf8_lossy(std::string& out, std::string_view s);

// True for characters that would not show, or would mislead, in a line on a
// terminal: controls, White_Space other than the space, invisible formatting.
bool is_unprintable(char32_t c);

// `s` as the user should read it in an error line or the note: backslash, tab,
// CR, LF and NUL in their backslash forms, other unprintable characters as
// \u{hex}, and each byte that starts no character as \u{fffd}, so that a name
// can neither break the line nor pass for something it is not.
std::string printable(std::string_view s);

// printable(s) between quotation marks, a quotation mark inside escaped.
std::string quoted(std::string_view s);

}  // namespace base
