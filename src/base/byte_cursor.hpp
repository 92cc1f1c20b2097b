#pragma once
// A checked cursor over the bytes of one message: what both wire decoders
// read their messages with, each in its protocol's byte order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace base {

enum class ByteOrder { BigEndian, LittleEndian };

// Every read tests the length first; a shortfall is reported as false and
// leaves both the output and the position untouched. Views it gives out
// point into the bytes it was made over.
template <ByteOrder order>
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  // An unsigned integer `width` bytes wide (1 to 8).
  bool unsigned_int(std::size_t width, std::uint64_t& out) {
    if (bytes_.size() - pos_ < width) return false;
    out = load(bytes_.data() + pos_, width);
    pos_ += width;
    return true;
  }
  bool u8(std::uint8_t& out) { return fixed<1>(out); }
  bool u16(std::uint16_t& out) { return fixed<2>(out); }
  bool u24(std::uint32_t& out) { return fixed<3>(out); }
  bool u32(std::uint32_t& out) { return fixed<4>(out); }
  // Two's complement, as the bits of the unsigned integer of the same width.
  bool i16(std::int16_t& out) { return fixed<2>(out); }
  bool i32(std::int32_t& out) { return fixed<4>(out); }

  // Up to and without the NUL, which is consumed.
  bool cstring(std::string_view& out) {
    const std::size_t nul = bytes_.find('\0', pos_);
    if (nul == std::string_view::npos) return false;
    out = bytes_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  std::string_view rest() const { return bytes_.substr(pos_); }
  bool done() const { return pos_ == bytes_.size(); }

 protected:
  std::string_view bytes_;
  std::size_t pos_ = 0;

 private:
  static std::uint64_t load(const char* at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      v = (v << 8) | static_cast<unsigned char>(at[order == ByteOrder::BigEndian ? k : width - 1 - k]);
    }
    return v;
  }
  // A width known while compiling: one load, and a byte swap when the
  // machine's order is the other one.
  template <std::size_t width, class T>
  bool fixed(T& out) {
    if (bytes_.size() - pos_ < width) return false;
    if constexpr (width == 2 || width == 4) {
      using Word = std::conditional_t<width == 2, std::uint16_t, std::uint32_t>;
      Word v;
      std::memcpy(&v, bytes_.data() + pos_, width);
      if constexpr ((order == ByteOrder::BigEndian) != (std::endian::native == std::endian::big)) v = std::byteswap(v);
      out = static_cast<T>(v);
    } else {
      out = static_cast<T>(load(bytes_.data() + pos_, width));
    }
    pos_ += width;
    return true;
  }
};

}  // namespace base
