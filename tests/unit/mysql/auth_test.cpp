// What each authentication method makes of a password, against answers
// computed elsewhere: Python's hashlib for the SHA methods, MariaDB's own
// client_ed25519 plug-in for Ed25519, and OpenSSL decrypting with the
// private half of a key made here for RSA.

#include "mysql/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <variant>

#include "mysql/handshake.hpp"
#include "packets.hpp"
#include "rsa_key.hpp"

// OpenSSL's digest calls as the code under test makes them, wrapped at link
// time (tests/CMakeLists.txt): once armed, the call that brings the count
// down to zero fails as OpenSSL fails.
namespace {
int calls_before_failure = -1;  // -1: nothing fails
bool fail_now() { return calls_before_failure >= 0 && calls_before_failure-- == 0; }
}  // namespace

extern "C" {
EVP_MD_CTX* __real_EVP_MD_CTX_new();
int __real_EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl);
int __real_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);
int __real_EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size);

EVP_MD_CTX* __wrap_EVP_MD_CTX_new() { return fail_now() ? nullptr : __real_EVP_MD_CTX_new(); }
int __wrap_EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return fail_now() ? 0 : __real_EVP_DigestInit_ex(ctx, type, impl);
}
int __wrap_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  return fail_now() ? 0 : __real_EVP_DigestUpdate(ctx, data, count);
}
int __wrap_EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  return fail_now() ? 0 : __real_EVP_DigestFinal_ex(ctx, md, size);
}
}

