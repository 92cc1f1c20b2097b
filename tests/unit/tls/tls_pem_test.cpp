// The PEM reader: which sections become certificates, and the faults it names.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "tls/client_config.hpp"
#include "tls/pem.hpp"
#include "tls/roots.hpp"

namespace {

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;      // DER of each certificate
  std::optional<std::string> error = {};  // instead of `expected`
};

// "TWFu" is "Man"; short bodies keep the cases readable, the reader does not
// look inside the DER.
const std::string begin = "-----BEGIN CERTIFICATE-----";
const std::string end = "-----END CERTIFICATE-----";

TEST(PemCertificates, Cases) {
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"prose only", "no sections here\n-----END CERTIFICATE-----\n", {}},
      {"one section", begin + "\nTWFu\n" + end + "\n", {"Man"}},
      {"no final line feed", begin + "\nTWFu\n" + end, {"Man"}},
      {"body over lines", begin + "\nTW\nFu\nTWE=\n" + end + "\n", {"ManMa"}},
      {"padding", begin + "\nTQ==\n" + end + "\n", {"M"}},
      {"crlf and trailing blanks", begin + " \r\nTWFu\t\r\n" + end + "  \r\n", {"Man"}},
      {"byte order mark", "\xEF\xBB\xBF" + begin + "\nTWFu\n" + end + "\n", {"Man"}},
      {"text around and between",
       "Subject: test\n" + begin + "\nTWFu\n" + end + "\nissuer: x\n" + begin + "\nTQ==\n" + end + "\n",
       {"Man", "M"}},
      {"other labels skipped",
       "-----BEGIN PRIVATE KEY-----\n!!! not base64 !!!\n-----END PRIVATE KEY-----\n" + begin + "\nTWFu\n" + end +
           "\n-----BEGIN X509 CRL-----\nTQ==\n-----END X509 CRL-----\n",
       {"Man"}},
      {"trusted certificate label is not a certificate",
       "-----BEGIN TRUSTED CERTIFICATE-----\nTWFu\n-----END TRUSTED CERTIFICATE-----\n",
       {}},
      {"empty body", begin + "\n" + end + "\n", {""}},
      {"unterminated", begin + "\nTWFu\n", {}, "section end -----END CERTIFICATE----- missing"},
      {"unterminated key", "-----BEGIN PRIVATE KEY-----\nTWFu\n", {}, "section end -----END PRIVATE KEY----- missing"},
      {"wrong end label",
       begin + "\nTWFu\n-----END PRIVATE KEY-----\n",
       {},
       "section end -----END CERTIFICATE----- missing"},
      {"begin inside a section",
       begin + "\nTWFu\n" + begin + "\nTWFu\n" + end + "\n",
       {},
       "section end -----END CERTIFICATE----- missing"},
      {"start without dashes",
       "-----BEGIN CERTIFICATE\nTWFu\n" + end + "\n",
       {},
       "illegal section start: -----BEGIN CERTIFICATE"},
      {"start without space", "-----BEGINCERTIFICATE-----\n", {}, "illegal section start: -----BEGINCERTIFICATE-----"},
      {"start with bad label", "-----BEGIN -KEY-----\n", {}, "illegal section start: -----BEGIN -KEY-----"},
      {"bad base64 character",
       begin + "\nTW*u\n" + end + "\n",
       {},
       "invalid base64 character in the CERTIFICATE section starting on line 1"},
      {"truncated base64",
       "prose\n" + begin + "\nTWF\n" + end + "\n",
       {},
       "truncated base64 in the CERTIFICATE section starting on line 2"},
      {"padding in the middle",
       begin + "\nTQ==TWFu\n" + end + "\n",
       {},
       "base64 padding before the end in the CERTIFICATE section starting on line 1"},
  };
  for (const Case& c : cases) {
    auto got = tls::pem_certificates(c.input);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
}

// The index compiled into the program holds exactly the vendored file's roots.
TEST(BuiltinRoots, AllParseIntoOneConfiguration) {
  const auto pem = base::read_file(SOURCE_DIR "/src/tls/roots.pem");
  ASSERT_TRUE(pem.has_value()) << pem.error();
  auto roots = tls::pem_certificates(*pem);
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // The vendored Mozilla set has well over a hundred roots; a handful would
  // mean a broken regeneration.
  EXPECT_GT(roots->size(), 100u);
  auto config = tls::make_client_config(*roots);
  ASSERT_TRUE(config.has_value()) << config.error();
  std::vector<std::string> built_in;
  for (const tls::BuiltinRoot& root : tls::builtin_roots()) built_in.emplace_back(root.der);
  EXPECT_EQ(built_in, *roots);
}

}  // namespace
