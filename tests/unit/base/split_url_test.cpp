// How both readers cut a connection URL after its scheme, before either
// decodes a part or gives it a meaning.

#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using std::nullopt;

// The order of the cuts matters. The first slash or question mark ends the authority, and only the
// text before it is searched for an at sign, from the right. So "u:p@ss@h" gives the user
// information "u:p@ss", while "h/d@b" has none.
TEST(SplitUrl, CutsAtTheFirstSlashOrQuestionMarkAndTheLastAtSign) {
  struct Case {
    const char* name;
    std::string_view text;  // after "scheme://"
    // An absent part and an empty one differ: "h" gives nullopt, "@h" gives an empty text.
    std::optional<std::string_view> userinfo;
    std::string_view authority;
    // The dividing characters belong to neither part: "h/db?" has the path "db" and an empty
    // query, while "h" has neither.
    std::optional<std::string_view> path, query;
  };
  // In "h?s=/tmp/x" the question mark comes before any slash, so the path is absent and the
  // slashes stay in the query.
  const Case cases[] = {
      {"host only", "h", nullopt, "h", nullopt, nullopt},
      {"nothing at all", "", nullopt, "", nullopt, nullopt},
      {"everything", "u:p@h:1/db?a=1", "u:p", "h:1", "db", "a=1"},
      {"an at sign in the password", "u:p@ss@h", "u:p@ss", "h", nullopt, nullopt},
      {"an at sign in the path is no user", "h/d@b", nullopt, "h", "d@b", nullopt},
      {"an at sign in the query is no user", "h?user=a@b", nullopt, "h", nullopt, "user=a@b"},
      {"an empty user information", "@h", "", "h", nullopt, nullopt},
      {"bracketed addresses and a list", "[::1]:5432,h2", nullopt, "[::1]:5432,h2", nullopt, nullopt},
      {"an empty path", "h/", nullopt, "h", "", nullopt},
      {"a path of several segments", "h/a/b?x", nullopt, "h", "a/b", "x"},
      {"a query without a path", "h?x=1&y", nullopt, "h", nullopt, "x=1&y"},
      {"an empty query", "h/db?", nullopt, "h", "db", ""},
      {"a question mark in the query", "h?a=?", nullopt, "h", nullopt, "a=?"},
      {"a slash in the query is not a path", "h?s=/tmp/x", nullopt, "h", nullopt, "s=/tmp/x"},
  };
  for (const Case& c : cases) {
    const base::UrlParts got = base::split_url(c.text);
    EXPECT_EQ(got.userinfo, c.userinfo) << c.name;
    EXPECT_EQ(got.authority, c.authority) << c.name;
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.query, c.query) << c.name;
  }
}

// The callback's answer steers the walk: true goes on, false ends it. The walk itself returns true
// only if it was not stopped, which includes a query with no pieces.
TEST(ForEachQueryPair, TakesEachPieceInOrderUntilStopped) {
  struct Pair {
    std::string name, value;
    // Tells "a" from "a=", since both have an empty value.
    bool has_value;
    // Offset of the piece in the whole query, with skipped empty pieces counted: in "b=2&a=1&&c"
    // the last piece starts at 9.
    std::size_t at;
    // Comparing all four fields lets the vectors below be compared whole, order and length
    // included.
    bool operator==(const Pair&) const = default;
  };
  struct Case {
    const char* name;
    std::string_view query;
    std::vector<Pair> pairs;
  };
  const Case cases[] = {
      {"nothing", "", {}},
      {"empty pieces skipped", "&&a=1&", {{"a", "1", true, 2}}},
      {"a name alone", "a", {{"a", "", false, 0}}},
      {"an empty value", "a=", {{"a", "", true, 0}}},
      {"the first equals sign divides", "a=b=c", {{"a", "b=c", true, 0}}},
      {"an empty name", "=v", {{"", "v", true, 0}}},
      {"in order, each where it starts", "b=2&a=1&&c", {{"b", "2", true, 0}, {"a", "1", true, 4}, {"c", "", false, 9}}},
  };
  for (const Case& c : cases) {
    std::vector<Pair> got;
    const auto take = [&](std::string_view n, std::string_view v, bool has, std::size_t at) {
      got.push_back({std::string(n), std::string(v), has, at});
      return true;
    };
    EXPECT_TRUE(base::for_each_query_pair(c.query, take)) << c.name;
    EXPECT_EQ(got, c.pairs) << c.name;
  }
  int seen = 0;
  EXPECT_FALSE(base::for_each_query_pair("a=1&stop&c=3", [&](std::string_view n, std::string_view, bool, std::size_t) {
    // Counted before the decision, so the piece that stops the walk is included: "a=1" and "stop"
    // make 2, and reaching "c=3" would make 3.
    ++seen;
    return n != "stop";
  }));
  EXPECT_EQ(seen, 2) << "nothing is taken after the walk is stopped";
}

}  // namespace
