#pragma once
// Publication dates: the numeric (ISO 8601 / RFC 3339) and the mail (RFC 5322)
// forms, normalized to one UTC shape such as 2003-07-01T08:52:37Z.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace date {

// The normalized text, held inline so that a row's date costs no allocation.
struct DateText {
  std::array<char, 48> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// The UTC timestamp the text denotes, or nothing when it is in neither form.
// Pure: no clock, locale or time-zone database; never overflows.
std::optional<DateText> normalize_date(std::string_view text);

}  // namespace date
