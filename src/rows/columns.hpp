#pragma once
// How the row mapping names a result's columns: what a reader needs to check
// a result before its first row, and nothing of records.

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rows {

// How column names compare: ASCII letters folded, every other byte as it is.
bool equal_ascii_folded(std::string_view a, std::string_view b);

// Position of the first column whose name matches `wanted`, or -1.
int find_column(std::span<const std::string> names, std::string_view wanted);

// Refuses a result that lacks an `address` or a `text` column.
base::Status check_required_columns(std::span<const std::string> names);

}  // namespace rows
