/*
 * Turns failure details into text for the operator: one function joins the filled fields of a
 * server report, the other prepares a noted cause for display.
 */
#include "pg/diagnostics.hpp"

#include "base/secret.hpp"
#include "base/unicode.hpp"

namespace pg {

std::string server_report(const protocol::ErrorFields& fields) {
  std::string out;
  const auto add = [&out](std::string_view separator, std::string_view value) {
    if (value.empty()) return;
    // Without a code, the text starts at the severity, with no leading separator.
    if (!out.empty()) out.append(separator);
    out.append(value);
  };
  add("", fields.code);
  add(" ", fields.severity);
  add(": ", fields.message);
  if (!fields.detail.empty()) add("; ", "DETAIL: " + std::string(fields.detail));
  if (!fields.hint.empty()) add("; ", "HINT: " + std::string(fields.hint));
  return out;
}

std::string Diagnostics::shown(const std::optional<std::string>& password) const {
  if (text_.empty()) return {};
  // The password is removed before base::printable() can alter the text.
  return " (" + base::printable(base::without_secret(text_, password.value_or(std::string()))) + ")";
}

}  // namespace pg
