#include "records/writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/os.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace records {
namespace {

// WhenFull hands the buffer over once it holds this much; always at a record
// boundary, so the buffer may run past it by one record. Every write wakes
// the host's reader, which on a virtual machine is a dear interrupt: at 64
// KiB the wake-ups took about a tenth of a MySQL pass's CPU. At 256 KiB there
// are a quarter as many and the buffer still sits in the core's cache; at 1
// MiB it does not, and the pass is slower again.
constexpr std::size_t buffer_target = 256 * 1024;
// A buffer grown far beyond the target by one huge record is given back after
// it is flushed, so that one odd row does not pin its size for the whole pass.
constexpr std::size_t buffer_keep_limit = 16 * buffer_target;
// A long text is escaped in slices of this many input bytes, so that the room
// reserved for the worst case (six output bytes per input byte) stays small.
constexpr std::size_t escape_slice = 16 * 1024;
// A record whose worst case is at most this is reserved for in one piece.
constexpr std::size_t one_piece_limit = 8 * escape_slice;

// What each byte becomes inside a JSON string: itself, or its escape. Eight
// bytes an entry, so that any byte is stored with one move and no branch.
struct Escape {
  char text[7];
  std::uint8_t size;
};
static_assert(sizeof(Escape) == 8);

constexpr std::array<Escape, 256> escapes = [] {
  constexpr auto& hex = base::hex_digits;
  std::array<Escape, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = {{static_cast<char>(c)}, 1};
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0}, 6};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  return t;
}();

// Bytes escape_into may store past the end of its output, beyond the six
// bytes per input byte that its caller reserves: whole blocks of sixteen are
// stored before it is known how many of them belong to the output.
constexpr std::size_t escape_slack = 16;

// One bit per byte of the sixteen at `p` that needs an escape, lowest bit first.
inline unsigned special_bytes(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A control character is one whose top three bits are all zero.
  const __m128i control = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i solidus = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, solidus))));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (escapes[static_cast<unsigned char>(p[i])].size != 1) mask |= 1u << i;
  }
  return mask;
#endif
}

// Stores what `c` becomes at `out`; returns the end of it.
inline char* put_escape(char* out, char c) {
  const Escape& e = escapes[static_cast<unsigned char>(c)];
  std::memcpy(out, &e, sizeof e);
  return out + e.size;
}

// Writes the sixteen bytes at `p` escaped at `out`, with `special` marking
// those that need an escape; the sixteen bytes after them must be readable.
// Between two escapes the plain bytes are stored sixteen at once and the
// output moves on by as many as there were, so the bits are walked without
// scanning the block again.
inline char* escape_block(char* out, const char* p, unsigned special) {
  unsigned from = 0;
  while (special != 0) {
    const auto at = static_cast<unsigned>(std::countr_zero(special));
    std::memcpy(out, p + from, 16);
    out = put_escape(out + (at - from), p[at]);
    from = at + 1;
    special &= special - 1;
  }
  std::memcpy(out, p + from, 16);
  return out + (16 - from);
}

// Writes [p, end) escaped at `out` and returns the end; `out` has room for 6
// bytes per input byte and escape_slack more. Everything is read in place:
// a copy of the input to scan would cost a stalled load per block.
char* escape_into(char* out, const char* p, const char* end) {
  while (end - p >= 32) {
    const unsigned special = special_bytes(p);
    if (special == 0) {
      std::memcpy(out, p, 16);
      out += 16;
    } else {
      out = escape_block(out, p, special);
    }
    p += 16;
  }
  const auto left = static_cast<std::size_t>(end - p);
  // The last 16 to 31 bytes, when plain, as two blocks that overlap.
  if (left >= 16 && (special_bytes(p) | special_bytes(end - 16)) == 0) {
    std::memcpy(out, p, 16);
    std::memcpy(out + left - 16, end - 16, 16);
    return out + left;
  }
  for (; p != end; ++p) out = put_escape(out, *p);
  return out;
}

// memcpy that accepts the null data() of an empty string_view.
inline char* copy(char* out, const char* from, std::size_t n) {
  if (n != 0) std::memcpy(out, from, n);
  return out + n;
}

// Appends a record's bytes to the writer's buffer without an intermediate
// string: every piece reserves its worst case and writes straight into it.
class Encoder {
 public:
  // With `stream` set, a text longer than the buffer's target is handed to
  // the OS in pieces as it is escaped, so that the buffer never holds a copy
  // of a huge value; the record may then reach the OS before its line feed.
  Encoder(std::string& buffer, std::vector<TreeFrame>& frames, Writer* stream = nullptr)
      : buf_(buffer), frames_(frames), stream_(stream) {}

  // Whether a piece of this record has been handed to the OS already.
  bool handed_over() const { return handed_over_; }
  // Whether handing a piece over failed: everything after it is dropped.
  bool cut() const { return cut_; }

