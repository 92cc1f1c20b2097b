#include "date/normalize.hpp"

#include <cstdint>
#include <string_view>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/unicode.hpp"

namespace date {
namespace {

// The mail form's year may be any 64-bit number. A year this far from 1970
// cannot give a total of seconds within 64 bits (the limit is about 292
// billion years), so it is refused before any arithmetic; below it every day
// count fits easily and only the seconds need checked arithmetic.
constexpr std::int64_t year_limit = 1'000'000'000'000;

struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t correction = 0;  // seconds added to the written local time to reach UTC
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A field of exactly two bytes: two digits, a plus sign and a digit, or (when
// `is_signed`) a minus sign and a digit.
std::optional<std::int64_t> two_chars(std::string_view f, bool is_signed) {
  if (f.size() != 2 || !base::is_ascii_digit(f[1])) return std::nullopt;
  const std::int64_t low = f[1] - '0';
  if (base::is_ascii_digit(f[0])) return (f[0] - '0') * 10 + low;
  if (f[0] == '+') return low;
  if (f[0] == '-' && is_signed) return -low;
  return std::nullopt;
}

// The numeric form's year: four digits, or a sign and three digits.
std::optional<std::int64_t> four_char_year(std::string_view f) {
  if (f.size() != 4) return std::nullopt;
  for (std::size_t i = 1; i < 4; ++i) {
    if (!base::is_ascii_digit(f[i])) return std::nullopt;
  }
  const std::int64_t low = (f[1] - '0') * 100 + (f[2] - '0') * 10 + (f[3] - '0');
  if (base::is_ascii_digit(f[0])) return (f[0] - '0') * 1000 + low;
  if (f[0] == '+') return low;
  if (f[0] == '-') return -low;
  return std::nullopt;
}

// Digits with an optional leading sign (minus only when T is signed), the
// whole word, within the range of T.
template <class T>
std::optional<T> decimal(std::string_view w) {
  if (w.starts_with('+')) {
    w.remove_prefix(1);
    if (w.starts_with('-')) return std::nullopt;
  }
  return base::parse_decimal<T>(w);
}

struct Time {
  std::int64_t hour, minute, second;
};

// hh:mm or hh:mm:ss at the start of `t`; what follows is not looked at.
std::optional<Time> read_time(std::string_view t) {
  if (t.size() < 5 || t[2] != ':') return std::nullopt;
  const auto hour = two_chars(t.substr(0, 2), true);
  const auto minute = two_chars(t.substr(3, 2), true);
  if (!hour || !minute) return std::nullopt;
  if (t.size() == 5 || t[5] != ':') return Time{*hour, *minute, 0};
  if (t.size() < 8) return std::nullopt;
  const auto second = two_chars(t.substr(6, 2), true);
  if (!second) return std::nullopt;
  return Time{*hour, *minute, *second};
}

struct ZoneName {
  std::string_view name;
  std::int64_t correction;
};
constexpr ZoneName zone_names[] = {
    {"UT", 0},       {"UTC", 0},      {"GMT", 0},      {"EST", 18000}, {"EDT", 14400}, {"CST", 21600},
    {"CDT", 18000},  {"MST", 25200},  {"MDT", 21600},  {"PST", 28800}, {"PDT", 25200},
};

// The correction in seconds that a zone text asks for.
std::optional<std::int64_t> read_zone(std::string_view z) {
  z = base::trim(z);
  if (z.empty() || z == "z" || z == "Z") return 0;
  // An offset, the form a database writes, is told apart before any name.
  if (z[0] != '+' && z[0] != '-') {
    for (const auto& n : zone_names) {
      if (z == n.name) return n.correction;
    }
    return std::nullopt;
  }
  // Only the digits count, wherever they stand: "+02:00 (CEST)" is four digits.
  char digits[6];
  std::size_t count = 0;
  for (std::size_t i = 1; i < z.size(); ++i) {
    if (!base::is_ascii_digit(z[i])) continue;
    if (count == 6) return std::nullopt;
    digits[count++] = z[i];
  }
  if (count != 2 && count != 4 && count != 6) return std::nullopt;
  const std::int64_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const std::int64_t minutes = count == 2 ? 0 : (digits[2] - '0') * 10 + (digits[3] - '0');
  const std::int64_t offset = hours * 3600 + minutes * 60;
  return z[0] == '+' ? -offset : offset;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, in eras of 400
// years counted from 1 March. Linear in `day`, so a day past the end of its
// month runs on into the next.
// `year` is within year_limit.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day;
};

// `days` is a 64-bit count of seconds divided by 86400, far from overflowing here.
Civil civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void put_two(DateText& out, std::int64_t v) {
  out.bytes[out.size++] = static_cast<char>('0' + v / 10);
  out.bytes[out.size++] = static_cast<char>('0' + v % 10);
}

// The output shape; nothing when the year does not fit the text.
std::optional<DateText> format(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                               std::int64_t minute, std::int64_t second) {
  DateText out;
  // The year in decimal, at least four characters with a minus sign counting as one.
  char digits[20];
  std::size_t n = 0;
  const bool negative = year < 0;
  std::uint64_t magnitude = negative ? static_cast<std::uint64_t>(-(year + 1)) + 1 : static_cast<std::uint64_t>(year);
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  const std::size_t width = negative ? 3 : 4;
  const std::size_t padded = n < width ? width : n;
  if ((negative ? 1 : 0) + padded + 16 > out.bytes.size()) return std::nullopt;
  if (negative) out.bytes[out.size++] = '-';
  for (std::size_t i = n; i < padded; ++i) out.bytes[out.size++] = '0';
  while (n != 0) out.bytes[out.size++] = digits[--n];
  out.bytes[out.size++] = '-';
  put_two(out, month);
  out.bytes[out.size++] = '-';
  put_two(out, day);
  out.bytes[out.size++] = 'T';
  put_two(out, hour);
  out.bytes[out.size++] = ':';
  put_two(out, minute);
  out.bytes[out.size++] = ':';
  put_two(out, second);
  out.bytes[out.size++] = 'Z';
  return out;
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// True when the fields already name a UTC time within its day and a day within
// its month, so that the calendar arithmetic would give them back unchanged.
bool already_normal(const Fields& f) {
  constexpr std::int64_t month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.correction != 0 || f.year < -9999 || f.year > 9999 || f.month < 1 || f.month > 12) return false;
  const std::int64_t days = month_days[f.month - 1] + (f.month == 2 && is_leap(f.year) ? 1 : 0);
  return f.day >= 1 && f.day <= days && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 &&
         f.second >= 0 && f.second <= 59;
}

// The instant in UTC. Nothing when the total of seconds leaves the signed
// 64-bit range, which only a year hundreds of billions of years out can do.
std::optional<DateText> to_utc(const Fields& f) {
  // The common case, a time the database wrote in UTC, needs no arithmetic.
  if (already_normal(f)) return format(f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (f.year > year_limit || f.year < -year_limit) return std::nullopt;
  // The time fields and the correction come to at most a few hundred thousand
  // seconds either way; they are folded into the day count first, so that the
  // one product that can leave 64 bits is checked on its own.
  const std::int64_t rest = f.hour * 3600 + f.minute * 60 + f.second + f.correction;
  const std::int64_t day_count = days_from_civil(f.year, f.month, f.day) + floor_div(rest, 86400);
  const std::int64_t seconds = rest - floor_div(rest, 86400) * 86400;
  // Does day_count × 86400 + seconds fit in 64 bits? Before 1970 the day is
  // taken one later with the seconds counted back from its end, so that a
  // product out of range means a total out of range.
  const std::int64_t whole_days = day_count < 0 ? day_count + 1 : day_count;
  const std::int64_t part = day_count < 0 ? seconds - 86400 : seconds;
  std::int64_t total;
  if (__builtin_mul_overflow(whole_days, std::int64_t{86400}, &total) || __builtin_add_overflow(total, part, &total)) {
    return std::nullopt;
  }
  const Civil c = civil_from_days(day_count);
  return format(c.year, c.month, c.day, seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<DateText> numeric_form(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto year = four_char_year(s.substr(0, 4));
  const auto month = two_chars(s.substr(5, 2), false);
  const auto day = two_chars(s.substr(8, 2), false);
  if (!year || !month || *month < 1 || *month > 12 || !day || *day < 1 || *day > 31) return std::nullopt;
  // A date alone is written as it was read, without calendar arithmetic.
  if (s.size() == 10) return format(*year, *month, *day, 0, 0, 0);
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const std::string_view r = s.substr(11);
  const auto time = read_time(r);
  if (!time) return std::nullopt;
  std::size_t end = r.size() >= 6 && r[5] == ':' ? 8 : 5;
  // A fraction of a second is dropped, not rounded.
  if (end < r.size() && r[end] == '.') {
    ++end;
    while (end < r.size() && base::is_ascii_digit(r[end])) ++end;
  }
  const auto correction = read_zone(r.substr(end));
  if (!correction) return std::nullopt;
  return to_utc({*year, *month, *day, time->hour, time->minute, time->second, *correction});
}

// The next word of `s` from `pos`, which is moved past it and the white space after it.
std::optional<std::string_view> next_word(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < s.size() && base::white_space_at(s, pos) == 0) ++pos;
  const std::string_view word = s.substr(start, pos - start);
  while (pos < s.size()) {
    const std::size_t len = base::white_space_at(s, pos);
    if (len == 0) break;
    pos += len;
  }
  return word;
}

constexpr std::string_view month_names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};

std::optional<std::int64_t> read_month(std::string_view w) {
  if (w.size() < 3) return std::nullopt;
  char lower[3];
  for (std::size_t i = 0; i < 3; ++i) lower[i] = base::ascii_lower(w[i]);
  for (std::size_t m = 0; m < 12; ++m) {
    if (std::string_view(lower, 3) == month_names[m]) return static_cast<std::int64_t>(m + 1);
  }
  return std::nullopt;
}

std::optional<DateText> mail_form(std::string_view s) {
  // Whatever stands before the first ", " (normally a weekday) is not checked.
  if (const auto comma = s.find(", "); comma != std::string_view::npos) s.remove_prefix(comma + 2);
  s = base::trim(s);
  std::size_t pos = 0;
  const auto day_word = next_word(s, pos);
  const auto month_word = next_word(s, pos);
  const auto year_word = next_word(s, pos);
  if (!day_word || !month_word || !year_word) return std::nullopt;
  const auto day = decimal<std::uint32_t>(*day_word);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  const auto month = read_month(*month_word);
  if (!month) return std::nullopt;
  auto year = decimal<std::int64_t>(*year_word);
  if (!year) return std::nullopt;
  if (year_word->size() == 2) *year += *year < 70 ? 2000 : 1900;
  Fields f{*year, *month, *day, 0, 0, 0, 0};
  if (const auto time_word = next_word(s, pos)) {
    const auto time = read_time(*time_word);
    if (!time) return std::nullopt;
    f.hour = time->hour;
    f.minute = time->minute;
    f.second = time->second;
    if (const auto zone_word = next_word(s, pos)) {
      const auto correction = read_zone(*zone_word);
      if (!correction) return std::nullopt;
      f.correction = *correction;
    }
  }
  return to_utc(f);
}

}  // namespace

std::optional<DateText> normalize_date(std::string_view text) {
  const std::string_view s = base::trim(text);
  if (auto numeric = numeric_form(s)) return numeric;
  return mail_form(s);
}

}  // namespace date
