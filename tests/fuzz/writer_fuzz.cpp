// The record writer: whatever valid UTF-8 it is given, a record is one compact
// line of JSON whose keys come in the record's order and whose strings read
// back as the texts that went in, `extra` with its keys in byte order.
//
// Hello (with Keywords, which needs a number) and Done carry no texts and are
// compared with their exact lines.
//
// Input: a byte choosing the kind and the optional fields, then the texts, cut
// at 0xFF (a byte UTF-8 never uses) and made valid UTF-8 where they are not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "fuzz_support.hpp"
#include "record_line.hpp"
#include "records/json_tree.hpp"
#include "records/writer.hpp"

namespace {

using records::JsonTree;

struct Expected {
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // in order, after "t"
  std::map<std::string, std::string> extra;  // the last value of each key
  std::string whole_line;                    // for a record without texts: the exact line
};

void check(std::string_view line, const Expected& expected) {
  if (!expected.whole_line.empty()) {
    FUZZ_CHECK(line == expected.whole_line);
    return;
  }
  rapidjson::Document doc;
  fuzz::parse_record_line(line, doc);
  auto member = doc.MemberBegin();
  FUZZ_CHECK(member != doc.MemberEnd() && fuzz::text_of(member->name) == "t");
  ++member;
  for (const auto& [key, value] : expected.fields) {
    FUZZ_CHECK(member != doc.MemberEnd() && fuzz::text_of(member->name) == key);
    FUZZ_CHECK(fuzz::text_of(member->value) == value);
    ++member;
  }
  if (!expected.extra.empty()) {
    FUZZ_CHECK(member != doc.MemberEnd() && fuzz::text_of(member->name) == "extra" && member->value.IsObject());
    auto want = expected.extra.begin();  // std::map orders std::string by bytes, as the record format does
    for (const auto& m : member->value.GetObject()) {
      FUZZ_CHECK(want != expected.extra.end());
      FUZZ_CHECK(fuzz::text_of(m.name) == want->first && fuzz::text_of(m.value) == want->second);
      ++want;
    }
    FUZZ_CHECK(want == expected.extra.end());
    ++member;
  }
  FUZZ_CHECK(member == doc.MemberEnd());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto choice = data[0];
  std::vector<std::string> texts;
  fuzz::Parts parts(fuzz::as_text(data + 1, size - 1), '\xff');
  while (!parts.empty() && texts.size() < 64) {
    base::append_utf8_lossy(texts.emplace_back(), parts.next());
  }
  texts.resize(std::max<std::size_t>(texts.size(), 6));
  const auto text = [&](std::size_t i) { return std::string_view(texts[i]); };

  Expected expected;
  records::Record record;
  JsonTree tree;
  switch (choice % 6) {
    case 0: {
      records::Doc doc{.address = text(0), .text = text(1)};
      expected.fields = {{"address", text(0)}, {"text", text(1)}};
      // Bits 2 to 5 say which optional texts are present.
      std::optional<std::string_view>* optional[] = {&doc.title, &doc.published, &doc.language, &doc.url};
      const char* names[] = {"title", "published", "language", "url"};
      for (std::size_t i = 0; i < 4; ++i) {
        if ((choice >> (2 + i) & 1) == 0) continue;
        *optional[i] = text(2 + i);
        expected.fields.emplace_back(names[i], text(2 + i));
      }
      // The texts after the sixth are `extra` names and string values, given in input order.
      std::vector<JsonTree::Id> members;
      for (std::size_t i = 6; i + 1 < texts.size(); i += 2) {
        members.push_back(tree.add_string(text(i)));
        members.push_back(tree.add_string(text(i + 1)));
        expected.extra[texts[i]] = texts[i + 1];
      }
      doc.extra_tree = &tree;
      doc.extra_root = tree.add_object(members);
      record = doc;
      break;
    }
    case 1:
      record = records::Delete{text(0)};
      expected.fields = {{"address", text(0)}};
      break;
    case 2:
      record = records::Skip{text(0), text(1)};
      expected.fields = {{"address", text(0)}, {"reason", text(1)}};
      break;
    case 3:
      record = records::Mark{text(0)};
      expected.fields = {{"cursor", text(0)}};
      break;
    case 4: {
      // Keywords, which the adapter never sends, with a term count from the first text's bytes.
      std::uint64_t terms = 0;
      for (const char c : text(0).substr(0, 8)) terms = terms << 8 | static_cast<unsigned char>(c);
      record = records::Hello{.indexing = records::Keywords{terms}};
      static const std::string prefix =
          R"({"t":"hello","interface":1,"adapter":"morvek/sql","ends":true,"divisible":false,)"
          R"("address_space":"per-corpus","indexing":{"mode":"keywords","terms":)";
      expected.whole_line = prefix + std::to_string(terms) + R"(},"catalog_version":"sql-1"})" + "\n";
      break;
    }
    default:
      record = records::Done{(choice & 0x80) != 0};
      expected.whole_line = (choice & 0x80) != 0 ? "{\"t\":\"done\",\"complete\":true}\n"
                                                 : "{\"t\":\"done\",\"complete\":false}\n";
      break;
  }

  static fuzz::MemoryFile out;
  out.reset();
  records::Writer writer(out.fd());
  const auto status = writer.write(record);
  FUZZ_CHECK(status.has_value());
  check(out.content(), expected);
  return 0;
}
