#pragma once
// The SQL text a reader runs: the configured query, cleaned, and with a cursor
// column wrapped for ordered, resumable reading.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/source_kind.hpp"

namespace rows {

base::Result<std::string> compose_query(base::SourceKind kind, std::string_view query,
                                        const std::optional<std::string>& cursor_column,
                                        const std::optional<std::string>& resume_cursor);

}  // namespace rows
