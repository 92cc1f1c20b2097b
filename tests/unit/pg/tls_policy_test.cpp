// Whom a PostgreSQL connection trusts, and the messages for a `tls_ca` file
// that cannot serve, with certificates made for the run by scripts/make-test-certs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "pg/tls_policy.hpp"
#include "tls/pem.hpp"

namespace fs = std::filesystem;

namespace {

// Runs one table of `tls_ca` values through `pg::postgresql_tls_config` and compares each outcome
// with success, an exact message or the start of one. The suite setup makes a temporary directory
// and has a script fill it with certificates before the test runs; the teardown removes it. The
// test adds damaged variants to that directory, derived from the script's files or written by
// hand. It also counts open descriptors around the table, so a path that leaves a file open fails
// too.
class TlsPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pg-tls-policy-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    certs = pattern;
    const std::string command = std::string(SOURCE_DIR) + "/scripts/make-test-certs '" + certs.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
    // doesn't fail the run.
    std::error_code ignored;
    fs::remove_all(certs, ignored);
  }

  static std::string cert_path(const std::string& name) { return (certs / name).string(); }

  static std::string write_file(const std::string& name, const std::string& contents) {
    std::string path = cert_path(name);
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static inline fs::path certs;
};

// The certificate of a PEM text written again with the indefinite length BER
// allows, and OpenSSL reads, around the whole.
std::string indefinite_length_pem(const std::string& pem) {
  const auto ders = tls::pem_certificates(pem);
  // An empty result makes an empty file, which then fails its case with a different message.
  if (!ders || ders->empty()) return {};
  const std::string& der = ders->front();
  // In DER's long form the low seven bits of the second byte count the length bytes that follow:
  // 0x82 gives 2, so the contents start at offset 4.
  const std::size_t count = static_cast<unsigned char>(der[1]) & 0x7f;
  // The length byte 0x80 means indefinite, and two zero bytes then mark the end of the contents.
  const std::string ber = std::string("\x30\x80", 2) + der.substr(2 + count) + std::string(2, '\0');
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // 48 bytes encode to 64 characters without padding, so only the last line can carry any; the
  // 65th byte of `line` takes the terminating NUL.
  for (std::size_t at = 0; at < ber.size(); at += 48) {
    const std::string chunk = ber.substr(at, 48);
    unsigned char line[65];
    const int n = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(n));
    out += '\n';
  }
  return out + "-----END CERTIFICATE-----\n";
}

TEST_F(TlsPolicyTest, Messages) {
  const std::string dir = certs.string();
  const std::string ber = write_file("ber.pem", indefinite_length_pem(read_text(cert_path("ca.crt"))));
  const std::string empty = write_file("empty.pem", "");
  const std::string garbage =
      write_file("garbage.pem", "-----BEGIN CERTIFICATE-----\nTWFu\n-----END CERTIFICATE-----\n");
  // The cut keeps the opening line but loses the end marker.
  const std::string open_end = write_file("open.pem", read_text(cert_path("ca.crt")).substr(0, 200));
  const std::string bad_start = write_file("bad-start.pem", "-----BEGIN CERTIFICATE\n");
  // Reads back the garbage file, so that one must be written first. A good certificate in front
  // must not hide the bad one.
  const std::string then_garbage = write_file("then-garbage.pem", read_text(cert_path("ca.crt")) + read_text(garbage));
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string expected;  // empty: success
    // Set where the message ends in the library's own words, which the test doesn't pin down.
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"built-in roots", std::nullopt, ""},
      {"one certificate", cert_path("ca.crt"), ""},
      {"three certificates", cert_path("three-cas.pem"), ""},
      {"key then certificate", cert_path("key-then-ca.pem"), ""},
      {"missing file", dir + "/missing.pem", dir + "/missing.pem: No such file or directory"},
      {"empty path", "", ": No such file or directory"},
      {"directory", dir, dir + ": Is a directory"},
      {"empty file", empty, empty + " holds no certificate"},
      {"key only", cert_path("server-rsa.key"), cert_path("server-rsa.key") + " holds no certificate"},
      {"section never ends", open_end, open_end + ": section end -----END CERTIFICATE----- missing"},
      {"illegal start", bad_start, bad_start + ": illegal section start: -----BEGIN CERTIFICATE"},
      {"garbage certificate", garbage, garbage + ": ", true},
      {"good then garbage", then_garbage, then_garbage + ": ", true},
      {"a certificate in BER", ber, ber + ": invalid certificate: not DER"},
  };
  // The iterator's own descriptor is counted as well, but in both counts alike, so it cancels out.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  const auto fds_before = open_fds();
  for (const Case& c : cases) {
    auto got = pg::postgresql_tls_config(c.path);
    if (c.expected.empty()) {
      // The streamed operands are evaluated only when the check fails, so error() isn't called on
      // a success.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
      continue;
    }
    if (got) {
      ADD_FAILURE() << c.name << ": no error";
    } else if (c.prefix_only) {
      EXPECT_TRUE(got.error().starts_with(c.expected)) << c.name << ": " << got.error();
      // A bare prefix would pass the check above, so some text must follow it.
      EXPECT_GT(got.error().size(), c.expected.size()) << c.name << ": the library's reason is missing";
    } else {
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
  EXPECT_EQ(open_fds(), fds_before) << "a file was left open";
}

}  // namespace
