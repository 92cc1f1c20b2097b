#pragma once
// Reading a MySQL or MariaDB result: one streamed text query, row by row.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/detail.hpp"
#include "base/result.hpp"
#include "rows/sink.hpp"

namespace mysql {

// `session_ready` runs once the session is ready, before the query (the
// adapter gives up the rights it no longer needs there).
base::Status read_mysql(std::string_view connection_text, const std::optional<std::string>& tls_ca, bool tls,
                        base::Detail detail, std::string_view sql, rows::RowSink& sink,
                        const std::function<void()>& session_ready = {});

}  // namespace mysql
