#include "rows/compose.hpp"

#include <cstddef>
#include <cstdint>

#include "base/ascii.hpp"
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

using base::is_ascii_alpha;
using base::is_ascii_digit;

// A name that needs no escaping inside either dialect's identifier quotes.
bool is_plain_column_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!is_ascii_alpha(name[0]) && name[0] != '_') return false;
  for (const char c : name) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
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
    std::string out = "_utf8mb4 X'";
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      out += base::hex_digits[b >> 4];
      out += base::hex_digits[b & 0xF];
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
    return base::fail("`cursor_column` is " + base::quoted(*cursor_column) + ", and is the name of one column in the query");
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
