#pragma once
// The configuration file the host hands over for one pass, and the data-source
// name in it turned into a connection text and a database kind.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/source_kind.hpp"

namespace frame {

// The settings a pass reads, each as its look-up came out: the value, absent,
// or the message for a value the pass cannot use. Faults are kept rather than
// reported at once so that the run sequence, which takes the settings in a
// fixed order, always reports the same one for a file with several.
struct Settings {
  base::Result<std::string> dsn;             // a string, or "this corpus needs a `dsn`"
  std::optional<std::string> cursor_column;  // a value of any other type counts as absent
  std::optional<std::string> tls_ca;         // likewise
  base::Result<bool> tls;                    // false when absent; any other type refused, shown in TOML notation
  base::Result<std::string> query;           // a string, or "this corpus needs a `query`"
};

struct AdapterConfig {
  std::string corpus;
  std::optional<std::string> resume_cursor;  // the `cursor` key
  Settings settings;                         // the keys a pass reads besides these two; others are ignored
};

// Reads and parses the file; every message starts with the path as given.
base::Result<AdapterConfig> load_config(const std::string& path);

// The same for a file's contents already read; `path` only names it in messages.
base::Result<AdapterConfig> parse_config(std::string_view text, const std::string& path);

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
