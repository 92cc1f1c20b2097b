// The texts of the client's error kinds: the user reads them, and the
// integration tests and the README quote them.

#include "pg/client_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace {

TEST(ClientError, EachKindReadsAsItsOwnText) {
  using K = pg::ClientError;
  struct Case {
    K kind;
    std::string_view text;
  };
  const Case cases[] = {
      {K::Io, "error communicating with the server"},
      {K::Unexpected, "unexpected message from server"},
      {K::Tls, "error performing TLS handshake"},
      {K::Closed, "connection closed"},
      {K::Db, "db error"},
      {K::Parse, "error parsing response from server"},
      {K::Encode, "error encoding message to server"},
      {K::Auth, "authentication error"},
      {K::ConnectionString, "invalid connection string"},
      {K::Configuration, "invalid configuration"},
      {K::Connect, "error connecting to server"},
  };
  // Measured against the client's own table of texts, so a kind added there without a case here
  // stops the test before the loop.
  ASSERT_EQ(std::size(cases), pg::client_error::texts.size()) << "a kind without a case";
  std::set<std::string_view> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(pg::text(c.kind), c.text) << c.text;
    // insert() returns false in its second member for a text already in the set. This catches two
    // kinds sharing a text even where both cases expect it, which the comparison above would let
    // pass.
    EXPECT_TRUE(seen.insert(pg::text(c.kind)).second) << c.text << ": two kinds read alike";
  }
}

}  // namespace
