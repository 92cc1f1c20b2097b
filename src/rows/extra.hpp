#pragma once
// Reading the `extra` column: one JSON text that must be an object.

#include <string_view>

#include "records/json_tree.hpp"

namespace rows {

// Nesting deeper than this (the outermost object counts as 1) is refused.
inline constexpr int max_extra_depth = 127;

// Parses `text` into `tree` (cleared first) and returns true when it is one
// JSON object, optionally surrounded by JSON white space. Names given more
// than once keep their last value. Integers keep their exact digits; other
// numbers are written in shortest round-trip form and stay non-integer.
bool parse_extra(std::string_view text, records::JsonTree& tree, records::JsonTree::Id& root);

}  // namespace rows
