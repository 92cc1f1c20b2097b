#include "mysql/row_text.hpp"

#include <cstdint>

#include "base/unicode.hpp"

namespace mysql {
namespace {

// Bytes of the length that precedes a value in a text-protocol row.
std::size_t length_prefix_size(unsigned long length) {
  if (length < 251) return 1;
  if (length < (1ul << 16)) return 3;
  if (length < (1ul << 24)) return 4;
  return 9;
}

// Whether the bytes of that length after its first are all below 0x80.
bool length_tail_is_ascii(unsigned long length) {
  const std::size_t tail = length_prefix_size(length) - 1;
  for (std::size_t k = 0; k < tail; ++k) {
    if (((static_cast<std::uint64_t>(length) >> (8 * k)) & 0x80) != 0) return false;
  }
  return true;
}

// The row's non-null values, when they are valid UTF-8, checked in a pass
// or two rather than one call each. The client leaves a row as the server
// sent it: the values in order in one buffer, each after its length, with
// the first byte of every length (a NULL is one such byte) overwritten by the
// NUL that ends the value before it. When the values are found exactly there,
// the bytes between two values are that NUL and the rest of a length; a
// stretch whose lengths are ASCII is checked whole, since no sequence can
// cross from one value into another through ASCII bytes, and a stretch ends
// before a length that is not. False when the layout is any other, or some
// value is not valid: then each value is checked by itself.
bool row_is_valid_utf8(char** row, const unsigned long* lengths, std::size_t columns) {
  std::uintptr_t end = 0;  // just after the last value seen (0: none yet)
  const char* stretch = nullptr;
  const auto stretch_is_valid = [&] {
    return base::is_valid_utf8(std::string_view(stretch, end - reinterpret_cast<std::uintptr_t>(stretch)));
  };
  for (std::size_t i = 0; i < columns; ++i) {
    if (row[i] == nullptr) {
      if (stretch != nullptr) end += 1;
      continue;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(row[i]);
    if (stretch == nullptr) {
      stretch = row[i];
    } else {
      if (at != end + length_prefix_size(lengths[i])) return false;
      if (!length_tail_is_ascii(lengths[i])) {
        if (!stretch_is_valid()) return false;
        stretch = row[i];
      }
    }
    if (row[i][lengths[i]] != '\0') return false;
    end = at + lengths[i];
  }
  return stretch == nullptr || stretch_is_valid();
}

}  // namespace

RowDecoder::RowDecoder(std::size_t columns) : values_(columns), repaired_(columns) {}

std::span<const rows::Value> RowDecoder::decode(char** row, const unsigned long* lengths) {
  if (row_is_valid_utf8(row, lengths, values_.size())) {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      values_[i] = row[i] == nullptr ? rows::Value() : rows::Value(std::string_view(row[i], lengths[i]));
    }
    return values_;
  }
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
