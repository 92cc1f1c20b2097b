#include "pg/diagnostics.hpp"


namespace pg {

base::ShownText server_report(const protocol::ErrorFields& fields) {
  using base::ShownText;
  ShownText out;
  const auto add = [&out](std::string_view separator, std::string_view label, std::string_view value) {
    if (value.empty()) return;
    if (!out.empty()) out += ShownText::fixed(separator);
    out += ShownText::fixed(label) + value;
  };
  add("", "", fields.code);
  add(" ", "", fields.severity);
  add(": ", "", fields.message);
  add("; ", "DETAIL: ", fields.detail);
  add("; ", "HINT: ", fields.hint);
  return out;
}

std::string shown_cause(const base::ShownText& cause, const std::optional<std::string>& password) {
  if (cause.empty()) return {};
  // A server may fold or quote what it echoes: a role or database named like
  // the password in other letter case still gives the password away.
  const std::string masked = cause.masked(password.value_or(std::string()));
  if (masked.empty()) return {};
  return " (" + masked + ")";
}

}  // namespace pg
