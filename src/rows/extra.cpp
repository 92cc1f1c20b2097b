#include "rows/extra.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

#include "rows/rapidjson.hpp"

#include "base/unicode.hpp"

namespace rows {
namespace {

// Iterative, so that nesting costs heap rather than stack; numbers reach the
// handler as their own text, so that nothing is rounded on the way.
constexpr unsigned extra_parse_flags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// RapidJSON's input stream over exactly the given bytes. It reports NUL at
// the end, so a NUL inside the text also looks like an end to the reader;
// parse_extra therefore checks that the reader stopped at the real end.
struct TextStream {
  using Ch = char;
  const char* begin;
  const char* cur;
  const char* end;

  Ch Peek() const { return cur == end ? '\0' : *cur; }
  Ch Take() { return cur == end ? '\0' : *cur++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur - begin); }
  // Reading only; never called without kParseInsituFlag.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when a number's significand has a digit other than zero, that is when a
// double of zero does not stand for it.
bool has_nonzero_significand(std::string_view number) {
  for (const char c : number) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

// Builds a JsonTree from the reader's events. Containers are built when they
// close, from the ids their members left on `pending_`; the vectors keep their
// capacity from row to row.
class TreeBuilder {
 public:
  void reset(records::JsonTree& tree) {
    tree_ = &tree;
    pending_.clear();
    frames_.clear();
    has_root_ = false;
  }
  bool has_root() const { return has_root_; }
  records::JsonTree::Id root() const { return root_; }

  bool Null() { return value(tree_->add_null()); }
  bool Bool(bool b) { return value(tree_->add_bool(b)); }
  // With kParseNumbersAsStringsFlag every number arrives through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (frames_.empty()) return false;
    return value(tree_->add_number(number_text({text, length})));
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (frames_.empty()) return false;
    // RapidJSON 1.1 lets a lone \uDC00-style escape through as a surrogate.
    const std::string_view s(text, length);
    if (!base::is_valid_utf8(s)) return false;
    return value(tree_->add_string(s));
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (!base::is_valid_utf8(s)) return false;
    pending_.push_back(tree_->add_string(s));
    return true;
  }

  bool StartObject() {
    // The text must be an object; an array at the top is refused at its first byte.
    return open();
  }
  bool EndObject(rapidjson::SizeType) {
    const std::size_t first = frames_.back();
    const auto id = tree_->add_object(std::span(pending_).subspan(first));
    return close(first, id);
  }
  bool StartArray() { return !frames_.empty() && open(); }
  bool EndArray(rapidjson::SizeType) {
    const std::size_t first = frames_.back();
    const auto id = tree_->add_array(std::span<const records::JsonTree::Id>(pending_).subspan(first));
    return close(first, id);
  }

 private:
  bool open() {
    if (frames_.size() >= static_cast<std::size_t>(max_extra_depth)) return false;
    frames_.push_back(pending_.size());
    return true;
  }
  bool close(std::size_t first, records::JsonTree::Id id) {
    pending_.resize(first);
    frames_.pop_back();
    return value(id);
  }
  bool value(records::JsonTree::Id id) {
    if (frames_.empty()) {
      root_ = id;
      has_root_ = true;
    } else {
      pending_.push_back(id);
    }
    return true;
  }

  // An integer keeps its digits, whatever its size. Any other number is
  // written as the shortest text that reads back as the same double, with ".0"
  // added where that text would look like an integer. A number no finite,
  // non-zero double stands for (1e400, 1e-400) keeps its own text, which is
  // valid JSON and loses nothing.
  std::string_view number_text(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) return text;
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc{} || end != text.data() + text.size()) return text;
    if (std::isinf(d) || (d == 0 && has_nonzero_significand(text))) return text;
    const auto [last, ec2] = std::to_chars(number_.data(), number_.data() + number_.size() - 2, d);
    if (ec2 != std::errc{}) return text;
    std::string_view shortest(number_.data(), static_cast<std::size_t>(last - number_.data()));
    if (shortest.find_first_of(".e") == std::string_view::npos) {
      *last = '.';
      *(last + 1) = '0';
      shortest = {number_.data(), shortest.size() + 2};
    }
    return shortest;
  }

  records::JsonTree* tree_ = nullptr;
  std::vector<records::JsonTree::Id> pending_;
  std::vector<std::size_t> frames_;  // where each open container's entries start in pending_
  records::JsonTree::Id root_ = 0;
  bool has_root_ = false;
  std::array<char, 64> number_{};
};

}  // namespace
}  // namespace rows

namespace rapidjson {

// RapidJSON 1.1 refuses numbers beyond the range of a double (an integer of
// more than 308 digits, an exponent above 308) even when it only hands their
// text on. This reader's own number scan, for this handler only, checks the
// JSON grammar and passes the text through untouched.
template <>
template <>
void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ParseNumber<rows::extra_parse_flags, rows::TextStream,
                                                             rows::TreeBuilder>(rows::TextStream& is,
                                                                                rows::TreeBuilder& handler) {
  const char* const start = is.cur;
  const char* p = is.cur;
  const auto at = [&](const char* q) { return q < is.end ? *q : '\0'; };
  const auto offset = [&](const char* q) { return static_cast<std::size_t>(q - is.begin); };
  if (at(p) == '-') ++p;
  if (at(p) == '0') {
    ++p;
  } else if (at(p) >= '1' && at(p) <= '9') {
    while (rows::is_digit(at(p))) ++p;
  } else {
    SetParseError(kParseErrorValueInvalid, offset(p));
    return;
  }
  if (at(p) == '.') {
    ++p;
    if (!rows::is_digit(at(p))) {
      SetParseError(kParseErrorNumberMissFraction, offset(p));
      return;
    }
    while (rows::is_digit(at(p))) ++p;
  }
  if (at(p) == 'e' || at(p) == 'E') {
    ++p;
    if (at(p) == '+' || at(p) == '-') ++p;
    if (!rows::is_digit(at(p))) {
      SetParseError(kParseErrorNumberMissExponent, offset(p));
      return;
    }
    while (rows::is_digit(at(p))) ++p;
  }
  is.cur = p;
  if (!handler.RawNumber(start, static_cast<SizeType>(p - start), false)) {
    SetParseError(kParseErrorTermination, offset(start));
  }
}

}  // namespace rapidjson

namespace rows {

bool parse_extra(std::string_view text, records::JsonTree& tree, records::JsonTree::Id& root) {
  // Kept from call to call: the reader's string stack and the builder's
  // vectors keep their capacity, so a steady stream of rows allocates nothing.
  thread_local rapidjson::Reader reader;
  thread_local TreeBuilder builder;

  tree.clear();
  // The tree addresses its text with 32-bit offsets.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  builder.reset(tree);
  TextStream stream{text.data(), text.data(), text.data() + text.size()};
  const rapidjson::ParseResult result = reader.Parse<extra_parse_flags>(stream, builder);
  if (result.IsError() || stream.Tell() != text.size() || !builder.has_root()) return false;
  if (tree.kind(builder.root()) != records::JsonTree::Kind::Object) return false;
  root = builder.root();
  return true;
}

}  // namespace rows