namespace {

using namespace std::string_literals;

// Each byte is read as unsigned char because a plain char may be signed: 0xC3 would then turn
// negative and index outside the digit table. Read unsigned, it gives 12 and 3, so "c3".
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes two digits at a time, so "a5" becomes the one byte 0xA5. An odd last digit is dropped
// without notice, and std::stoi throws when a pair does not start with a hex digit.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Twenty bytes with no NUL at the end; the known answers below hold for exactly these bytes.
const std::string scramble = "abcdefghijklmnopqrst";

TEST(Auth, ShaMethodsGiveTheKnownAnswers) {
  struct Case {
    const char* name;
    std::string password;
    std::string native;
    std::string caching_sha2;
  } cases[] = {
      {"ASCII", "secret", "8817c50fa779daef010ee7577825b0847df9842e",
       "c76e2898612a4cf042c77fa8c4702c4c64c0c2c557c53c4d75595aaa6abae809"},
      {"UTF-8 with a NUL inside", "p\xC3\xA4ss w\0rd"s, "0929cdb841601bf8add5fbceb1915b48778ad284",
       "bd51b2fef7c1b70d61973db380c6a29e25b25dc25f24986c00e0f275fec693d5"},
      {"empty: nothing is sent", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(mysql::auth::native_password(c.password, scramble).value()), c.native) << c.name;
    EXPECT_EQ(hex(mysql::auth::caching_sha2_password(c.password, scramble).value()), c.caching_sha2) << c.name;
  }
}

// The signatures MariaDB 10.11's client plug-in sent for this password when
// a scripted server switched it to client_ed25519 with these nonces.
TEST(Auth, Ed25519SignsAsMariaDbsClientDoes) {
  const std::string password = "correct horse battery staple";
  struct Case {
    const char* name;
    std::string nonce;
    std::string signature;
  } cases[] = {
      {"nonce 0x20..0x3f", unhex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"),
       "e63d760d4322ba69b2610ea83f7350a27ce137b6b85ba3fbcd9c89acaa89dcee"
       "530a354f917c2a9c8e58ea937c393ed204dac985398dea62f035641a80f32a03"},
      {"nonce ending in NUL", unhex("a5a4a7a6a1a0a3a2adacafaea9a8abaab5b4b7b6b1b0b3b2bdbcbfbeb9b8bb00"),
       "9cd9069d06a8e55a06bbacb29659369347f9e8643c632f06cae023a6d14ab686"
       "dfc026cd09f3c3673038cfe6c44e520a58dbd96ed05c6aa2a58a437162f34e03"},
  };
  for (const Case& c : cases) {
    const auto signature = mysql::auth::ed25519_signature(password, c.nonce);
    // The result holds either a signature or an error, so success is asserted before the
    // dereference below.
    ASSERT_TRUE(signature) << c.name << ": " << signature.error();
    EXPECT_EQ(hex(*signature), c.signature) << c.name;
  }
}

// ---- RSA

std::string xored(std::string text, std::string_view with) {
  // The key text repeats when it is shorter than the text. It must not be empty, since the index
  // is taken modulo its size.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ with[i % with.size()]);
  return text;
}

TEST(Auth, RsaEncryptsThePasswordXoredWithTheScramble) {
  const test_rsa::KeyPair pair = test_rsa::key(2048);
  ASSERT_TRUE(pair.key);
  // 55 bytes, 56 with the NUL, so the scramble has to start over twice: byte 20 is XORed with 'a'
  // again, as byte 0 was.
  const std::string password = "a password longer than the twenty bytes of the scramble";
  for (const char* structure : {"SubjectPublicKeyInfo", "type-specific"}) {
    const std::string pem = pair.pem(structure);
    ASSERT_FALSE(pem.empty()) << structure;
    const auto cipher = mysql::auth::rsa_encrypted_password(password, scramble, pem);
    ASSERT_TRUE(cipher) << structure;
    // RSA output is as long as the modulus, 2048 / 8 = 256 bytes, whatever the length of the
    // password.
    EXPECT_EQ(cipher->size(), 256u) << structure;
    // The NUL is appended before the XOR and so is masked like the rest: at index 55 it meets
    // scramble[55 % 20], which is 'p'.
    EXPECT_EQ(pair.decrypt(*cipher), xored(password + '\0', scramble)) << structure;
  }
}

TEST(Auth, RsaFaults) {
  // A 1024-bit key keeps the length limit low enough to probe from both sides with short
  // passwords.
  const test_rsa::KeyPair small = test_rsa::key(1024);
  const std::string pem = small.pem("SubjectPublicKeyInfo");
  struct Case {
    const char* name;
    std::string password;
    std::string pem;
    mysql::auth::RsaFault fault;
  } cases[] = {
      {"not a key", "pw", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", mysql::auth::RsaFault::UnreadableKey},
      {"empty", "pw", "", mysql::auth::RsaFault::UnreadableKey},
      {"a key cut short", "pw", pem.substr(0, pem.size() / 2), mysql::auth::RsaFault::UnreadableKey},
      // 128 bytes of key leave 86 for the password and its NUL.
      {"longest password plus one", std::string(86, 'p'), pem, mysql::auth::RsaFault::TooLong},
  };
  for (const Case& c : cases) {
    const auto cipher = mysql::auth::rsa_encrypted_password(c.password, scramble, c.pem);
    // A failed case stops the test here, because error() may only be read from a result that holds
    // one.
    ASSERT_FALSE(cipher) << c.name;
    EXPECT_EQ(cipher.error(), c.fault) << c.name;
  }
  // 85 bytes and the NUL fill the 86 exactly. Success also shows that the key itself is readable,
  // so the TooLong fault above came from the length alone.
  EXPECT_TRUE(mysql::auth::rsa_encrypted_password(std::string(85, 'p'), scramble, pem)) << "longest password";
}

// ---- OpenSSL failing

// Whichever digest call fails, the SHA methods give an error, never an
// answer of fewer bytes (an empty one would stand for the empty password),
// and the start-up ends with the client's error instead of sending it.
TEST(Auth, ShaMethodsFailWhereverOpenSslFails) {
  using Method = base::Result<std::string> (*)(std::string_view, std::string_view);
  struct Case {
    const char* name;
    Method method;
    const char* plugin;
  } cases[] = {
      {"mysql_native_password", mysql::auth::native_password, "mysql_native_password"},
      {"caching_sha2_password", mysql::auth::caching_sha2_password, "caching_sha2_password"},
  };
  const std::string password = "secret";
  for (const Case& c : cases) {
    const std::string whole = c.method(password, scramble).value();
    int failed = 0;
    for (int k = 0;; ++k) {
      ASSERT_LT(k, 40) << c.name << ": more digest calls than a SHA method makes";
      calls_before_failure = k;
      const auto answer = c.method(password, scramble);
      const bool injected = calls_before_failure < 0;
      calls_before_failure = -1;
      if (!injected) {
        EXPECT_EQ(answer, whole) << c.name;
        break;
      }
      ++failed;
      ASSERT_FALSE(answer) << c.name << ": call " << k << " failed, and " << answer->size() << " bytes came back";
      EXPECT_EQ(answer.error(), "the password could not be hashed") << c.name;

      mysql::HandshakeSettings settings;
      settings.user = "alice";
      settings.password = password;
      mysql::Handshake handshake(settings);
      packets::GreetingFields g;
      g.plugin = c.plugin;
      g.scramble = scramble;
      calls_before_failure = k;
      const mysql::Step step = handshake.on_packet(packets::greeting(g));
      calls_before_failure = -1;
      const auto* refused = std::get_if<mysql::Refused>(&step);
      ASSERT_NE(refused, nullptr) << c.name << ": call " << k << " failed, and the start-up went on";
      EXPECT_EQ(refused->error, mysql::driver_error("the password could not be hashed")) << c.name;
    }
    // Three digests of four calls or more each.
    EXPECT_GE(failed, 12) << c.name;
  }
  // An empty password needs no digest: nothing to fail.
  calls_before_failure = 0;
  EXPECT_EQ(mysql::auth::native_password("", scramble), std::string());
  EXPECT_EQ(calls_before_failure, 0);
  calls_before_failure = -1;
}

}  // namespace
