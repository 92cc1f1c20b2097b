#include "net/receive_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace net {
namespace {

// A buffer grows in steps of an eighth once it is this large: a step costs
// the kernel a page-table move, not a copy, and the room it leaves unused
// stays small beside one huge message. Smaller ones double. AddressSanitizer's
// realloc always copies and keeps the old block in quarantine, so under it
// every buffer doubles, as few steps as can be.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t fine_growth_from = std::numeric_limits<std::size_t>::max();
#else
constexpr std::size_t fine_growth_from = 16 * 1024 * 1024;
#endif

}  // namespace

void ReceiveBuffer::Free::operator()(char* p) const { std::free(p); }

ReceiveBuffer::Storage ReceiveBuffer::allocate(std::size_t size) {
  Storage data(static_cast<char*>(std::malloc(size)));
  if (!data) throw std::bad_alloc();
  return data;
}

void ReceiveBuffer::grow(std::size_t capacity) {
  char* grown = static_cast<char*>(std::realloc(data_.get(), capacity));
  if (grown == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(grown);
  capacity_ = capacity;
}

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
    data_ = allocate(capacity_);
  }
  if (capacity_ - end_ < wanted && begin_ > kept_) {
    std::memmove(data_.get() + kept_, data_.get() + begin_, end_ - begin_);
    end_ -= begin_ - kept_;
    begin_ = kept_;
  }
  if (capacity_ - end_ < wanted) {
    const std::size_t step = capacity_ < fine_growth_from ? capacity_ : capacity_ / 8;
    grow(std::max(capacity_ + step, end_ + wanted));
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
    data_ = allocate(capacity_);
  }
  if (unread_size > 0) std::memcpy(data_.get(), to.data_.get() + begin_, unread_size);
  to.kept_ = to.begin_ = to.end_ = kept_;
  kept_ = begin_ = 0;
  end_ = unread_size;
}

}  // namespace net
