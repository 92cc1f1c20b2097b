#include "net/receive_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace net {

std::span<char> ReceiveBuffer::room(std::size_t wanted) {
  if (begin_ == end_) {
    begin_ = end_ = kept_;
    // Grown for one long message, the buffer goes back to its normal size
    // once that message has been handed out.
    if (kept_ == 0 && capacity_ > idle_limit_ && wanted <= normal_size_) {
      data_.reset();
      capacity_ = 0;
    }
  }
  if (!data_) {
    capacity_ = std::max(normal_size_, wanted);
    data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  if (capacity_ - end_ < wanted && begin_ > kept_) {
    std::memmove(data_.get() + kept_, data_.get() + begin_, end_ - begin_);
    end_ -= begin_ - kept_;
    begin_ = kept_;
  }
  if (capacity_ - end_ < wanted) {
    const std::size_t capacity = std::max(capacity_ * 2, end_ + wanted);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(data.get(), data_.get(), end_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  return {data_.get() + end_, capacity_ - end_};
}

std::size_t ReceiveBuffer::keep(std::size_t n) {
  const std::size_t start = begin_ - n;
  // While kept messages follow one another nothing lies between them, and
  // nothing moves.
  if (start != kept_) std::memmove(data_.get() + kept_, data_.get() + start, n);
  kept_ += n;
  return kept_ - n;
}

void ReceiveBuffer::hand_over_kept(ReceiveBuffer& to) {
  const std::size_t unread_size = end_ - begin_;
  std::swap(data_, to.data_);
  std::swap(capacity_, to.capacity_);
  // `to`'s storage now holds the kept bytes; this side's is `to`'s former
  // one, which receives the unread bytes.
  if (capacity_ < unread_size || !data_) {
    capacity_ = std::max(normal_size_, unread_size);
    data_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  if (unread_size > 0) std::memcpy(data_.get(), to.data_.get() + begin_, unread_size);
  to.kept_ = to.begin_ = to.end_ = kept_;
  kept_ = begin_ = 0;
  end_ = unread_size;
}

}  // namespace net
