#include "rows/extra.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <random>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace {

using records::JsonTree;

// Compact JSON of a tree, enough to compare what the parser kept.
void dump(const JsonTree& tree, JsonTree::Id id, std::string& out) {
  const auto string = [&](std::string_view s) {
    out += '"';
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[c & 0xF];
      } else {
        out += c;
      }
    }
    out += '"';
  };
  switch (tree.kind(id)) {
    case JsonTree::Kind::Null: out += "null"; break;
    case JsonTree::Kind::False: out += "false"; break;
    case JsonTree::Kind::True: out += "true"; break;
    case JsonTree::Kind::Number: out += tree.text(id); break;
    case JsonTree::Kind::String: string(tree.text(id)); break;
    case JsonTree::Kind::Array: {
      out += '[';
      const auto elements = tree.children(id);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ',';
        dump(tree, elements[i], out);
      }
      out += ']';
      break;
    }
    case JsonTree::Kind::Object: {
      out += '{';
      const auto members = tree.children(id);
      for (std::size_t i = 0; i < members.size(); i += 2) {
        if (i > 0) out += ',';
        string(tree.text(members[i]));
        out += ':';
        dump(tree, members[i + 1], out);
      }
      out += '}';
      break;
    }
  }
}

// The object as compact JSON, or nullopt when the parser refuses the text.
std::optional<std::string> parse(std::string_view text) {
  rows::ExtraParser parser;
  JsonTree tree;
  JsonTree::Id root = 0;
  if (!parser.parse(text, tree, root)) return std::nullopt;
  std::string out;
  dump(tree, root, out);
  return out;
}

