#include "mysql/row_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Values = std::vector<std::optional<std::string>>;

// A row as the client library hands it over. `Layout::Client`: every value in
// one buffer after its length, as the server sent it, the first byte of each
// length overwritten by the NUL that ends the value before it;
// `Layout::Unterminated`: the same without those NULs; `Layout::Apart`: every
// value in a buffer of its own.
enum class Layout { Client, Unterminated, Apart };

class Row {
 public:
  Row(const Values& values, Layout layout) {
    std::vector<std::size_t> at;
    for (const auto& v : values) {
      if (!v) {
        buffer_ += '\xFB';
        at.push_back(0);
        continue;
      }
      const std::uint64_t n = v->size();
      if (n < 251) {
        buffer_ += static_cast<char>(n);
      } else {
        const std::size_t bytes = n < (1u << 16) ? 2 : n < (1u << 24) ? 3 : 8;
        buffer_ += static_cast<char>(bytes == 2 ? 0xFC : bytes == 3 ? 0xFD : 0xFE);
        for (std::size_t k = 0; k < bytes; ++k) buffer_ += static_cast<char>((n >> (8 * k)) & 0xFF);
      }
      at.push_back(buffer_.size());
      buffer_ += *v;
    }
    buffer_ += '\xFB';  // what follows the row in the client's buffer
    if (layout != Layout::Unterminated) {
      // The byte after each value (or NULL), which starts the next length.
      std::size_t pos = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        pos = values[i] ? at[i] + values[i]->size() : (i == 0 ? 1 : pos + 1);
        buffer_[pos] = '\0';
      }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      lengths_.push_back(values[i] ? values[i]->size() : 0);
      if (!values[i]) {
        row_.push_back(nullptr);
      } else if (layout == Layout::Apart) {
        apart_.push_back(*values[i]);
        row_.push_back(nullptr);  // filled in below, once apart_ stops growing
      } else {
        row_.push_back(buffer_.data() + at[i]);
      }
    }
    if (layout == Layout::Apart) {
      std::size_t k = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) row_[i] = apart_[k++].data();
      }
    }
  }
  char** row() { return row_.data(); }
  const unsigned long* lengths() const { return lengths_.data(); }

 private:
  std::string buffer_;
  std::vector<std::string> apart_;
  std::vector<char*> row_;
  std::vector<unsigned long> lengths_;
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  Values input;
};

// Every value is handed over exactly as the server sent it, bytes that are
// no UTF-8 and NULs inside included, whatever lies around it in the
// client's buffer: a cut sequence at the end of one value stays in that
// value, a stray byte at the start of the next in that one.
TEST(RowDecoder, ValuesAreHandedOverExactlyInEveryLayout) {
  const Case cases[] = {
      {"valid values", {"1", "caf\xC3\xA9", std::nullopt, "", repeat("\xC3\xA9", 300)}},
      {"only NULLs", {std::nullopt, std::nullopt}},
      {"bytes of a binary column", {"doc\x80", "doc\x81", std::string("a\0b\xff", 4)}},
      {"a cut sequence before a value of 169 bytes", {"x", "\xC3", std::string(169, 'b')}},
      {"a cut sequence before a value of 169 bytes that starts with a continuation byte",
       {"x", "\xC3", "\xA9" + std::string(168, 'b')}},
      {"a value whose length ends in a lead byte and that starts with a continuation byte",
       {"1", "\xA9" + std::string(49984, 'a')}},
      {"a cut sequence, a NULL, then a continuation byte", {"\xE2\x82", std::nullopt, "\xAC"}},
      {"a value whose length has a byte above 0x7F, then a cut sequence", {repeat("\xC3\xA9", 200), "\xF0\x9F\x98"}},
      {"a cut sequence before a value with a four-byte length", {"\xF0\x9F\x98", std::string(70000, 'a')}},
      {"a stray byte in the middle of a long value", {"a", std::string(100, 'a') + "\xFF" + std::string(100, 'a')}},
  };
  for (const Layout layout : {Layout::Client, Layout::Unterminated, Layout::Apart}) {
    for (const Case& c : cases) {
      Row row(c.input, layout);
      mysql::RowDecoder decoder(c.input.size());
      const auto got = decoder.decode(row.row(), row.lengths());
      ASSERT_EQ(got.size(), c.input.size()) << c.name;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const std::optional<std::string> value = got[i] ? std::optional<std::string>(std::string(*got[i])) : std::nullopt;
        EXPECT_EQ(value, c.input[i]) << c.name << ", value " << i << ", layout " << static_cast<int>(layout);
      }
    }
  }
}

// The decoder is kept from row to row: each row has only its own values.
TEST(RowDecoder, RowsAfterOneAnotherKeepOnlyTheirOwnValues) {
  mysql::RowDecoder decoder(2);
  Row first({"\xFF", "a"}, Layout::Client), second({"b", std::nullopt}, Layout::Client), third({"d", "\xC3"}, Layout::Client);
  auto got = decoder.decode(first.row(), first.lengths());
  EXPECT_EQ(*got[0], "\xFF");
  EXPECT_EQ(*got[1], "a");
  got = decoder.decode(second.row(), second.lengths());
  EXPECT_EQ(*got[0], "b");
  EXPECT_FALSE(got[1].has_value());
  got = decoder.decode(third.row(), third.lengths());
  EXPECT_EQ(*got[0], "d");
  EXPECT_EQ(*got[1], "\xC3");
}

}  // namespace
