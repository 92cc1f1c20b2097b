/*
 * Matches result columns by name with ASCII case ignored; the required-column check uses the same
 * lookup, so any name it accepts is one find_column can locate.
 */
#include "rows/columns.hpp"

#include "base/ascii.hpp"

namespace rows {

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (base::ascii_lower(a[i]) != base::ascii_lower(b[i])) return false;
  }
  return true;
}

int find_column(std::span<const std::string> names, std::string_view wanted) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equal_ascii_folded(names[i], wanted)) return static_cast<int>(i);
  }
  return -1;
}

base::Status check_required_columns(std::span<const std::string> names) {
  std::string missing;
  // Both names are tried before failing, so one message covers them: columns `id, Text` lack only
  // "address", while `id, body` lack "address and text".
  for (const std::string_view required : {std::string_view("address"), std::string_view("text")}) {
    if (find_column(names, required) >= 0) continue;
    if (!missing.empty()) missing += " and ";
    missing += required;
  }
  if (missing.empty()) return {};
  std::string all;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) all += ", ";
    all += names[i];
  }
  return base::fail("the query returns " + all + ", and a document needs a column named " + missing +
                    " \u2014 name them with `as`");
}

}  // namespace rows
