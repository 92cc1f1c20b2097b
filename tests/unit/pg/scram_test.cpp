#include "pg/scram.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The worked example of RFC 7677, section 3.
constexpr const char* rfc_nonce = "rOprNGfwEbeRWgbNEkqO";
constexpr const char* rfc_server_first =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* rfc_client_final =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The RFC prints "v=6rriTRBi23WpRR/wktBGWnZg1VtTl5MlHm6/0Fs68AE=", which its
// errata correct to this value (recomputed independently with Python's hmac).
constexpr const char* rfc_server_final = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(Scram, FollowsTheRfc7677Example) {
  pg::ScramClient client("pencil", rfc_nonce, pg::ScramBinding::None, {}, "user");
  EXPECT_EQ(client.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(client.mechanism(), "SCRAM-SHA-256");
  const auto final_message = client.client_final(rfc_server_first);
  ASSERT_TRUE(final_message) << final_message.error().reason;
  EXPECT_EQ(*final_message, rfc_client_final);
  EXPECT_TRUE(client.verify_server_final(rfc_server_final));
}

TEST(Scram, RefusesAServerThatCannotProveThePassword) {
  struct Case {
    const char* name;
    std::string server_final;
  };
  const Case cases[] = {
      {"other signature", "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
      {"unused bits set", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5="},
      {"short signature", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl9"},
      {"empty signature", "v="},
      {"not base64", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4!"},
      {"server error", "e=invalid-proof"},
      {"no attribute", "x"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    pg::ScramClient client("pencil", rfc_nonce, pg::ScramBinding::None, {}, "user");
    ASSERT_TRUE(client.client_final(rfc_server_first)) << c.name;
    EXPECT_FALSE(client.verify_server_final(c.server_final)) << c.name;
  }
  pg::ScramClient early("pencil", rfc_nonce, pg::ScramBinding::None, {}, "user");
  EXPECT_FALSE(early.verify_server_final(rfc_server_final)) << "before the client's proof";
}

TEST(Scram, RefusesABrokenServerFirstMessage) {
  struct Case {
    const char* name;
    std::string server_first;
  };
  const Case cases[] = {
      {"nonce not ours", "r=XOprNGfwEbeRWgbNEkqO%hvYD,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"nonce not extended", "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"salt not base64", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22Z*J0S,i=4096"},
      {"salt empty", "r=rOprNGfwEbeRWgbNEkqOxyz,s=,i=4096"},
      {"iterations zero", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0"},
      {"iterations not a number", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=40x"},
      {"mandatory extension first", "m=ext,r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"attributes missing", "r=rOprNGfwEbeRWgbNEkqOxyz"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    pg::ScramClient client("pencil", rfc_nonce, pg::ScramBinding::None);
    EXPECT_FALSE(client.client_final(c.server_first)) << c.name;
  }
}

TEST(Scram, HeaderAndBindingFollowTheClientsStanding) {
  const std::vector<unsigned char> hash = {0xde, 0xad, 0xbe, 0xef};
  pg::ScramClient bound("pencil", rfc_nonce, pg::ScramBinding::ServerEndPoint, hash);
  EXPECT_EQ(bound.mechanism(), "SCRAM-SHA-256-PLUS");
  EXPECT_EQ(bound.client_first(), "p=tls-server-end-point,,n=,r=rOprNGfwEbeRWgbNEkqO");
  const auto f = bound.client_final(rfc_server_first);
  ASSERT_TRUE(f);
  // c= carries the header followed by the certificate hash.
  const std::string header = "p=tls-server-end-point,,";
  std::string expected = header;
  expected.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  EXPECT_TRUE(f->starts_with("c=" + pg::base64_encode(expected) + ",r=")) << *f;

  pg::ScramClient unused("pencil", rfc_nonce, pg::ScramBinding::Unused);
  EXPECT_EQ(unused.mechanism(), "SCRAM-SHA-256");
  EXPECT_EQ(unused.client_first(), "y,,n=,r=rOprNGfwEbeRWgbNEkqO");
  const auto g = unused.client_final(rfc_server_first);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->starts_with("c=eSws,r=")) << *g;  // base64("y,,")

  pg::ScramClient escaped("pencil", rfc_nonce, pg::ScramBinding::None, {}, "a,b=c");
  EXPECT_EQ(escaped.client_first(), "n,,n=a=2Cb=3Dc,r=rOprNGfwEbeRWgbNEkqO");
}

TEST(Scram, RandomNoncesDiffer) {
  const auto a = pg::ScramClient::random_nonce();
  const auto b = pg::ScramClient::random_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find(','), std::string::npos);
}

TEST(Md5, AnswersAsTheServerExpects) {
  struct Case {
    const char* name;
    std::string user, password, salt, expected;
  };
  // Expected values computed independently (Python hashlib).
  const Case cases[] = {
      {"ascii", "postgres", "secret", "abcd", "md568a34aeb823f3662497ea0b9fb65e46a"},
      {"utf-8 password, binary salt", "md5_role", "p\xc3\xa4ss", std::string("\x01\x02\xff\x00", 4),
       "md5266e946d7ed2c9c2bf505b21a43932a3"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::md5_password(c.user, c.password, c.salt), c.expected) << c.name;
}

TEST(Base64, RoundTripsAndRejectsJunk) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"empty", "", std::string()},
      {"one pad", "YWI=", std::string("ab")},
      {"two pads", "YQ==", std::string("a")},
      {"no pad", "YWJj", std::string("abc")},
      {"bad length", "YWJ", std::nullopt},
      {"pad inside", "Y=Jj", std::nullopt},
      {"pad then data", "YW=j", std::nullopt},
      {"junk char", "YW*j", std::nullopt},
      {"unused bits set", "YR==", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg::base64_decode(c.text), c.bytes) << c.name;
    if (c.bytes) {
      EXPECT_EQ(pg::base64_encode(*c.bytes), c.text) << c.name;
    }
  }
}

}  // namespace
