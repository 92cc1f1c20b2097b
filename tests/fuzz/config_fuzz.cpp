// The configuration file: loading any bytes gives a configuration or a message
// that starts with the path; every setting a pass takes from it is a value or
// its own message; and resolving a `dsn` never shows more of a connection text than
// its scheme. The raw input is resolved as a `dsn` too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unicode.hpp"
#include "frame/config.hpp"
#include "fuzz_support.hpp"

namespace {

// The environment of every input: one variable, holding a text that parses.
std::optional<std::string> environment(const std::string& name) {
  if (name == "DSN") return "postgresql://reader@db.example/corpus";
  return std::nullopt;
}

void check_resolve(std::string_view dsn) {
  const auto source = frame::resolve_dsn(dsn, environment);
  if (source || dsn.starts_with("env:")) return;  // a variable's name is the file's own text
  const std::string& message = source.error();
  if (message == "that `dsn` names no database this speaks" || message.starts_with("`dsn` carries a password")) return;
  // The other refusal names the scheme alone, exactly as written at the start.
  constexpr std::string_view tail = "://\u2026 names no database this speaks";
  FUZZ_CHECK(message.ends_with(tail));
  const std::string_view scheme = std::string_view(message).substr(0, message.size() - tail.size());
  FUZZ_CHECK(dsn.starts_with(std::string(scheme) + "://"));
  FUZZ_CHECK(scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
             std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (base::is_valid_utf8(text)) check_resolve(text);

  static fuzz::MemoryFile file;
  file.reset(text);
  const std::string path = file.path();
  const auto config = frame::load_config(path);
  if (!config) {
    FUZZ_CHECK(config.error().starts_with(path + ": "));
    return 0;
  }
  const frame::Settings& settings = config->settings;
  FUZZ_CHECK(settings.dsn || settings.dsn.error() == "this corpus needs a `dsn`");
  FUZZ_CHECK(settings.query || settings.query.error() == "this corpus needs a `query`");
  FUZZ_CHECK(settings.tls || settings.tls.error().starts_with("`tls` is "));
  if (settings.dsn) check_resolve(*settings.dsn);
  return 0;
}
