// MySQL connection URLs: a failure always says what is wrong, and a password
// the parser finds is also found by the check that keeps passwords out of
// configuration files.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mysql/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool has_password = mysql::url_has_password(text);
  const auto options = mysql::parse_url(text);
  if (!options) {
    FUZZ_CHECK(!options.error().empty());
    return 0;
  }
  if (options->password) FUZZ_CHECK(has_password);
  return 0;
}
