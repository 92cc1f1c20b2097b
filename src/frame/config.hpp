#pragma once
// The configuration file the host hands over for one pass, and the data-source
// name in it turned into a connection text and a database kind.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/source_kind.hpp"
#include "frame/toml.hpp"

namespace frame {

struct AdapterConfig {
  std::string corpus;
  std::optional<std::string> resume_cursor;  // the `cursor` key
  toml::table settings;                      // every other top-level key
};

// Reads and parses the file; every message starts with the path as given.
base::Result<AdapterConfig> load_config(const std::string& path);

// `dsn` and `query`: a string, borrowed from the settings, or the message
// naming the missing key.
base::Result<std::string_view> required_text(const toml::table& settings, std::string_view key);

// `cursor_column` and `tls_ca`: a value of any other type counts as absent.
std::optional<std::string> optional_text(const toml::table& settings, std::string_view key);

// `tls`: false when absent; anything but a boolean is refused, shown in TOML notation.
base::Result<bool> tls_flag(const toml::table& settings);

struct DataSource {
  std::string connection_text;
  base::SourceKind kind;
};

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// Follows an "env:NAME" indirection, decides the database kind, and refuses a
// password written into the file itself. The connection text is never echoed
// beyond its scheme.
base::Result<DataSource> resolve_dsn(std::string_view dsn, const EnvLookup& env = process_env);

}  // namespace frame
