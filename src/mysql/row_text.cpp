/*
 * Turns a row's pointers and lengths into values kept in one vector, which the next decode call
 * overwrites.
 */
#include "mysql/row_text.hpp"

#include <string_view>

namespace mysql {

RowDecoder::RowDecoder(std::size_t columns) : values_(columns) {}

std::span<const rows::Value> RowDecoder::decode(char** row, const unsigned long* lengths) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values_[i] = row[i] == nullptr ? rows::Value() : rows::Value(std::string_view(row[i], lengths[i]));
  }
  return values_;
}

}  // namespace mysql
