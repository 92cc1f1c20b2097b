#include "rows/extra.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/ascii.hpp"

namespace rows {
namespace {

namespace od = simdjson::ondemand;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when a number's significand has a digit other than zero, that is when a
// double of zero does not stand for it.
bool has_nonzero_significand(std::string_view number) {
  for (const char c : number) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

// What the JSON number grammar found in a token: whether it is one number
// at all, and the parts that decide how it is written.
struct NumberShape {
  bool valid = false;
  bool integer = false;      // no fraction, no exponent
  bool plain_decimal = false;  // a fraction, no exponent, its last digit not 0
  std::size_t significant = 0;  // digits from the first non-zero one to the last
  int exponent = 0;  // of the first significant digit: 0.14 -> -1, 12.5 -> 1
};

// The JSON number grammar over the whole token. The reader hands a number on
// as its raw text and checks it only when asked for a value, which would
// limit it to the range of a double; this check keeps any size exact.
NumberShape number_shape(std::string_view t) {
  NumberShape shape;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
  if (at(i) == '-') ++i;
  std::size_t first_nonzero = std::string_view::npos;
  std::size_t int_digits = 0;
  if (at(i) == '0') {
    ++i;
    int_digits = 1;
  } else if (at(i) >= '1' && at(i) <= '9') {
    first_nonzero = i;
    while (base::is_ascii_digit(at(i))) ++i;
    int_digits = i - first_nonzero;
  } else {
    return shape;
  }
  const std::size_t int_end = i;
  bool fraction = false;
  if (at(i) == '.') {
    fraction = true;
    ++i;
    if (!base::is_ascii_digit(at(i))) return shape;
    while (base::is_ascii_digit(at(i))) {
      if (first_nonzero == std::string_view::npos && at(i) != '0') first_nonzero = i;
      ++i;
    }
  }
  const std::size_t digits_end = i;
  bool exponent = false;
  if (at(i) == 'e' || at(i) == 'E') {
    exponent = true;
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!base::is_ascii_digit(at(i))) return shape;
    while (base::is_ascii_digit(at(i))) ++i;
  }
  if (i != t.size()) return shape;
  shape.valid = true;
  shape.integer = !fraction && !exponent;
  if (fraction && !exponent && first_nonzero != std::string_view::npos && t[digits_end - 1] != '0') {
    shape.plain_decimal = true;
    // The point sits between int_end and int_end + 1.
    shape.significant = digits_end - first_nonzero - (first_nonzero < int_end ? 1 : 0);
    shape.exponent = first_nonzero < int_end ? static_cast<int>(int_digits) - 1
                                             : -static_cast<int>(first_nonzero - int_end);
  }
  return shape;
}

// Whether a plain decimal is already the text the shortest round-trip form
// gives for its double. With at most 15 significant digits the double reads
// back as exactly those digits, and no shorter digits do; the form chosen is
// the fixed one unless the exponent form is shorter (a tie goes to fixed).
bool is_own_shortest_form(std::string_view token, const NumberShape& shape) {
  if (!shape.plain_decimal || shape.significant > 15) return false;
  const std::size_t sign = token.front() == '-' ? 1 : 0;
  const int e = shape.exponent;
  const std::size_t exponent_digits = e >= 100 || e <= -100 ? 3 : 2;
  const std::size_t scientific =
      sign + shape.significant + (shape.significant > 1 ? 1 : 0) + 2 + exponent_digits;
  return token.size() <= scientific;
}

// Builds a JsonTree while it walks every value of the document in order, so
// that the whole text is checked. Containers are built when they close, from
// the ids their members left on `pending_`, which keeps its capacity from row
// to row. Strings need no check of their own: the reader validates the whole
// text as UTF-8 and refuses an escape that spells a lone surrogate.
class TreeBuilder {
 public:
  void reset(records::JsonTree& tree) {
    tree_ = &tree;
    pending_.clear();
  }

