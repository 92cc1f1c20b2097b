#pragma once
// The values of a text-protocol row as the row mapping takes them: each
// value's bytes exactly as the server sent them, or null. A binary column
// can hold any bytes; the mapping decides what a value that is not UTF-8
// means (rows/sink.hpp).

#include <cstddef>
#include <span>
#include <vector>

#include "rows/sink.hpp"

namespace mysql {

// One row's values as views of the client's buffers. Nothing is read but the
// bytes the client hands over as values: a value ends where its length says,
// whatever lies after it.
class RowDecoder {
 public:
  explicit RowDecoder(std::size_t columns);

  // `row` and `lengths` as the client gives them (MYSQL_ROW and
  // mysql_fetch_lengths): one entry per column, null for SQL NULL. The views
  // are valid while the client keeps the row.
  std::span<const rows::Value> decode(char** row, const unsigned long* lengths);

 private:
  std::vector<rows::Value> values_;
};

}  // namespace mysql
