#pragma once
// UTF-8 helpers shared by every subsystem: white space in the Unicode sense,
// validation, and lossy decoding for bytes that come from a database.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// One character of UTF-8 text: its code point and the bytes its sequence takes.
struct CodePoint {
  char32_t value;
  std::size_t size;
};

// The character whose sequence starts at s[i] (i < s.size()), or nullopt when
// the bytes there are no well-formed sequence (an overlong, a surrogate, a
// value over U+10FFFF, a lone or cut sequence).
std::optional<CodePoint> code_point_at(std::string_view s, std::size_t i);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The length of the White_Space character whose sequence starts at s[i]
// (i < s.size()), or 0 when another character or an ill-formed sequence does.
std::size_t white_space_at(std::string_view s, std::size_t i);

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

// `s` itself when it is valid UTF-8; otherwise its lossy decoding, made in
// `scratch` (whose room is reused), which the view returned then points into.
std::string_view repaired_utf8(std::string_view s, std::string& scratch);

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