  // The members of an object at nesting level `depth` (the outermost is 1).
  bool object(od::object& members, int depth, records::JsonTree::Id& out) {
    const std::size_t first = pending_.size();
    for (auto member : members) {
      od::field field;
      if (std::move(member).get(field) != simdjson::SUCCESS) return false;
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
      pending_.push_back(tree_->add_string(key));
      records::JsonTree::Id id = 0;
      if (!value(field.value(), depth, id)) return false;
      pending_.push_back(id);
    }
    out = tree_->add_object(std::span(pending_).subspan(first));
    pending_.resize(first);
    return true;
  }

 private:
  // One value inside a container at level `depth`; a container it opens is at depth + 1.
  bool value(od::value v, int depth, records::JsonTree::Id& out) {
    od::json_type type{};
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case od::json_type::object: {
        od::object members;
        if (depth >= max_extra_depth || v.get_object().get(members) != simdjson::SUCCESS) return false;
        return object(members, depth + 1, out);
      }
      case od::json_type::array: {
        od::array elements;
        if (depth >= max_extra_depth || v.get_array().get(elements) != simdjson::SUCCESS) return false;
        const std::size_t first = pending_.size();
        for (auto element : elements) {
          od::value e;
          if (std::move(element).get(e) != simdjson::SUCCESS) return false;
          records::JsonTree::Id id = 0;
          if (!value(e, depth + 1, id)) return false;
          pending_.push_back(id);
        }
        out = tree_->add_array(std::span<const records::JsonTree::Id>(pending_).subspan(first));
        pending_.resize(first);
        return true;
      }
      case od::json_type::string: {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS) return false;
        out = tree_->add_string(s);
        return true;
      }
      case od::json_type::number: {
        // The raw token runs up to the next structural character, white space included.
        std::string_view token = v.raw_json_token();
        while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
        const NumberShape shape = number_shape(token);
        if (!shape.valid) return false;
        out = tree_->add_number(shape.integer || is_own_shortest_form(token, shape) ? token : number_text(token));
        return true;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        out = tree_->add_bool(b);
        return true;
      }
      case od::json_type::null: {
        bool null = false;
        if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
        out = tree_->add_null();
        return true;
      }
    }
    return false;
  }

  // A number that is not an integer (those keep their digits, whatever their
  // size) is written as the shortest text that reads back as the same double, with ".0"
  // added where that text would look like an integer. A number no finite,
  // non-zero double stands for (1e400, 1e-400) keeps its own text, which is
  // valid JSON and loses nothing.
  std::string_view number_text(std::string_view text) {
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
  std::array<char, 64> number_{};
};

}  // namespace

struct ExtraParser::State {
  od::parser parser;
  std::string padded;
  TreeBuilder builder;
};

ExtraParser::ExtraParser() : state_(std::make_unique<State>()) {}
ExtraParser::~ExtraParser() = default;

bool ExtraParser::parse(std::string_view text, records::JsonTree& tree, records::JsonTree::Id& root) {
  od::parser& parser = state_->parser;
  std::string& padded = state_->padded;
  TreeBuilder& builder = state_->builder;
  tree.clear();
  // The tree addresses its text with 32-bit offsets.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  // The reader may look a little past the end of the text, so it reads a copy
  // followed by zero bytes.
  const std::size_t capacity = text.size() + simdjson::SIMDJSON_PADDING;
  if (padded.size() < capacity) padded.resize(capacity);
  std::memcpy(padded.data(), text.data(), text.size());
  std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  od::document document;
  if (parser.iterate(padded.data(), text.size(), padded.size()).get(document) != simdjson::SUCCESS) return false;
  od::object members;
  if (document.get_object().get(members) != simdjson::SUCCESS) return false;
  builder.reset(tree);
  records::JsonTree::Id id = 0;
  if (!builder.object(members, 1, id)) return false;
  // Anything after the object, a second value too, is refused: the document
  // must have nothing left to read.
  const char* rest = nullptr;
  if (document.current_location().get(rest) == simdjson::SUCCESS) return false;
  root = id;
  return true;
}

}  // namespace rows
