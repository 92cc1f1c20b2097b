#pragma once
// A parsed JSON value (the `extra` column) in flat arrays that are reused from
// row to row, so that a steady stream of rows allocates nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace records {

class JsonTree {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  using Id = std::uint32_t;

  // Forgets every node; capacity is kept.
  void clear();

  Id add_null();
  Id add_bool(bool value);
  // `json_text` is the number exactly as it is to be written.
  Id add_number(std::string_view json_text);
  // `utf8` is the string's value, unescaped.
  Id add_string(std::string_view utf8);
  Id add_array(std::span<const Id> elements);
  // `members` alternates key (a String node) and value. A key given more than
  // once keeps its last value; members are stored in ascending byte order of
  // their keys, which is the order they are written in.
  Id add_object(std::span<Id> members);

  Kind kind(Id id) const { return nodes_[id].kind; }
  // Text of a Number or String node.
  std::string_view text(Id id) const { return {text_.data() + nodes_[id].first, nodes_[id].count}; }
  // Elements of an Array; alternating keys and values of an Object.
  std::span<const Id> children(Id id) const {
    const Node& n = nodes_[id];
    return {links_.data() + n.first, n.kind == Kind::Object ? 2 * std::size_t{n.count} : n.count};
  }
  // Number of elements of an Array, members of an Object.
  std::uint32_t size(Id id) const { return nodes_[id].count; }

  // Bytes of text and number of nodes in the whole tree: a bound on any value in it.
  std::size_t text_bytes() const { return text_.size(); }
  std::size_t node_count() const { return nodes_.size(); }

 private:
  struct Node {
    Kind kind;
    std::uint32_t first;  // offset into text_ or links_
    std::uint32_t count;  // bytes of text, elements, or members
  };
  Id push(Kind kind, std::uint32_t first, std::uint32_t count);

  std::vector<Node> nodes_;
  std::string text_;
  std::vector<Id> links_;
  std::vector<std::pair<std::string_view, std::uint32_t>> sort_scratch_;
};

}  // namespace records
