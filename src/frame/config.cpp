#include "frame/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>


#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/unicode.hpp"
#include "frame/toml.hpp"
#include "mysql/url.hpp"
#include "pg/conninfo.hpp"

namespace frame {
namespace {

// A key as TOML writes it: bare when it can be, else a basic string.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool bare = base::is_ascii_alpha(c) || base::is_ascii_digit(c) || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

// TOML notation on one line whatever the value's size: basic strings with
// escapes, integers in the base they were written in, arrays and tables
// inline. Arrays and tables are written here rather than by the library's
// formatter, which spreads a long one over several lines and, estimating the
// width of a float between 0 and 1, converts a negative logarithm to a size.
void append_toml_notation(std::string& out, const toml::node& node) {
  using toml::format_flags;
  constexpr auto flags = (toml::toml_formatter::default_flags | format_flags::allow_binary_integers |
                          format_flags::allow_octal_integers) &
                         ~format_flags::allow_literal_strings & ~format_flags::allow_multi_line_strings &
                         ~format_flags::allow_real_tabs_in_strings;
  if (const toml::array* array = node.as_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[ ";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      append_toml_notation(out, *array->get(i));
    }
    out += " ]";
    return;
  }
  if (const toml::table* table = node.as_table()) {
    if (table->empty()) {
      out += "{}";
      return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [key, value] : *table) {
      if (!first) out += ", ";
      first = false;
      if (is_bare_key(key.str())) {
        out += key.str();
      } else {
        append_toml_notation(out, toml::value<std::string>(std::string(key.str())));
      }
      out += " = ";
      append_toml_notation(out, value);
    }
    out += " }";
    return;
  }
  if (const auto* number = node.as_floating_point()) {
    // The shortest text that reads back as the same double, as a TOML float.
    const double v = number->get();
    if (std::isnan(v)) {
      out += "nan";
    } else if (std::isinf(v)) {
      out += v < 0 ? "-inf" : "inf";
    } else {
      char buffer[64];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
      const std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
      out += text;
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
    return;
  }
  std::ostringstream scalar;
  scalar << toml::toml_formatter{node, flags};
  out += std::move(scalar).str();
}

std::string toml_notation(const toml::node& node) {
  std::string out;
  append_toml_notation(out, node);
  return out;
}

bool starts_with_scheme(std::string_view text, std::string_view& scheme) {
  const std::size_t at = text.find("://");
  if (at == std::string_view::npos) return false;
  scheme = text.substr(0, at);
  return true;
}

// `dsn` and `query`: a string, or the message naming the missing key.
base::Result<std::string> required_text(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_string()) return base::fail("this corpus needs a `" + std::string(key) + "`");
  return node->as_string()->get();
}

std::optional<std::string> optional_text(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

base::Result<bool> tls_flag(const toml::table& table) {
  const toml::node* node = table.get("tls");
  if (node == nullptr) return false;
  if (const auto* flag = node->as_boolean()) return flag->get();
  return base::fail("`tls` is " + toml_notation(*node) + ", and is true or false");
}

}  // namespace

base::Result<AdapterConfig> load_config(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return base::fail(path + ": " + text.error());
  return parse_config(*text, path);
}

base::Result<AdapterConfig> parse_config(std::string_view text, const std::string& path) {
  if (!base::is_valid_utf8(text)) return base::fail(path + ": the file is not valid UTF-8");

  toml::table table;
  try {
    table = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::fail(path + ": " + std::string(e.description()) + " (line " + std::to_string(at.line) +
                      ", column " + std::to_string(at.column) + ")");
  } catch (const std::exception& e) {
    return base::fail(path + ": " + e.what());
  }

  const toml::node* corpus = table.get("corpus");
  if (corpus == nullptr || !corpus->is_string()) return base::fail(path + ": no `corpus`");
  AdapterConfig config{
      .corpus = corpus->as_string()->get(),
      .resume_cursor = optional_text(table, "cursor"),
      .settings =
          {
              .dsn = required_text(table, "dsn"),
              .cursor_column = optional_text(table, "cursor_column"),
              .tls_ca = optional_text(table, "tls_ca"),
              .tls = tls_flag(table),
              .query = required_text(table, "query"),
          },
  };
  return config;
}

std::optional<std::string> process_env(const std::string& name) {
  // A name with "=" or NUL cannot be a variable's name; getenv would answer
  // for a shorter one instead.
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<DataSource> resolve_dsn(std::string_view dsn, const EnvLookup& env) {
  DataSource source;
  bool from_file = true;
  if (dsn.starts_with("env:")) {
    const std::string name(dsn.substr(4));
    auto value = env(name);
    if (!value || !base::is_valid_utf8(*value)) {
      return base::fail("`dsn` is env:" + name + ", and " + name + " is not set in this environment");
    }
    source.connection_text = std::move(*value);
    from_file = false;
  } else {
    source.connection_text = std::string(dsn);
  }
  const std::string_view text = source.connection_text;

  std::string_view scheme;
  const bool has_scheme = starts_with_scheme(text, scheme);
  if (has_scheme && (scheme == "mysql" || scheme == "mariadb")) {
    source.kind = base::SourceKind::MySql;
  } else if ((has_scheme && (scheme == "postgres" || scheme == "postgresql")) ||
             text.find("host=") != std::string_view::npos || text.find("dbname=") != std::string_view::npos) {
    source.kind = base::SourceKind::PostgreSql;
  } else if (has_scheme && (scheme.empty() || base::is_url_scheme(scheme))) {
    // Whatever stands before "://" is only named when it is a scheme:
    // otherwise it may be any part of the text, a password too.
    // An empty scheme is shown too: it holds nothing to hide.
    return base::fail(std::string(scheme) + "://\u2026 names no database this speaks");
  } else {
    return base::fail("that `dsn` names no database this speaks");
  }

  if (from_file) {
    bool carries_password = text.find("password=") != std::string_view::npos;
    if (has_scheme) {
      const std::string_view rest = text.substr(scheme.size() + 3);
      const std::size_t at = rest.find('@');
      if (at != std::string_view::npos && rest.substr(0, at).find(':') != std::string_view::npos) {
        carries_password = true;
      }
    }
    // The literal tests above miss spellings the parsers accept ("password = x",
    // "?pass%77ord=x"); ask the parser of the kind as well.
    carries_password = carries_password || (source.kind == base::SourceKind::PostgreSql
                                                ? pg::conninfo_has_password(text)
                                                : mysql::url_has_password(text));
    if (carries_password) {
      return base::fail(
          "`dsn` carries a password and is written in the deployment's own file. Put it in the environment and "
          "write `dsn = \"env:NAME\"`");
    }
  }
  return source;
}

}  // namespace frame
