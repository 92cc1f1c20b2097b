#pragma once
// Reading the `extra` column: one JSON text that must be an object.

#include <memory>
#include <string_view>

#include "records/json_tree.hpp"

namespace rows {

// Nesting deeper than this (the outermost object counts as 1) is refused.
inline constexpr int max_extra_depth = 127;

// Reads `extra` texts one after another. It keeps the JSON reader's buffers,
// the padded copy of the text and the builder's room from call to call, so
// that a steady stream of rows allocates nothing; one per pass.
class ExtraParser {
 public:
  ExtraParser();
  ~ExtraParser();
  ExtraParser(const ExtraParser&) = delete;
  ExtraParser& operator=(const ExtraParser&) = delete;

  // Parses `text` into `tree` (cleared first) and returns true when it is one
  // JSON object, optionally surrounded by JSON white space. Names given more
  // than once keep their last value. Integers keep their exact digits; other
  // numbers are written in shortest round-trip form and stay non-integer.
  bool parse(std::string_view text, records::JsonTree& tree, records::JsonTree::Id& root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rows
