#include "net/receive_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

// GCC says AddressSanitizer is on one way, clang (the fuzz targets') another.
#if defined(__SANITIZE_ADDRESS__)
#define RECEIVE_BUFFER_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RECEIVE_BUFFER_POISONS 1
#endif
#endif
#if defined(RECEIVE_BUFFER_POISONS)
#include <sanitizer/asan_interface.h>
#endif

namespace net {
namespace {

#if defined(RECEIVE_BUFFER_POISONS)
constexpr bool poisoning = true;
#else
constexpr bool poisoning = false;
#endif

// Marks bytes that no view may read (poison) or that may be read again
// (unpoison); nothing outside the test build. AddressSanitizer tracks 8-byte
// granules, so up to 7 bytes before a poisoned stretch's end stay readable.
void poison([[maybe_unused]] char* data, [[maybe_unused]] std::size_t from, [[maybe_unused]] std::size_t to) {
#if defined(RECEIVE_BUFFER_POISONS)
  if (from < to) ASAN_POISON_MEMORY_REGION(data + from, to - from);
#endif
}
void unpoison([[maybe_unused]] char* data, [[maybe_unused]] std::size_t from, [[maybe_unused]] std::size_t to) {
#if defined(RECEIVE_BUFFER_POISONS)
  if (from < to) ASAN_UNPOISON_MEMORY_REGION(data + from, to - from);
#endif
}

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
    // Grown for one long message, the buffer goes back to its normal size
    // once that message has been handed out.
    if (kept_ == 0 && capacity_ > idle_limit_ && wanted <= normal_size_) {
      data_.reset();
      capacity_ = begin_ = end_ = poisoned_to_ = 0;
    } else if (!poisoning) {
      // The consumed bytes become room at once. Under AddressSanitizer they
      // stay poisoned until the unread bytes slide down.
      begin_ = end_ = kept_;
    }
  }
  if (!data_) {
    capacity_ = std::max(normal_size_, wanted);
    data_ = allocate(capacity_);
    room_poisoned_ = false;
  }
  poison(data_.get(), std::max(kept_, poisoned_to_), begin_);
  poisoned_to_ = begin_;
  if (room_poisoned_) {
    unpoison(data_.get(), end_, capacity_);
    room_poisoned_ = false;
  }
  if (capacity_ - end_ < wanted && begin_ > kept_) slide_unread_down();
  if (capacity_ - end_ < wanted) {
    const std::size_t step = capacity_ < fine_growth_from ? capacity_ : capacity_ / 8;
    grow(std::max(capacity_ + step, end_ + wanted));
  }
  return {data_.get() + end_, capacity_ - end_};
}

// Over the consumed bytes, right after the kept ones. Under AddressSanitizer
// the regions move to a block of their own instead, so that a view of the
// unread bytes where they were is a use after free.
void ReceiveBuffer::slide_unread_down() {
  const std::size_t unread_size = end_ - begin_;
  if (poisoning) {
    Storage moved = allocate(capacity_);
    std::memcpy(moved.get(), data_.get(), kept_);
    std::memcpy(moved.get() + kept_, data_.get() + begin_, unread_size);
    data_ = std::move(moved);
  } else {
    std::memmove(data_.get() + kept_, data_.get() + begin_, unread_size);
  }
  begin_ = poisoned_to_ = kept_;
  end_ = kept_ + unread_size;
}

std::size_t ReceiveBuffer::keep(std::size_t n) {
  const std::size_t start = begin_ - n;
  // While kept messages follow one another nothing lies between them, and
  // nothing moves.
  if (start != kept_) {
    unpoison(data_.get(), kept_, kept_ + n);
    std::memmove(data_.get() + kept_, data_.get() + start, n);
  }
  kept_ += n;
  return kept_ - n;
}

void ReceiveBuffer::drop_kept() {
  poison(data_.get(), 0, kept_);
  poisoned_to_ = std::max(poisoned_to_, kept_);
  kept_ = 0;
}

void ReceiveBuffer::clear() {
  kept_ = begin_ = end_ = poisoned_to_ = 0;
  // Under AddressSanitizer the storage is given back, so that a view of
  // what it held is a use after free.
  if (poisoning) {
    data_.reset();
    capacity_ = 0;
  }
}

void ReceiveBuffer::hand_over_kept(ReceiveBuffer& to) {
  const std::size_t unread_size = end_ - begin_;
  std::swap(data_, to.data_);
  std::swap(capacity_, to.capacity_);
  // `to`'s storage now holds the kept bytes; this side's is `to`'s former
  // one, which receives the unread bytes. Under AddressSanitizer that one is
  // given back instead, so that a view of what it held is a use after free.
  if (poisoning) data_.reset();
  if (capacity_ < unread_size || !data_) {
    capacity_ = std::max(normal_size_, unread_size);
    data_ = allocate(capacity_);
  }
  if (unread_size > 0) std::memcpy(data_.get(), to.data_.get() + begin_, unread_size);
  // Past the kept bytes `to` holds what this side had consumed and what it
  // had not read yet, now read from here.
  poison(to.data_.get(), kept_, to.capacity_);
  to.kept_ = to.begin_ = to.end_ = to.poisoned_to_ = kept_;
  to.room_poisoned_ = true;
  kept_ = begin_ = poisoned_to_ = 0;
  end_ = unread_size;
  room_poisoned_ = false;
}

}  // namespace net
