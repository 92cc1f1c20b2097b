#include "mysql/reader.hpp"

namespace mysql {

base::Status read_mysql(std::string_view, const std::optional<std::string>&, bool, std::string_view, rows::RowSink&) {
  return base::fail("the MySQL reader is not built yet");
}

}  // namespace mysql
