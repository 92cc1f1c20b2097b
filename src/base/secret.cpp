#include "base/secret.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace base {
namespace {

bool same_at(std::string_view text, std::size_t at, std::string_view secret) {
  for (std::size_t k = 0; k < secret.size(); ++k) {
    if (ascii_lower(text[at + k]) != ascii_lower(secret[k])) return false;
  }
  return true;
}

// Where `secret` occurs in `text` over at least one byte that `may_carry`
// marks, a server folding or quoting what it echoes included: [start, end)
// of each run of such occurrences that overlap, in order. Occurrences that
// only touch stay apart, so that two read as two.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text, std::string_view secret,
                                                             const std::vector<bool>& may_carry) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (secret.size() > text.size()) return runs;
  for (std::size_t at = 0; at + secret.size() <= text.size(); ++at) {
    if (!same_at(text, at, secret)) continue;
    const std::size_t end = at + secret.size();
    if (std::find(may_carry.begin() + static_cast<std::ptrdiff_t>(at), may_carry.begin() + static_cast<std::ptrdiff_t>(end),
                  true) == may_carry.begin() + static_cast<std::ptrdiff_t>(end)) {
      continue;
    }
    if (!runs.empty() && at < runs.back().second) {
      runs.back().second = end;
    } else {
      runs.emplace_back(at, end);
    }
  }
  return runs;
}

// The character a mask is made of: one that is no part of the secret in any
// case, so that a mask can never be part of an occurrence, and masking once
// leaves none behind. An asterisk when it can be; else another that reads as
// a mask; else any printable ASCII character that is no letter.
std::optional<char> mask_character(std::string_view secret) {
  const auto usable = [&](char c) {
    for (const char s : secret) {
      if (ascii_lower(s) == c) return false;
    }
    return true;
  };
  for (const char c : std::string_view("*#~=")) {
    if (usable(c)) return c;
  }
  for (char c = '!'; c <= '~'; ++c) {
    if (!is_ascii_alpha(c) && usable(c)) return c;
  }
  return std::nullopt;
}

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text`'s bytes [from, to) as base::printable shows them, appended to
// `out`, each printable run marked in `out_carry` as its bytes are in
// `carry`: a run of one sort is escaped on its own.
void append_shown(std::string& out, std::vector<bool>& out_carry, std::string_view text,
                  const std::vector<bool>& carry, std::size_t from, std::size_t to) {
  while (from < to) {
    std::size_t end = from;
    while (end < to && carry[end] == carry[from]) ++end;
    const std::string shown = printable(text.substr(from, end - from));
    out += shown;
    out_carry.insert(out_carry.end(), shown.size(), carry[from]);
    from = end;
  }
}

}  // namespace

std::string mask_secret(std::string_view text, std::string_view secret) { return ShownText(text).masked(secret); }

ShownText ShownText::fixed(std::string_view words) {
  ShownText out;
  out.text_.assign(words);
  out.may_carry_.assign(words.size(), false);
  return out;
}

ShownText& ShownText::operator+=(const ShownText& more) {
  text_ += more.text_;
  may_carry_.insert(may_carry_.end(), more.may_carry_.begin(), more.may_carry_.end());
  return *this;
}

std::string ShownText::masked(std::string_view secret) const {
  std::string shown;
  std::vector<bool> carry;
  if (secret.empty()) {
    append_shown(shown, carry, text_, may_carry_, 0, text_.size());
    return shown;
  }
  const std::optional<char> mask_char = mask_character(secret);
  if (!mask_char) {
    // Nothing can stand in for the secret: what may carry it is left out.
    for (std::size_t from = 0; from < text_.size();) {
      std::size_t end = from;
      while (end < text_.size() && may_carry_[end] == may_carry_[from]) ++end;
      if (!may_carry_[from]) shown += printable(std::string_view(text_).substr(from, end - from));
      from = end;
    }
    return shown;
  }
  const std::string mask(3, *mask_char);

  // The secret as it stands in the text, before escaping: escaped, it would
  // no longer match (a line feed inside it, for one).
  std::size_t from = 0;
  for (const auto& [start, end] : occurrences(text_, secret, may_carry_)) {
    append_shown(shown, carry, text_, may_carry_, from, start);
    shown += mask;
    carry.insert(carry.end(), mask.size(), false);
    from = end;
  }
  append_shown(shown, carry, text_, may_carry_, from, text_.size());

  // Then the secret as the escaping may spell it anew (a backslash it holds,
  // doubled next to another). Masks are not part of any occurrence, so this
  // finds every one that is left. A mask covers whole characters, so that the
  // line stays UTF-8 when a secret that is not matches inside one.
  auto left = occurrences(shown, secret, carry);
  if (left.empty()) return shown;
  std::string out;
  from = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    auto [start, end] = left[i];
    while (continues_character(shown[start])) --start;
    while (end < shown.size() && continues_character(shown[end])) ++end;
    // Widened, a run may reach the next: they make one mask.
    while (i + 1 < left.size() && left[i + 1].first < end) {
      end = std::max(end, left[++i].second);
      while (end < shown.size() && continues_character(shown[end])) ++end;
    }
    out.append(shown, from, start - from);
    out += mask;
    from = end;
  }
  out.append(shown, from, std::string::npos);
  return out;
}

}  // namespace base
