// PostgreSQL connection texts: a failure always says what is wrong, on one
// line, a parsed text always names a host, and a password the parser finds
// (in a text it reads or in one it refuses) is also found by the check that
// keeps passwords out of configuration files.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "pg/conninfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool has_password = pg::conninfo_has_password(text);
  const auto info = pg::parse_conninfo(text);
  if (!info) {
    FUZZ_CHECK(!info.error().cause.empty());
    const std::string shown = info.error().cause.masked(info.error().password.value_or(""));
    FUZZ_CHECK(shown.find('\n') == std::string::npos);
    if (info.error().password) FUZZ_CHECK(has_password);
    return 0;
  }
  FUZZ_CHECK(!info->hosts.empty());
  if (info->password) FUZZ_CHECK(has_password);
  return 0;
}