  // Runs `write` (which appends at most `max` bytes) with the room for all
  // of it reserved at once, so that its pieces are stored one after another
  // without a resize each; every piece is still checked against the room
  // in builds with assertions.
  template <class Write>
  void in_one_piece(std::size_t max, Write write) {
    const std::size_t old = buf_.size();
    buf_.resize_and_overwrite(old + max, [&](char* p, std::size_t) {
      cursor_ = p + old;
      room_end_ = cursor_ + max;
      write();
      const auto size = static_cast<std::size_t>(cursor_ - p);
      cursor_ = nullptr;
      room_end_ = nullptr;
      return size;
    });
  }

  void raw(std::string_view s) {
    append(s.size(), [&](char* out) { return copy(out, s.data(), s.size()); });
  }

  // `,"key":`; every field follows at least the tag, so it always takes a comma.
  void key(std::string_view k) {
    append(k.size() + 4, [&](char* out) {
      *out++ = ',';
      *out++ = '"';
      out = copy(out, k.data(), k.size());
      *out++ = '"';
      *out++ = ':';
      return out;
    });
  }

  void string(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    if (s.size() <= escape_slice) {
      append(6 * s.size() + 2 + escape_slack, [&](char* out) {
        *out++ = '"';
        out = escape_into(out, p, end);
        *out++ = '"';
        return out;
      });
      return;
    }
    Writer* const stream = s.size() > buffer_target ? stream_ : nullptr;
    raw("\"");
    while (p < end && !cut_) {
      const std::size_t n = std::min<std::size_t>(escape_slice, static_cast<std::size_t>(end - p));
      append(6 * n + escape_slack, [&](char* out) { return escape_into(out, p, p + n); });
      p += n;
      if (stream != nullptr && buf_.size() >= buffer_target) hand_over(*stream);
    }
    raw("\"");
  }

  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }

  void unsigned_integer(std::uint64_t v) {
    append(std::numeric_limits<std::uint64_t>::digits10 + 1,
           [&](char* out) { return std::to_chars(out, out + 20, v).ptr; });
  }

  void text_field(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }

  void optional_field(std::string_view k, const std::optional<std::string_view>& v) {
    if (v) text_field(k, *v);
  }

  // Makes sure that writing a value of `t` allocates nothing: a tree is no
  // deeper than it has nodes. (Inside in_one_piece nothing may throw.)
  void make_room_for(const JsonTree& t) { frames_.reserve(t.node_count()); }

  // A JSON value from the tree. Iterative, so that deeply nested input cannot
  // exhaust the stack; the frames are the writer's, kept for the next record.
  void tree(const JsonTree& t, JsonTree::Id root) {
    std::vector<TreeFrame>& stack = frames_;
    stack.clear();
    if (!open(t, root)) return;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      TreeFrame& f = stack.back();
      const bool object = t.kind(f.node) == JsonTree::Kind::Object;
      if (f.next == t.size(f.node)) {
        raw(object ? "}" : "]");
        stack.pop_back();
        continue;
      }
      const auto children = t.children(f.node);
      if (f.next != 0) raw(",");
      JsonTree::Id value;
      if (object) {
        string(t.text(children[2 * std::size_t{f.next}]));
        raw(":");
        value = children[2 * std::size_t{f.next} + 1];
      } else {
        value = children[f.next];
      }
      ++f.next;  // before the push below, which may move the frames
      if (open(t, value)) stack.push_back({value, 0});
    }
  }

 private:
  // Writes a scalar whole, or the opening bracket of a container and returns true.
  bool open(const JsonTree& t, JsonTree::Id id) {
    switch (t.kind(id)) {
      case JsonTree::Kind::Null: raw("null"); return false;
      case JsonTree::Kind::False: raw("false"); return false;
      case JsonTree::Kind::True: raw("true"); return false;
      case JsonTree::Kind::Number: raw(t.text(id)); return false;
      case JsonTree::Kind::String: string(t.text(id)); return false;
      case JsonTree::Kind::Array: raw("["); return true;
      case JsonTree::Kind::Object: raw("{"); return true;
    }
    return false;
  }

  void hand_over(Writer& stream) {
    handed_over_ = true;
    if (!stream.flush()) cut_ = true;
  }

  // Reserves `max` bytes at the end of the buffer, lets `fill` write into
  // them and keeps what it wrote. The reserved bytes are never read before
  // they are written, so they need no initialisation.
  template <class Fill>
  void append(std::size_t max, Fill fill) {
    if (cut_) return;
    if (cursor_ != nullptr) {
      // The room in_one_piece reserved comes from worst_size(): a piece it
      // did not count would run past the buffer.
      assert(max <= static_cast<std::size_t>(room_end_ - cursor_));
      cursor_ = fill(cursor_);
      return;
    }
    const std::size_t old = buf_.size();
    buf_.resize_and_overwrite(old + max, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(fill(p + old) - p);
    });
  }

  std::string& buf_;
  std::vector<TreeFrame>& frames_;
  Writer* stream_;
  char* cursor_ = nullptr;    // where the next piece goes inside in_one_piece
  char* room_end_ = nullptr;  // the end of the room in_one_piece reserved
  bool handed_over_ = false;
  bool cut_ = false;
};

