#pragma once
// The values of a text-protocol row as the row mapping takes them: UTF-8
// text or null, each ill-formed sequence replaced with U+FFFD.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rows/sink.hpp"

namespace mysql {

// One row's values: valid UTF-8 as views of the client's buffers, the rest
// decoded into one buffer kept from row to row. Each value is checked by
// itself: nothing is read but the bytes the client hands over as values.
class RowDecoder {
 public:
  explicit RowDecoder(std::size_t columns);

  // `row` and `lengths` as the client gives them (MYSQL_ROW and
  // mysql_fetch_lengths): one entry per column, null for SQL NULL. The views
  // are valid until the next call and while the client keeps the row.
  std::span<const rows::Value> decode(char** row, const unsigned long* lengths);

 private:
  std::vector<rows::Value> values_;
  std::vector<std::pair<std::size_t, std::size_t>> repaired_;  // start, length + 1 (0: not repaired)
  std::string buffer_;
};

}  // namespace mysql
