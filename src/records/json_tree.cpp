#include "records/json_tree.hpp"

#include <algorithm>

namespace records {

void JsonTree::clear() {
  nodes_.clear();
  text_.clear();
  links_.clear();
}

JsonTree::Id JsonTree::push(Kind kind, std::uint32_t first, std::uint32_t count) {
  nodes_.push_back(Node{kind, first, count});
  return static_cast<Id>(nodes_.size() - 1);
}

JsonTree::Id JsonTree::add_null() { return push(Kind::Null, 0, 0); }

JsonTree::Id JsonTree::add_bool(bool value) { return push(value ? Kind::True : Kind::False, 0, 0); }

JsonTree::Id JsonTree::add_number(std::string_view json_text) {
  const auto first = static_cast<std::uint32_t>(text_.size());
  text_.append(json_text);
  return push(Kind::Number, first, static_cast<std::uint32_t>(json_text.size()));
}

JsonTree::Id JsonTree::add_string(std::string_view utf8) {
  const auto first = static_cast<std::uint32_t>(text_.size());
  text_.append(utf8);
  return push(Kind::String, first, static_cast<std::uint32_t>(utf8.size()));
}

JsonTree::Id JsonTree::add_array(std::span<const Id> elements) {
  const auto first = static_cast<std::uint32_t>(links_.size());
  links_.insert(links_.end(), elements.begin(), elements.end());
  return push(Kind::Array, first, static_cast<std::uint32_t>(elements.size()));
}

namespace {

// Byte order of two keys; a key is mostly a few letters, which a loop
// compares sooner than a call would.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool key_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

JsonTree::Id JsonTree::add_object(std::span<Id> members) {
  // Member indexes in the order of their keys, and among equal keys in the
  // order given, so that the last written stays last; then only the last of
  // each run of equal keys is kept. Objects are small: an insertion sort,
  // stable by construction, beats a general sort on them; a large one is
  // sorted by (key, position). (Not std::stable_sort: it takes a fresh buffer
  // on every call.) Views into text_ stay valid: nothing is appended to it here.
  constexpr std::size_t small_object = 16;
  const std::size_t n = members.size() / 2;
  sort_scratch_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    sort_scratch_.emplace_back(text(members[2 * i]), static_cast<std::uint32_t>(i));
  }
  if (n <= small_object) {
    for (std::size_t i = 1; i < n; ++i) {
      const auto item = sort_scratch_[i];
      std::size_t j = i;
      for (; j > 0 && key_less(item.first, sort_scratch_[j - 1].first); --j) sort_scratch_[j] = sort_scratch_[j - 1];
      sort_scratch_[j] = item;
    }
  } else {
    std::sort(sort_scratch_.begin(), sort_scratch_.end(), [](const auto& a, const auto& b) {
      if (key_less(a.first, b.first)) return true;
      if (key_less(b.first, a.first)) return false;
      return a.second < b.second;
    });
  }
  const auto first = static_cast<std::uint32_t>(links_.size());
  links_.resize(first + 2 * n);
  Id* out = links_.data() + first;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && key_equal(sort_scratch_[i + 1].first, sort_scratch_[i].first)) continue;
    const std::uint32_t m = sort_scratch_[i].second;
    *out++ = members[2 * m];
    *out++ = members[2 * m + 1];
  }
  const auto count = static_cast<std::uint32_t>((out - (links_.data() + first)) / 2);
  links_.resize(first + 2 * std::size_t{count});
  return push(Kind::Object, first, count);
}

}  // namespace records
