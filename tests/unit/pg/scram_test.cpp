/*
 * Checks the client's side of SCRAM-SHA-256 and the MD5 password answer against fixed texts and
 * independently computed values. A fixed nonce makes each exchange repeatable, so whole messages
 * can be compared. An exchange runs from client_first through client_final, which takes the
 * server's first message, to verify_server_final, which is refused when no proof has been made.
 * The password preparation and the key derivation under it are also tested alone. The last test
 * switches OpenSSL's defaults for the whole process and has to put them back.
 */
#include "pg/scram.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace {

// The worked example of RFC 7677, section 3.
constexpr const char* rfc_nonce = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce begins with the client's own and adds to it, s= is the salt in base64 and i=
// the iteration count.
constexpr const char* rfc_server_first =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// c= is base64 of the header "n,,", and r= repeats the full nonce from the server.
constexpr const char* rfc_client_final =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The RFC prints "v=6rriTRBi23WpRR/wktBGWnZg1VtTl5MlHm6/0Fs68AE=", which its
// errata correct to this value (recomputed independently with Python's hmac).
constexpr const char* rfc_server_final = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The user name is passed here because the RFC's proof covers "n=user"; a client built without one
// sends an empty n=.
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
  // A signature is 32 bytes, 256 bits, but 43 base64 digits carry 258. In the right value the last
  // digit, 4, is 111000; 5 is 111001 and differs only in the two spare bits, so a lax decoder
  // would accept it.
  const Case cases[] = {
      {"other signature", "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
      {"unused bits set", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5="},
      {"short signature", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl9"},
      {"empty signature", "v="},
      {"not base64", "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4!"},
      {"server error", "e=invalid-proof"},
      {"attribute after the signature", std::string(rfc_server_final) + ",x=1"},
      {"error after the signature", std::string(rfc_server_final) + ",e=other-error"},
      {"no attribute", "x"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    pg::ScramClient client("pencil", rfc_nonce, pg::ScramBinding::None, {}, "user");
    // The proof must have been made first, or the refusal below would come from the missing step
    // and not from the text under test.
    ASSERT_TRUE(client.client_final(rfc_server_first)) << c.name;
    EXPECT_FALSE(client.verify_server_final(c.server_final)) << c.name;
  }
  // The right signature is refused too while the client has sent no proof to answer.
  pg::ScramClient early("pencil", rfc_nonce, pg::ScramBinding::None, {}, "user");
  EXPECT_FALSE(early.verify_server_final(rfc_server_final)) << "before the client's proof";
}

TEST(Scram, RefusesABrokenServerFirstMessage) {
  struct Case {
    const char* name;
    std::string server_first;
  };
  // A nonce equal to ours is as wrong as a foreign one, since the server has to add its own part.
  // The count must be a plain positive number and the last attribute.
  const Case cases[] = {
      {"nonce not ours", "r=XOprNGfwEbeRWgbNEkqO%hvYD,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"nonce not extended", "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"salt not base64", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22Z*J0S,i=4096"},
      {"salt empty", "r=rOprNGfwEbeRWgbNEkqOxyz,s=,i=4096"},
      {"iterations zero", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0"},
      {"iterations not a number", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=40x"},
      {"mandatory extension first", "m=ext,r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"},
      {"attribute after the count", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,x=1"},
      {"extension after the count", "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,m=ext"},
      {"attributes missing", "r=rOprNGfwEbeRWgbNEkqOxyz"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // A fresh client for each text, so no refusal can carry over to the next case.
    pg::ScramClient client("pencil", rfc_nonce, pg::ScramBinding::None);
    EXPECT_FALSE(client.client_final(c.server_first)) << c.name;
  }
}

// The binding sets both the mechanism and the header: p= names the binding in use, y says the
// client could bind but the server did not offer it, and n says the client does not bind.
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
  // Appended by pointer and size, since the hash is raw bytes and not a text that ends at a NUL.
  expected.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  // Only the start is compared: the nonce and the proof follow, and the proof depends on the hash.
  EXPECT_TRUE(f->starts_with("c=" + base::base64_encode(expected) + ",r=")) << *f;

  pg::ScramClient unused("pencil", rfc_nonce, pg::ScramBinding::Unused);
  EXPECT_EQ(unused.mechanism(), "SCRAM-SHA-256");
  EXPECT_EQ(unused.client_first(), "y,,n=,r=rOprNGfwEbeRWgbNEkqO");
  const auto g = unused.client_final(rfc_server_first);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->starts_with("c=eSws,r=")) << *g;  // base64("y,,")

  // A comma separates attributes and an equals sign follows their names, so in a user name they
  // are sent as =2C and =3D.
  pg::ScramClient escaped("pencil", rfc_nonce, pg::ScramBinding::None, {}, "a,b=c");
  EXPECT_EQ(escaped.client_first(), "n,,n=a=2Cb=3Dc,r=rOprNGfwEbeRWgbNEkqO");
}

TEST(Scram, SaslPrepMapsThePasswordOrKeepsItsBytes) {
  struct Case {
    const char* name;
    std::string password, prepared;
  };
  // The literals are split before "cil" and "bc" because a hex escape takes every hex digit after
  // it: "\xA0cil" would read the c as part of the number.
  const Case cases[] = {
      {"ASCII unchanged", "pencil", "pencil"},
      {"no-break space becomes a space", "pen\xC2\xA0" "cil", "pen cil"},
      {"ideographic space becomes a space", "pen\xE3\x80\x80" "cil", "pen cil"},
      {"feminine ordinal folds to a", "\xC2\xAA" "bc", "abc"},
      {"soft hyphen dropped", "pen\xC2\xAD" "cil", "pencil"},
      {"ligature decomposed (NFKC)", "\xEF\xAC\x81" "x", "fix"},
      {"already prepared", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      // Refused by SASLprep: the bytes stay as given.
      {"not UTF-8", "pen\xFF" "cil", "pen\xFF" "cil"},
      {"prohibited control character", "pen\xC2\x80" "cil", "pen\xC2\x80" "cil"},
      {"unassigned code point (U+0221 in Unicode 3.2)", "\xC8\xA1" "x", "\xC8\xA1" "x"},
      {"right-to-left text ending in a digit", "\xD8\xA7" "1", "\xD8\xA7" "1"},
      {"only what SASLprep drops", "\xC2\xAD", "\xC2\xAD"},
      {"ASCII control character", "pen\x01" "cil", "pen\x01" "cil"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::sasl_prep(c.password), c.prepared) << c.name;
}

// A derivation without a deadline and one with an hour to spare must give the same key, so the
// checks on the clock cannot disturb the result.
TEST(Scram, KeyDerivationMatchesPbkdf2AndStopsAtTheDeadline) {
  struct Case {
    const char* name;
    std::string password, salt;
    std::uint32_t iterations;
    std::string hex;  // PBKDF2-HMAC-SHA-256, 32 bytes, computed with Python's hashlib
  };
  const Case cases[] = {
      {"one iteration", "password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"two iterations", "password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"4096 iterations", "password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"empty password", "", "salt", 3, "5dd1c2cb20dee634ddd01a686cd4061e1a17cb3281cbeda4ce6df876bdc22f5c"},
  };
  const auto hex = [](const std::vector<unsigned char>& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
      // The high half of the byte comes first: 0x12 gives '1', then '2'.
      out.push_back("0123456789abcdef"[b >> 4]);
      out.push_back("0123456789abcdef"[b & 15]);
    }
    return out;
  };
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (const auto& c : cases) {
    for (const pg::ScramDeadline& deadline : {pg::ScramDeadline{}, pg::ScramDeadline{far}}) {
      auto got = pg::salted_password(c.password, c.salt, c.iterations, deadline);
      ASSERT_TRUE(got) << c.name << ": " << got.error().reason;
      EXPECT_EQ(hex(*got), c.hex) << c.name;
    }
  }
  // 2^31-1 iterations would take many minutes; the deadline ends them.
  const auto started = std::chrono::steady_clock::now();
  auto stopped = pg::salted_password("pencil", "salt", 2147483647u, started + std::chrono::milliseconds(100));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().out_of_time);
  // Far above the 100 ms allowed, so a loaded machine passes, and far below what the full count
  // would take.
  EXPECT_LT(took, std::chrono::seconds(5));

  pg::ScramClient client("pencil", rfc_nonce, pg::ScramBinding::None);
  // The deadline is already reached when the derivation starts, and client_final has to pass the
  // reason on as out_of_time.
  auto final_message = client.client_final("r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2147483647",
                                           std::chrono::steady_clock::now());
  ASSERT_FALSE(final_message);
  EXPECT_TRUE(final_message.error().out_of_time);
}

TEST(Scram, RandomNoncesDiffer) {
  const auto a = pg::ScramClient::random_nonce();
  const auto b = pg::ScramClient::random_nonce();
  // Both must hold a value before the checks below dereference them.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // A comma would end the r= attribute early.
  EXPECT_EQ(a->find(','), std::string::npos);
}

// The answer is "md5" and the hex digest of a digest over password and user, hashed again with the
// salt. The binary salt is built with its length because it ends in a NUL.
TEST(Md5, AnswersAsTheServerExpects) {
  struct Case {
    const char* name;
    std::string user, password, salt, expected;
  };
  // Expected values computed independently (Python hashlib).
  const Case cases[] = {
      {"ascii", "postgres", "secret", "abcd", "md3a9ebeed7288565d99fc6c62cdefc538d"},
      {"utf-8 password, binary salt", "md5_role", "p\xc3\xa4ss", std::string("\x01\x02\xff\x00", 4),
       "md5266e946d7ed2c9c2bf505b21a43932a3"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::md5_password(c.user, c.password, c.salt), c.expected) << c.name;
}

TEST(Md5, FailsWhereTheLibraryRefusesMd5) {
  // Asking for FIPS implementations, which this process has not loaded,
  // makes every digest unavailable, as MD5 is on a FIPS-restricted system.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  const auto answer = pg::md5_password("postgres", "secret", "abcd");
  // Reset before the result is judged: the setting holds for the whole process, and later tests
  // need their digests.
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  // The text after << is evaluated only when the check fails, and then `answer` does hold a value.
  EXPECT_FALSE(answer) << "sent " << *answer;
  EXPECT_TRUE(pg::md5_password("postgres", "secret", "abcd")) << "MD5 back after the properties are reset";
}

}  // namespace
