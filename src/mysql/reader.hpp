#pragma once
// Reading a MySQL or MariaDB result: one streamed text query, row by row.

#include <optional>
#include <string>
#include <string_view>

#include "base/detail.hpp"
#include "base/result.hpp"
#include "rows/sink.hpp"

namespace mysql {

base::Status read_mysql(std::string_view connection_text, const std::optional<std::string>& tls_ca, bool tls,
                        base::Detail detail, std::string_view sql, rows::RowSink& sink);

}  // namespace mysql
