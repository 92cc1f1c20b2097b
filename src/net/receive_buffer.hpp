#pragma once
// The bytes a wire client has received, in one contiguous buffer of four
// regions, front to back: kept (messages a machine holds on to until it
// hands them all over at once), consumed (handed out and no longer needed),
// unread (received, not yet handed out) and room for more. The buffer grows
// only with bytes that have arrived, never to a length a header announces.
// Framing is the protocol's: machines ask for the unread bytes and say how
// many they consumed or keep.
//
// Under AddressSanitizer a view used past its time fails where it is read:
// bytes consumed are poisoned at the next room(), kept bytes that are
// dropped at once, and bytes that move (sliding down, growing, clearing)
// leave a freed block behind rather than being moved in place.

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

namespace net {

// The one policy of both clients' receive buffers: the size each holds
// normally, and past which, grown for one long message, it goes back to
// that size once the message has been handed out.
inline constexpr std::size_t receive_normal_size = 256 * 1024;
inline constexpr std::size_t receive_idle_limit = 4 * receive_normal_size;

class ReceiveBuffer {
 public:
  // `normal_size` is the least the buffer allocates; once the buffer is empty
  // and holds more than `idle_limit`, it goes back to that size.
  explicit ReceiveBuffer(std::size_t normal_size = 256 * 1024,
                         std::size_t idle_limit = std::numeric_limits<std::size_t>::max())
      : normal_size_(normal_size), idle_limit_(idle_limit) {}

  // Room of at least `min_room` bytes at the end, the consumed region dropped
  // first when that makes it. Views of unread bytes are invalid afterwards;
  // views of kept bytes are invalid too, but their offsets within kept() hold.
  // Views of consumed bytes are invalid from the next room() on.
  std::span<char> room(std::size_t min_room);
  void received(std::size_t n) { end_ += n; }

  std::string_view unread() const { return {data_.get() + begin_, end_ - begin_}; }
  char* unread_data() { return data_.get() + begin_; }
  void consume(std::size_t n) { begin_ += n; }

  // Keeps the last `n` bytes consumed, slid down to follow the bytes kept
  // before them; gives their offset within kept().
  std::size_t keep(std::size_t n);
  std::string_view kept() const { return {data_.get(), kept_}; }
  void drop_kept();

  // Hands the kept bytes to `to`, without copying them: the two buffers
  // trade storage, and the unread bytes move into the storage `to` held.
  // Afterwards `to` holds the kept bytes as its own kept region and nothing
  // else; this holds its unread bytes and nothing kept.
  void hand_over_kept(ReceiveBuffer& to);

  // Empties every region; the storage stays for reuse (but for
  // AddressSanitizer's sake, above).
  void clear();
  std::size_t capacity() const { return capacity_; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  // The storage is the C allocator's, so that growing it can use realloc:
  // a large block is then moved by the kernel's page tables (mremap) rather
  // than copied, and the old and the new block are never both held.
  using Storage = std::unique_ptr<char, Free>;
  static Storage allocate(std::size_t size);
  void grow(std::size_t capacity);
  void slide_unread_down();

  std::size_t normal_size_, idle_limit_;
  Storage data_;
  std::size_t capacity_ = 0, kept_ = 0, begin_ = 0, end_ = 0;
  // Under AddressSanitizer: the consumed bytes before this offset are
  // poisoned, and the room is too while `room_poisoned_` says so.
  std::size_t poisoned_to_ = 0;
  bool room_poisoned_ = false;
};

}  // namespace net
