#pragma once
// Whether the operator asked for the cause behind each error kind.

#include <cstdlib>
#include <string_view>

namespace base {

// By contract an error names only the kind of failure. The operator who runs
// a pass by hand may ask for its cause as well, with ADAPTER_SQL_DETAIL=1.
inline bool detail_asked_for() {
  const char* value = std::getenv("ADAPTER_SQL_DETAIL");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace base
