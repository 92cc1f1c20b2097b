// The two rules a file of trusted certificates is read by: alone (a file
// without a PEM certificate is a fault), or beside the built-in roots (an
// empty file adds nothing, and one without a PEM certificate is taken as
// one DER certificate). Certificates made for the run by scripts/make-test-certs.

#include "tls/trust.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tls/pem.hpp"

namespace fs = std::filesystem;

namespace {

using Kind = tls::TrustFault::Kind;

class TrustFromFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tls-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    const std::string command = std::string(SOURCE_DIR) + "/scripts/make-test-certs '" + dir.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  static std::string path(const std::string& name) { return (dir / name).string(); }
  static std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string write(const std::string& name, const std::string& contents) {
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }
  static inline fs::path dir;
};

TEST_F(TrustFromFile, EachRuleOverTheSameFiles) {
  const auto ders = tls::pem_certificates(read("ca.crt"));
  ASSERT_TRUE(ders && ders->size() == 1);
  struct Case {
    const char* name;
    std::string path;
    std::optional<Kind> only, with_builtin_roots;  // nullopt: a configuration
  };
  const Case cases[] = {
      {"PEM certificates", path("three-cas.pem"), std::nullopt, std::nullopt},
      {"a key before the certificate", path("key-then-ca.pem"), std::nullopt, std::nullopt},
      {"one DER certificate", write("ca.der", ders->front()), Kind::no_certificate, std::nullopt},
      {"an empty file", write("empty.pem", ""), Kind::no_certificate, std::nullopt},
      {"a key alone, which is no DER certificate either", path("server-rsa.key"), Kind::no_certificate,
       Kind::bad_certificate},
      {"text that is no certificate", write("text.pem", "not a certificate"), Kind::no_certificate,
       Kind::bad_certificate},
      {"a section that never ends", write("open.pem", read("ca.crt").substr(0, 200)), Kind::malformed, Kind::malformed},
      {"a CERTIFICATE section of garbage",
       write("garbage.pem", "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n"), Kind::bad_certificate,
       Kind::bad_certificate},
      {"a missing file", path("missing.pem"), Kind::unreadable, Kind::unreadable},
      {"a directory", dir.string(), Kind::unreadable, Kind::unreadable},
  };
  for (const Case& c : cases) {
    for (const auto trust : {tls::Trust::only, tls::Trust::with_builtin_roots}) {
      const std::optional<Kind>& expected = trust == tls::Trust::only ? c.only : c.with_builtin_roots;
      const char* rule = trust == tls::Trust::only ? "only" : "with the built-in roots";
      const auto got = tls::trust_from_file(c.path, trust);
      if (!expected) {
        EXPECT_TRUE(got.has_value()) << c.name << ", " << rule << ": " << (got ? "" : tls::text(got.error()));
        continue;
      }
      ASSERT_FALSE(got.has_value()) << c.name << ", " << rule;
      EXPECT_EQ(got.error().kind, *expected) << c.name << ", " << rule << ": " << tls::text(got.error());
      EXPECT_EQ(got.error().path, c.path) << c.name << ", " << rule;
      EXPECT_TRUE(tls::text(got.error()).starts_with(c.path)) << c.name << ", " << rule;
    }
  }
}

}  // namespace
