#include "rows/compose.hpp"

#include <cstddef>
#include <cstdint>

#include "base/unicode.hpp"

namespace rows {
namespace {

// The query without white space around it and without the semicolons that end it.
std::string_view clean_query(std::string_view query) {
  query = base::trim(query);
  while (!query.empty() && query.back() == ';') query.remove_suffix(1);
  return base::trim_end(query);
}

// A text of semicolons and white space only is no statement, even when a
// semicolon stands before white space and so survives the cleaning.
bool is_empty_statement(std::string_view cleaned) {
  while (!cleaned.empty()) {
    cleaned = base::trim(cleaned);
    if (cleaned.empty() || cleaned.front() != ';') break;
    cleaned.remove_prefix(1);
  }
  return cleaned.empty();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A name that needs no escaping inside either dialect's identifier quotes.
bool is_plain_column_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  for (const char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

// Characters that would not show, or would mislead, in an error line: controls,
// white space other than the space, and invisible formatting (bidirectional
// overrides in particular, which could reorder the message on a terminal).
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && base::is_white_space(c)) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x180E: case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// Decodes the well-formed UTF-8 sequence at s[i]; returns its length, or 0 for
// a byte that does not start one.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
  const auto byte = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  std::size_t len = 0;
  const char32_t b0 = byte(i);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size() || !base::is_valid_utf8(s.substr(i, len))) return 0;
  c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  return len;
}

// The name as the user should read it in a message, between quotation marks.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(name, i, c);
    if (len == 0) {
      // A byte that is no character at all; show that something was there.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && (c >> shift) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
          out += '}';
        } else {
          out.append(name.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// A string literal that reads back as `value` whatever standard_conforming_strings
// is: a backslash only appears inside an escape-string literal, where it is doubled.
std::string postgresql_literal(std::string_view value) {
  const bool escape_form = value.find('\\') != std::string_view::npos;
  std::string out = escape_form ? "E'" : "'";
  for (const char c : value) {
    if (c == '\'' || (escape_form && c == '\\')) out += c;
    out += c;
  }
  out += '\'';
  return out;
}

// A string literal that reads back as `value` under every sql_mode: a value with
// a backslash is sent as hexadecimal UTF-8 bytes, since NO_BACKSLASH_ESCAPES
// decides whether a backslash escapes.
std::string mysql_literal(std::string_view value) {
  if (value.find('\\') != std::string_view::npos) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "_utf8mb4 X'";
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      out += digits[b >> 4];
      out += digits[b & 0xF];
    }
    out += '\'';
    return out;
  }
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

base::Result<std::string> compose_query(base::SourceKind kind, std::string_view query,
                                        const std::optional<std::string>& cursor_column,
                                        const std::optional<std::string>& resume_cursor) {
  const std::string_view cleaned = clean_query(query);
  if (is_empty_statement(cleaned)) return base::fail("this corpus needs a `query`");
  if (!cursor_column) return std::string(cleaned);

  if (!is_plain_column_name(*cursor_column)) {
    return base::fail("`cursor_column` is " + quoted(*cursor_column) + ", and is the name of one column in the query");
  }
  const bool postgresql = kind == base::SourceKind::PostgreSql;
  const char quote = postgresql ? '"' : '`';
  const std::string column = quote + *cursor_column + quote;

  std::string condition;
  if (resume_cursor) {
    if (resume_cursor->find('\0') != std::string::npos) {
      return base::fail("the cursor value holds a NUL and cannot be written into a query");
    }
    const std::string literal = postgresql ? postgresql_literal(*resume_cursor) : mysql_literal(*resume_cursor);
    condition = "\nwhere " + column + " >= " + literal;
  }
  std::string sql = "select * from (\n";
  sql.append(cleaned);
  sql += "\n) as morvek_source" + condition + "\norder by " + column + "\n";
  return sql;
}

}  // namespace rows
