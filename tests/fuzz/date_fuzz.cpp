// Publication dates: whatever the text, the result has the one UTC shape with
// every field in range, and a normalized date that names a calendar day reads
// back as itself.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "date/normalize.hpp"
#include "fuzz_support.hpp"

namespace {

struct Fields {
  std::int64_t year;
  int month, day, hour, minute, second;
  bool four_character_year;
};

int two_digits(std::string_view s, std::size_t at) {
  const char a = s[at], b = s[at + 1];
  FUZZ_CHECK(a >= '0' && a <= '9' && b >= '0' && b <= '9');
  return (a - '0') * 10 + (b - '0');
}

// The shape "YYYY-MM-DDTHH:MM:SSZ", a year of at least four characters where a
// minus sign counts as one.
Fields parse_output(std::string_view s) {
  FUZZ_CHECK(s.size() >= 20);
  const std::string_view year = s.substr(0, s.size() - 16);
  const std::string_view rest = s.substr(year.size());
  FUZZ_CHECK(rest[0] == '-' && rest[3] == '-' && rest[6] == 'T' && rest[9] == ':' && rest[12] == ':' && rest[15] == 'Z');
  const std::size_t sign = year[0] == '-' ? 1 : 0;
  const std::string_view digits = year.substr(sign);
  FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
  // No zero padding beyond four characters.
  FUZZ_CHECK(year.size() <= 4 || digits[0] != '0');
  Fields f{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f.year);
  FUZZ_CHECK(ec == std::errc{} && end == digits.data() + digits.size());
  if (sign != 0) f.year = -f.year;
  f.four_character_year = year.size() == 4;
  f.month = two_digits(rest, 1);
  f.day = two_digits(rest, 4);
  f.hour = two_digits(rest, 7);
  f.minute = two_digits(rest, 10);
  f.second = two_digits(rest, 13);
  return f;
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto normalized = date::normalize_date(fuzz::as_text(data, size));
  if (!normalized) return 0;
  const std::string_view out = normalized->view();
  FUZZ_CHECK(out.size() <= normalized->bytes.size());
  const Fields f = parse_output(out);
  FUZZ_CHECK(f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31);
  FUZZ_CHECK(f.hour < 24 && f.minute < 60 && f.second < 60);

  // A date alone is written as read (2023-02-31 stays), so only a real calendar
  // day is expected to come back unchanged.
  if (f.four_character_year && f.day <= days_in_month(f.year, f.month)) {
    const auto again = date::normalize_date(out);
    FUZZ_CHECK(again && again->view() == out);
  }
  return 0;
}
