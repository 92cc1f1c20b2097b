#include "records/writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace records {
namespace {

// WhenFull hands the buffer over once it holds this much; always at a record
// boundary, so the buffer may run past it by one record.
constexpr std::size_t buffer_target = 64 * 1024;
// A buffer grown far beyond the target by one huge record is given back after
// it is flushed, so that one odd row does not pin its size for the whole pass.
constexpr std::size_t buffer_keep_limit = 16 * buffer_target;
// A long text is escaped in slices of this many input bytes, so that the room
// reserved for the worst case (six output bytes per input byte) stays small.
constexpr std::size_t escape_slice = 16 * 1024;

// What follows the reverse solidus for each byte: 0 for a byte written as it
// is, 'u' for the \u00xx form, otherwise the one letter or character itself.
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Sixteen bytes compared at once; the compiler maps it to the machine's vector unit.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

constexpr char hex_digits[] = "0123456789abcdef";

// memcpy that accepts the null data() of an empty string_view.
inline char* copy(char* out, const char* from, std::size_t n) {
  if (n != 0) std::memcpy(out, from, n);
  return out + n;
}

// Writes [p, end) escaped at `out` and returns the end; `out` has room for 6
// bytes per input byte. Plain bytes are stored sixteen at a time as they are
// scanned, before it is known whether all of them are plain; the room allows
// it, since a block is only stored where sixteen input bytes remain.
char* escape_into(char* out, const char* p, const char* end) {
  for (;;) {
    while (end - p >= 16) {
      Bytes16 v;
      std::memcpy(&v, p, 16);
      std::memcpy(out, &v, 16);
      const Bytes16 flags = (v < 0x20) | (v == '"') | (v == '\\');
      std::uint64_t half[2];
      std::memcpy(half, &flags, 16);
      const std::uint64_t lo = half[0], hi = half[1];
      if ((lo | hi) == 0) {
        p += 16;
        out += 16;
        continue;
      }
      // Each flagged byte is 0xff, so the lowest set bit finds the first one.
      if constexpr (std::endian::native == std::endian::little) {
        const auto skip = lo != 0 ? std::countr_zero(lo) / 8 : 8 + std::countr_zero(hi) / 8;
        p += skip;
        out += skip;
      }
      break;
    }
    // Stops at the first byte that really needs an escape.
    while (p < end && escape_table[static_cast<unsigned char>(*p)] == 0) *out++ = *p++;
    if (p == end) return out;
    const auto c = static_cast<unsigned char>(*p++);
    const char e = escape_table[c];
    *out++ = '\\';
    *out++ = e;
    if (e == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = hex_digits[c >> 4];
      *out++ = hex_digits[c & 0xF];
    }
  }
}

// Appends a record's bytes to the writer's buffer without an intermediate
// string: every piece reserves its worst case and writes straight into it.
class Encoder {
 public:
  explicit Encoder(std::string& buffer) : buf_(buffer) {}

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
      append(6 * s.size() + 2, [&](char* out) {
        *out++ = '"';
        out = escape_into(out, p, end);
        *out++ = '"';
        return out;
      });
      return;
    }
    raw("\"");
    while (p < end) {
      const std::size_t n = std::min<std::size_t>(escape_slice, static_cast<std::size_t>(end - p));
      append(6 * n, [&](char* out) { return escape_into(out, p, p + n); });
      p += n;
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

  // A JSON value from the tree. Iterative, so that deeply nested input cannot
  // exhaust the stack; the frames are kept for the next record.
  void tree(const JsonTree& t, JsonTree::Id root) {
    struct Frame {
      JsonTree::Id node;
      std::uint32_t next;  // index of the next child (Array) or member (Object)
    };
    thread_local std::vector<Frame> stack;
    stack.clear();
    if (!open(t, root)) return;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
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

  // Reserves `max` bytes at the end of the buffer, lets `fill` write into
  // them and keeps what it wrote. The reserved bytes are never read before
  // they are written, so they need no initialisation.
  template <class Fill>
  void append(std::size_t max, Fill fill) {
    const std::size_t old = buf_.size();
    buf_.resize_and_overwrite(old + max, [&](char* p, std::size_t) {
      return static_cast<std::size_t>(fill(p + old) - p);
    });
  }

  std::string& buf_;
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
  Encoder e(buffer_);
  std::visit([&](const auto& r) { encode(e, r); }, record);
  e.raw("}\n");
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
    failed_ = n == 0 ? std::string("standard output took no bytes") : std::string(std::strerror(errno));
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

base::Status write_record(Writer& out, const Record& record) { return out.write(record); }

}  // namespace records
