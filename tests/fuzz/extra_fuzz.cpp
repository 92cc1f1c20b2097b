// `extra`: an accepted text is one object no deeper than the limit, with each
// object's keys unique and in byte order; written into a record it is valid
// JSON, and reading that back writes the same line again. A tree that held
// another value before gives the same result.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "record_line.hpp"
#include "records/json_tree.hpp"
#include "records/writer.hpp"
#include "rows/extra.hpp"

namespace {

using records::JsonTree;

// The nesting depth of `id`, checking each object's keys on the way.
int depth(const JsonTree& tree, JsonTree::Id id) {
  const auto kind = tree.kind(id);
  if (kind != JsonTree::Kind::Array && kind != JsonTree::Kind::Object) return 0;
  const auto children = tree.children(id);
  int deepest = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (kind == JsonTree::Kind::Object && i % 2 == 0) {
      FUZZ_CHECK(tree.kind(children[i]) == JsonTree::Kind::String);
      if (i > 0) FUZZ_CHECK(tree.text(children[i - 2]) < tree.text(children[i]));
      continue;
    }
    deepest = std::max(deepest, depth(tree, children[i]));
  }
  return deepest + 1;
}

// The record line of a Doc whose only variable part is `extra`.
constexpr std::string_view line_start = R"({"t":"doc","address":"a","text":"b")";

std::string doc_line(const JsonTree& tree, JsonTree::Id root) {
  static fuzz::MemoryFile out;
  out.reset();
  records::Writer writer(out.fd());
  const auto status =
      writer.write(records::Doc{.address = "a", .text = "b", .extra_tree = &tree, .extra_root = root});
  FUZZ_CHECK(status.has_value());
  return out.content();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // One parser for every input, as a pass keeps one for every row.
  static rows::ExtraParser parser;
  JsonTree tree;
  JsonTree::Id root = 0;
  const bool accepted = parser.parse(text, tree, root);

  JsonTree used;
  JsonTree::Id used_root = used.add_string("left over");
  used.add_array(std::span(&used_root, 1));
  FUZZ_CHECK(parser.parse(text, used, used_root) == accepted);
  if (!accepted) return 0;

  FUZZ_CHECK(tree.kind(root) == JsonTree::Kind::Object);
  FUZZ_CHECK(depth(tree, root) <= rows::max_extra_depth);

  const std::string line = doc_line(tree, root);
  FUZZ_CHECK(doc_line(used, used_root) == line);
  rapidjson::Document doc;
  fuzz::parse_record_line(line, doc);
  FUZZ_CHECK(doc.HasMember("extra") == (tree.size(root) != 0));
  FUZZ_CHECK(line.starts_with(line_start));
  if (tree.size(root) == 0) return 0;

  // The line ends with ,"extra":{…}} and a line feed.
  constexpr std::string_view key = R"(,"extra":)";
  FUZZ_CHECK(std::string_view(line).substr(line_start.size()).starts_with(key));
  const std::size_t from = line_start.size() + key.size();
  const std::string_view written = std::string_view(line).substr(from, line.size() - from - 2);
  JsonTree reread;
  JsonTree::Id reread_root = 0;
  FUZZ_CHECK(parser.parse(written, reread, reread_root));
  FUZZ_CHECK(doc_line(reread, reread_root) == line);
  return 0;
}
