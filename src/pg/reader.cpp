#include "pg/reader.hpp"

namespace pg {

base::Status read_postgresql(std::string_view, const std::optional<std::string>&, std::string_view, rows::RowSink&) {
  return base::fail("the PostgreSQL reader is not built yet");
}

}  // namespace pg
