#include "mysql/row_text.hpp"

#include "base/unicode.hpp"

namespace mysql {

RowDecoder::RowDecoder(std::size_t columns) : values_(columns), repaired_(columns) {}

std::span<const rows::Value> RowDecoder::decode(char** row, const unsigned long* lengths) {
  buffer_.clear();
  bool any_repaired = false;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    repaired_[i] = {0, 0};
    if (row[i] == nullptr) {
      values_[i] = std::nullopt;
      continue;
    }
    const std::string_view bytes(row[i], lengths[i]);
    if (base::is_valid_utf8(bytes)) {
      values_[i] = bytes;
    } else {
      // Views into the buffer are taken once it has stopped growing.
      const std::size_t start = buffer_.size();
      base::append_utf8_lossy(buffer_, bytes);
      repaired_[i] = {start, buffer_.size() - start + 1};
      any_repaired = true;
    }
  }
  if (any_repaired) {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (repaired_[i].second != 0) {
        values_[i] = std::string_view(buffer_).substr(repaired_[i].first, repaired_[i].second - 1);
      }
    }
  }
  return values_;
}

}  // namespace mysql