std::string nested(int depth) {
  // Objects and arrays alternate, the outermost being an object.
  std::string open, close;
  for (int level = 1; level <= depth; ++level) {
    if (level % 2 == 1) {
      open += level == depth ? "{" : "{\"k\":";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + close;
}

struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> expected;  // nullopt: refused
};

TEST(ParseExtra, Cases) {
  const std::string big_integer(400, '7');
  const Case cases[] = {
      {"white space around", " \t\r\n{\"a\" : [1, true, null]}\n ", R"({"a":[1,true,null]})"},
      {"empty object", "{}", "{}"},
      {"keys sorted by bytes", R"({"b":{"y":1,"x":2},"a":0,"\u00e9":1,"Z":2})",
       "{\"Z\":2,\"a\":0,\"b\":{\"x\":2,\"y\":1},\"\u00e9\":1}"},
      {"last duplicate wins", R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {"last duplicate wins when nested", R"({"o":{"a":[1],"a":{"x":1},"a":"s"}})", R"({"o":{"a":"s"}})"},
      {"escapes unescaped", R"({"s":"q\"b\\s\/n\n\u00e9\ud83d\ude00\u0000"})",
       "{\"s\":\"q\\\"b\\\\s/n\\u000a\u00e9\U0001F600\\u0000\"}"},
      {"array", "[1]", std::nullopt},
      {"string", R"("a")", std::nullopt},
      {"number", "1", std::nullopt},
      {"null", "null", std::nullopt},
      {"true", "true", std::nullopt},
      {"empty text", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
      {"a word after the object", "{} x", std::nullopt},
      {"a second object", "{}{}", std::nullopt},
      {"NUL after the object", std::string("{}\0", 3), std::nullopt},
      {"NUL in white space", std::string("{\0}", 3), std::nullopt},
      {"form feed is not JSON white space", "\f{}", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"no-break space is not JSON white space", "{}\u00a0", std::nullopt},
      {"unclosed", R"({"a":1)", std::nullopt},
      {"comment", "{} // c", std::nullopt},
      {"single quotes", "{'a':1}", std::nullopt},
      {"trailing comma", R"({"a":1,})", std::nullopt},
      {"NaN", R"({"a":NaN})", std::nullopt},
      {"Infinity", R"({"a":-Infinity})", std::nullopt},
      // Numbers.
      {"big integer exact", R"({"n":123456789012345678901234567890})", R"({"n":123456789012345678901234567890})"},
      {"negative big integer exact", R"({"n":-98765432109876543210})", R"({"n":-98765432109876543210})"},
      {"integer beyond any double", "{\"n\":" + big_integer + "}", "{\"n\":" + big_integer + "}"},
      {"negative zero integer", R"({"n":-0})", R"({"n":-0})"},
      {"1.0 stays non-integer", R"({"n":1.0})", R"({"n":1.0})"},
      {"1e2", R"({"n":1e2})", R"({"n":100.0})"},
      {"1E+2", R"({"n":1E+2})", R"({"n":100.0})"},
      {"shortest form", R"({"n":0.10000000000000000555})", R"({"n":0.1})"},
      {"fraction kept", R"({"n":-12.5e-1})", R"({"n":-1.25})"},
      {"large double in exponent form", R"({"n":1.5e300})", R"({"n":1.5e+300})"},
      {"1e22", R"({"n":1e22})", R"({"n":1e+22})"},
      {"-0.0", R"({"n":-0.0})", R"({"n":-0.0})"},
      {"0e0", R"({"n":0e0})", R"({"n":0.0})"},
      {"overflow keeps its text", R"({"n":1e400})", R"({"n":1e400})"},
      {"negative overflow keeps its text", R"({"n":-1.5E+9999})", R"({"n":-1.5E+9999})"},
      {"underflow keeps its text", R"({"n":1e-400})", R"({"n":1e-400})"},
      {"zero with a huge exponent is zero", R"({"n":0.0e-999})", R"({"n":0.0})"},
      {"smallest subnormal", R"({"n":4.9406564584124654e-324})", R"({"n":5e-324})"},
      {"leading zero", R"({"n":01})", std::nullopt},
      {"plus sign", R"({"n":+1})", std::nullopt},
      {"bare fraction", R"({"n":.5})", std::nullopt},
      {"missing fraction digits", R"({"n":1.})", std::nullopt},
      {"missing exponent digits", R"({"n":1e+})", std::nullopt},
      {"minus alone", R"({"n":-})", std::nullopt},
      {"hex", R"({"n":0x1})", std::nullopt},
      // Strings that would not be UTF-8.
      {"lone low surrogate escape", R"({"s":"\udc00"})", std::nullopt},
      {"lone low surrogate escape in a key", R"({"\uDFAA":0})", std::nullopt},
      {"lone high surrogate escape", R"({"s":"\ud800"})", std::nullopt},
      {"inverted surrogates", R"({"s":"\udd1e\ud834"})", std::nullopt},
      {"raw surrogate bytes", "{\"s\":\"\xED\xA0\x80\"}", std::nullopt},
      {"overlong bytes", "{\"s\":\"\xC0\xAF\"}", std::nullopt},
      {"invalid byte in a key", "{\"\xFF\":1}", std::nullopt},
      {"raw control character", "{\"s\":\"a\tb\"}", std::nullopt},
      // Depth: the outermost object is level 1, arrays count.
      {"127 levels", nested(127), nested(127)},
      {"128 levels", nested(128), std::nullopt},
      {"deep nesting does not exhaust the stack", std::string(100000, '[') , std::nullopt},
      {"deep nesting inside an object", "{\"a\":" + std::string(100000, '['), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.input);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": refused";
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << ": accepted as " << *got;
    }
  }
}

TEST(ParseExtra, TreeIsClearedAndReusedBetweenTexts) {
  rows::ExtraParser parser;
  JsonTree tree;
  JsonTree::Id root = 0;
  ASSERT_TRUE(parser.parse(R"({"a":[1,2,{"b":"c"}]})", tree, root));
  ASSERT_FALSE(parser.parse(R"({"a":1} x)", tree, root));
  ASSERT_TRUE(parser.parse(R"({"z":null})", tree, root));
  std::string out;
  dump(tree, root, out);
  EXPECT_EQ(out, R"({"z":null})");
  EXPECT_EQ(tree.size(root), 1u);
}

