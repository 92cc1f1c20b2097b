#pragma once
// Reading a PostgreSQL result: a read-only transaction, a server-side cursor
// fetched in batches of 1000 rows, every row handed to the sink.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/detail.hpp"
#include "base/result.hpp"
#include "rows/sink.hpp"

namespace pg {

// `session_ready` runs once the session is ready, before the first statement
// of the pass (the adapter gives up the rights it no longer needs there).
base::Status read_postgresql(std::string_view connection_text, const std::optional<std::string>& tls_ca,
                             base::Detail detail, std::string_view query, rows::RowSink& sink,
                             const std::function<void()>& session_ready = {});

}  // namespace pg
