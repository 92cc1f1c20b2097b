#pragma once
// Everything the adapter writes on standard output, one kind per line.
// Records borrow their texts: they are built, written and dropped within one call.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "records/json_tree.hpp"

namespace records {

// The version of the host interface this adapter speaks.
inline constexpr std::uint32_t interface_version = 1;

enum class AddressSpace { Global, PerCorpus };

struct Keywords {
  std::uint64_t terms;
};
struct FullText {};
using Indexing = std::variant<Keywords, FullText>;

struct Hello {
  std::uint32_t interface = interface_version;
  std::string_view adapter = "morvek/sql";
  bool ends = true;
  bool divisible = false;
  AddressSpace address_space = AddressSpace::PerCorpus;
  Indexing indexing = FullText{};
  std::string_view catalog_version = "sql-1";
};

struct Doc {
  std::string_view address;
  std::string_view text;
  std::optional<std::string_view> title;
  std::optional<std::string_view> published;
  std::optional<std::string_view> language;
  std::optional<std::string_view> url;
  // The `extra` object: absent when `extra_tree` is null or the object has no members.
  const JsonTree* extra_tree = nullptr;
  JsonTree::Id extra_root = 0;
};

struct Delete {
  std::string_view address;
};

struct Skip {
  std::string_view address;
  std::string_view reason;
};

struct Mark {
  std::string_view cursor;
};

struct Done {
  bool complete;
};

using Record = std::variant<Hello, Doc, Delete, Skip, Mark, Done>;

}  // namespace records