// The shortest round-trip form of a number's double, as the writer must give
// it for a number that is not an integer: to_chars, and ".0" where that
// would read as an integer.
std::string shortest_form(const std::string& number) {
  double d = 0;
  std::from_chars(number.data(), number.data() + number.size(), d);
  char buf[64];
  std::string out(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Decimals written out in full are where a shortcut past the double is
// tempting: each must come out exactly as the double's shortest form, on
// both sides of the point where the exponent form becomes the shorter one,
// at 15, 16 and 17 significant digits, with zeros inside and at the end.
TEST(ParseExtra, DecimalsComeOutInShortestForm) {
  std::vector<std::string> numbers = {
      "0.14",   "-0.14",  "0.5",     "0.05",  "0.005",   "0.0005",  "0.00005", "0.000123", "0.0001234",
      "1.5",    "12.25",  "100.5",   "10.01", "1.10",    "1.100",   "0.10",    "-0.0",     "0.000",
      "0.1",    "0.2",    "0.3",     "0.7",   "9.95",    "1234567.125", "123456789012345.6",
      "0.123456789012345", "0.1234567890123456", "0.12345678901234567", "1.23456789012345678",
      "999999999999999.9", "99999999999999.99", "0.30000000000000004", "2.675", "1.005",
      "1000000000000000.5", "0.000000000000001", "0.00000000000000123", "4.35", "8.589973e9",
  };
  std::mt19937_64 random(20261220);
  for (int i = 0; i < 20000; ++i) {
    // A digit string of 1 to 18 digits with the point somewhere in or before it.
    const int digits = 1 + static_cast<int>(random() % 18);
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + random() % 10);
    const int zeros = static_cast<int>(random() % 8);
    const int point = static_cast<int>(random() % static_cast<unsigned>(digits));
    std::string n = point == 0 ? "0." + std::string(static_cast<std::size_t>(zeros), '0') + d
                               : d.substr(0, static_cast<std::size_t>(point)) + "." + d.substr(static_cast<std::size_t>(point));
    n.erase(0, std::min(n.find_first_not_of('0'), n.find('.') - 1));  // no leading zeros
    if (random() % 2 == 0) n.insert(0, "-");
    numbers.push_back(n);
  }
  for (const std::string& n : numbers) {
    const auto got = parse("{\"n\":" + n + "}");
    ASSERT_TRUE(got.has_value()) << n << ": refused";
    EXPECT_EQ(*got, "{\"n\":" + shortest_form(n) + "}") << n;
  }
}

// Objects large and small, with keys repeated: sorted by bytes, the last of
// each key kept.
TEST(ParseExtra, MembersSortedWithLastDuplicateKept) {
  for (const int members : {2, 15, 16, 17, 40}) {
    std::string text = "{";
    std::map<std::string, int> expected;
    for (int i = 0; i < members; ++i) {
      // Keys of varying length that share prefixes, and repeat.
      const std::string key = std::string(static_cast<std::size_t>(1 + i % 3), static_cast<char>('a' + (i * 7) % 5)) +
                              (i % 4 == 0 ? "\xC3\xA9" : "");
      if (i > 0) text += ",";
      text += "\"" + key + "\":" + std::to_string(i);
      expected[key] = i;
    }
    text += "}";
    std::string want = "{";
    for (const auto& [key, value] : expected) {
      if (want.size() > 1) want += ",";
      want += "\"" + key + "\":" + std::to_string(value);
    }
    want += "}";
    EXPECT_EQ(parse(text), want) << members << " members";
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the parser does with the texts whose handling JSON leaves open, each
// put in an object as {"v": …}: numbers of any size keep their own text;
// strings that are not UTF-8 or hold a lone surrogate are refused; UTF-16,
// a byte order mark and 500 levels of nesting are refused.
bool accepted_when_wrapped(const std::string& file) { return file.starts_with("i_number_"); }

TEST(ParseExtra, JsonTestSuite) {
  const std::filesystem::path dir = std::filesystem::path(TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    const std::string text = read_all(entry.path());
    const auto got = parse(text);
    const auto wrapped = parse("{\"v\":" + text + "}");
    ++seen;
    if (got) {
      EXPECT_TRUE(base::is_valid_utf8(*got)) << file;
    }
    if (wrapped) {
      EXPECT_TRUE(base::is_valid_utf8(*wrapped)) << file;
    }
    const std::string_view trimmed = base::trim(text);
    const bool is_object = !trimmed.empty() && trimmed.front() == '{';
    if (file.starts_with("n_")) {
      EXPECT_FALSE(got.has_value()) << file << " accepted as " << *got;
    } else if (file.starts_with("y_")) {
      EXPECT_EQ(got.has_value(), is_object) << file;
      EXPECT_TRUE(wrapped.has_value()) << file << " refused inside an object";
    } else if (file.starts_with("i_")) {
      EXPECT_EQ(wrapped.has_value(), accepted_when_wrapped(file)) << file;
      if (file.starts_with("i_number_") && wrapped) {
        // [number] in the file; the number's own text must come through.
        const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
        EXPECT_EQ(*wrapped, "{\"v\":[" + std::string(inner) + "]}") << file;
      }
    }
  }
  EXPECT_GT(seen, 300);
}

}  // namespace