void encode(Encoder& e, const Hello& r) {
  e.raw(R"({"t":"hello")");
  e.key("interface");
  e.unsigned_integer(r.interface);
  e.text_field("adapter", r.adapter);
  e.key("ends");
  e.boolean(r.ends);
  e.key("divisible");
  e.boolean(r.divisible);
  e.key("address_space");
  e.raw(r.address_space == AddressSpace::Global ? R"("global")" : R"("per-corpus")");
  e.key("indexing");
  if (const auto* k = std::get_if<Keywords>(&r.indexing)) {
    e.raw(R"({"mode":"keywords","terms":)");
    e.unsigned_integer(k->terms);
    e.raw("}");
  } else {
    e.raw(R"({"mode":"full_text"})");
  }
  e.text_field("catalog_version", r.catalog_version);
}

// At most how many bytes a Doc's line takes: each text escaped to six bytes
// a byte, and for every field or node of `extra` its key, quotes,
// punctuation and the escaper's overshoot.
std::size_t worst_size(const Doc& r) {
  std::size_t text = r.address.size() + r.text.size();
  std::size_t pieces = 2;
  for (const auto& field : {r.title, r.published, r.language, r.url}) {
    if (field) {
      text += field->size();
      ++pieces;
    }
  }
  if (r.extra_tree != nullptr) {
    text += r.extra_tree->text_bytes();
    pieces += 1 + r.extra_tree->node_count();
  }
  return 6 * text + 32 * pieces + 64;
}

void encode(Encoder& e, const Doc& r) {
  e.raw(R"({"t":"doc")");
  e.text_field("address", r.address);
  e.text_field("text", r.text);
  e.optional_field("title", r.title);
  e.optional_field("published", r.published);
  e.optional_field("language", r.language);
  e.optional_field("url", r.url);
  // Only a non-empty object is an `extra`; anything else is left out like an empty one.
  if (r.extra_tree != nullptr && r.extra_tree->kind(r.extra_root) == JsonTree::Kind::Object &&
      r.extra_tree->size(r.extra_root) != 0) {
    e.key("extra");
    e.tree(*r.extra_tree, r.extra_root);
  }
}

void encode(Encoder& e, const Delete& r) {
  e.raw(R"({"t":"delete")");
  e.text_field("address", r.address);
}

void encode(Encoder& e, const Skip& r) {
  e.raw(R"({"t":"skip")");
  e.text_field("address", r.address);
  e.text_field("reason", r.reason);
}

void encode(Encoder& e, const Mark& r) {
  e.raw(R"({"t":"mark")");
  e.text_field("cursor", r.cursor);
}

void encode(Encoder& e, const Done& r) {
  e.raw(R"({"t":"done")");
  e.key("complete");
  e.boolean(r.complete);
}

// Waits until `fd` can take more bytes; false with errno set when poll fails.
bool wait_writable(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Writer::Writer(int fd, Flush policy) : fd_(fd), policy_(policy) { buffer_.reserve(buffer_target); }

base::Status Writer::write(const Record& record) {
  if (!failed_.empty()) return base::fail(failed_);
  // A record cut short by a failed allocation is taken back out, so that the
  // buffer only ever holds whole lines for whoever flushes it afterwards.
  const std::size_t start = buffer_.size();
  Encoder e(buffer_, frames_, this);
  try {
    const auto whole = [&] {
      std::visit([&](const auto& r) { encode(e, r); }, record);
      e.raw("}\n");
    };
    // A document of ordinary size is reserved for at once; a large one piece
    // by piece, so that the room reserved stays near its real size.
    const Doc* doc = std::get_if<Doc>(&record);
    std::size_t worst = 0;
    if (doc != nullptr && (worst = worst_size(*doc)) <= one_piece_limit) {
      if (doc->extra_tree != nullptr) e.make_room_for(*doc->extra_tree);
      e.in_one_piece(worst, whole);
    } else {
      whole();
    }
  } catch (...) {
    if (e.handed_over()) {
      // The OS holds the record's beginning: its rest is dropped, and so is
      // every later record, which would only continue a broken line. What
      // fails here is an allocation (the buffer is the only thing that grows).
      buffer_.clear();
      if (failed_.empty()) failed_ = "out of memory";
    } else {
      buffer_.resize(start);
    }
    throw;
  }
  if (e.cut()) return base::fail(failed_);
  if (policy_ == Flush::EveryRecord || buffer_.size() >= buffer_target) return flush();
  return {};
}

base::Status Writer::flush() {
  if (!failed_.empty()) return base::fail(failed_);
  const char* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left != 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A host may hand over a non-blocking pipe; a full one is waited on, not failed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd_)) continue;
    failed_ = n == 0 ? std::string("standard output took no bytes") : base::os_reason(errno);
    buffer_.clear();
    return base::fail(failed_);
  }
  buffer_.clear();
  if (buffer_.capacity() > buffer_keep_limit) {
    buffer_.shrink_to_fit();
    buffer_.reserve(buffer_target);
  }
  return {};
}

}  // namespace records
