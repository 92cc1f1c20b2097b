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

JsonTree::Id JsonTree::add_object(std::span<Id> members) {
  // Sort member indexes by key, and among equal keys by position, so that the
  // last written stays last; then keep only the last of each run of equal keys.
  // (Not std::stable_sort: it takes a fresh buffer on every call.)
  // Views into text_ stay valid: nothing is appended to it here.
  const std::size_t n = members.size() / 2;
  sort_scratch_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    sort_scratch_.emplace_back(text(members[2 * i]), static_cast<std::uint32_t>(i));
  }
  std::sort(sort_scratch_.begin(), sort_scratch_.end());
  const auto first = static_cast<std::uint32_t>(links_.size());
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < sort_scratch_.size(); ++i) {
    if (i + 1 < sort_scratch_.size() && sort_scratch_[i + 1].first == sort_scratch_[i].first) continue;
    const std::uint32_t m = sort_scratch_[i].second;
    links_.push_back(members[2 * m]);
    links_.push_back(members[2 * m + 1]);
    ++count;
  }
  return push(Kind::Object, first, count);
}

}  // namespace records
