#pragma once
// A checked cursor over the bytes of one message: what both wire decoders
// read their messages with, each in its protocol's byte order.

#include <cstddef>
#include <cstdint>
#include <string_view>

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
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t at = order == ByteOrder::BigEndian ? pos_ + k : pos_ + width - 1 - k;
      v = (v << 8) | static_cast<unsigned char>(bytes_[at]);
    }
    out = v;
    pos_ += width;
    return true;
  }
  bool u8(std::uint8_t& out) { return fixed(out, 1); }
  bool u16(std::uint16_t& out) { return fixed(out, 2); }
  bool u24(std::uint32_t& out) { return fixed(out, 3); }
  bool u32(std::uint32_t& out) { return fixed(out, 4); }
  // Two's complement, as the bits of the unsigned integer of the same width.
  bool i16(std::int16_t& out) { return fixed(out, 2); }
  bool i32(std::int32_t& out) { return fixed(out, 4); }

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
  template <class T>
  bool fixed(T& out, std::size_t width) {
    std::uint64_t v = 0;
    if (!unsigned_int(width, v)) return false;
    out = static_cast<T>(v);
    return true;
  }
};

}  // namespace base
