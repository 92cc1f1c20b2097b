#include "pg/diagnostics.hpp"

#include "base/secret.hpp"

namespace pg {

std::string server_report(const protocol::ErrorFields& fields) {
  std::string out;
  const auto add = [&out](std::string_view separator, std::string_view value) {
    if (value.empty()) return;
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
  // A server may fold or quote what it echoes: a role or database named like
  // the password in other letter case still gives the password away.
  const std::string cause = base::mask_secret(text_, password.value_or(std::string()));
  if (cause.empty()) return {};
  return " (" + cause + ")";
}

}  // namespace pg
