// Trust stores and sessions against an in-process TLS server on a socket
// pair, with certificates made for the run by scripts/make-test-certs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/client_config.hpp"
#include "tls/openssl.hpp"
#include "tls/pem.hpp"
#include "tls/stream.hpp"

namespace fs = std::filesystem;

namespace {

fs::path certs;  // made once for the whole suite

std::string cert_path(const std::string& name) { return (certs / name).string(); }

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Self-signed leaves for the channel-binding table, one per signature
// algorithm, with the suite's usual names.
void make_extra_certs() {
  const std::string dir = certs.string();
  const std::string san = "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 30 2>/dev/null";
  struct Leaf {
    const char* name;
    const char* options;
  };
  const Leaf leaves[] = {
      {"rsa-sha384", "-newkey rsa:2048 -sha384"},
      {"rsa-sha512", "-newkey rsa:2048 -sha512"},
      {"rsa-pss", "-newkey rsa:2048 -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
      {"ecdsa-sha256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256"},
      {"ecdsa-sha512", "-newkey ec -pkeyopt ec_paramgen_curve:P-521 -sha512"},
      {"ed25519", "-newkey ed25519"},
      {"ed448", "-newkey ed448"},
      // Too weak for a handshake, or rare: their binding is read from the
      // certificate alone.
      {"rsa-md5", "-newkey rsa:2048 -md5"},
      {"rsa-sha1", "-newkey rsa:2048 -sha1"},
      {"ecdsa-sha1", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha1"},
      {"ecdsa-sha224", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha224"},
      {"rsa-sha3-256", "-newkey rsa:2048 -sha3-256"},
  };
  for (const Leaf& leaf : leaves) {
    run("cd '" + dir + "' && openssl req -x509 -nodes " + leaf.options + " -keyout " + leaf.name + ".key -out " +
        leaf.name + ".crt " + san);
  }
  // An intermediate whose name constraints allow example.test only, and one
  // leaf inside and one outside them.
  run("cd '" + dir +
      "' && printf '%s\\n' basicConstraints=critical,CA:true "
      "keyUsage=critical,keyCertSign,cRLSign nameConstraints=critical,permitted\\;DNS:example.test > nc.ext"
      " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout nc-ca.key -out nc-ca.csr"
      " -subj '/CN=adapter constrained CA' 2>/dev/null"
      " && openssl x509 -req -in nc-ca.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out nc-ca.crt -sha256"
      " -days 30 -extfile nc.ext 2>/dev/null");
  for (const char* leaf : {"nc-inside", "nc-outside"}) {
    std::string name = std::string(leaf) == "nc-inside" ? "db.example.test" : "localhost";
    run("cd '" + dir + "' && printf 'subjectAltName=DNS:" + name + "\\n' > " + leaf + ".ext" +
        " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + leaf + ".key -out " +
        leaf + ".csr -subj /CN=" + name + " 2>/dev/null && openssl x509 -req -in " + leaf +
        ".csr -CA nc-ca.crt -CAkey nc-ca.key -CAcreateserial -out " + leaf + ".crt -sha256 -days 30 -extfile " + leaf +
        ".ext 2>/dev/null && cat " + leaf + ".crt nc-ca.crt > " + leaf + "-chain.crt");
  }
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/tls-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    certs = pattern;
    run(std::string(SOURCE_DIR) + "/scripts/make-test-certs '" + certs.string() + "'");
    make_extra_certs();
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(certs, ignored);
  }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> anchors(const std::string& file) {
  auto der = tls::pem_certificates(read_text(cert_path(file)));
  EXPECT_TRUE(der.has_value()) << file;
  return der.value_or(std::vector<std::string>{});
}

tls::ClientConfig config_for(const std::string& file) {
  auto config = tls::make_client_config(anchors(file));
  EXPECT_TRUE(config.has_value()) << file << ": " << config.error();
  return std::move(config.value());
}

// ---------------------------------------------------------------------------
// Handshakes

struct ServerSetup {
  std::string chain;  // PEM file the server presents: leaf, then any intermediates
  std::string key;
  bool close_notify = true;  // how the server ends after echoing one message
};

struct ServerSeen {
  bool accepted = false;
  std::optional<std::string> sni;
};

// A TLS server on one end of a socket pair: handshake, echo one message, end.
class TestServer {
 public:
  explicit TestServer(ServerSetup setup) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_fd_ = fds[0];
    thread_ = std::thread([this, setup = std::move(setup), fd = fds[1]] { serve(setup, fd); });
  }
  ~TestServer() {
    close_client();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int client_fd() const { return client_fd_; }
  void close_client() {
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
  }
  // What the server saw; waits for it to finish.
  ServerSeen finish() {
    close_client();
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void serve(const ServerSetup& setup, int fd) {
    tls::ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path(setup.chain).c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx.get(), cert_path(setup.key).c_str(), SSL_FILETYPE_PEM) == 1) {
      tls::SessionPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) {
        seen_.accepted = true;
        if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) seen_.sni = name;
        char buffer[256];
        std::size_t n = 0;
        if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n) == 1) {
          std::size_t written = 0;
          SSL_write_ex(ssl.get(), buffer, n, &written);
          if (setup.close_notify) SSL_shutdown(ssl.get());
        }
      }
    }
    ::close(fd);
  }

  int client_fd_ = -1;
  ServerSeen seen_;
  std::thread thread_;
};

TEST_F(TlsTest, ChainAndHostVerification) {
  struct Case {
    const char* name;
    std::string anchors;  // PEM file of the trust store
    ServerSetup server;
    std::string host;
    std::string error;  // part of the expected message; empty: success
  };
  const std::vector<Case> cases = {
      {"right CA", "ca.crt", {"server-rsa.crt", "server-rsa.key"}, "localhost", ""},
      {"host name case", "ca.crt", {"server-rsa.crt", "server-rsa.key"}, "LocalHost", ""},
      {"ECDSA chain", "ec-ca.crt", {"server-ecdsa.crt", "server-ecdsa.key"}, "localhost", ""},
      {"IPv4 SAN", "ca.crt", {"server-rsa.crt", "server-rsa.key"}, "127.0.0.1", ""},
      {"IPv6 SAN", "ca.crt", {"server-rsa.crt", "server-rsa.key"}, "::1", ""},
      {"IPv6 SAN in brackets", "ca.crt", {"server-rsa.crt", "server-rsa.key"}, "[::1]", ""},
      {"first of three anchors", "three-cas.pem", {"server-rsa.crt", "server-rsa.key"}, "localhost", ""},
      {"second of three anchors", "three-cas.pem", {"server-ecdsa.crt", "server-ecdsa.key"}, "localhost", ""},
      {"key skipped before the anchor", "key-then-ca.pem", {"server-rsa.crt", "server-rsa.key"}, "localhost", ""},
      {"intermediate alone is an anchor",
       "inter-ca.crt",
       {"server-via-inter.crt", "server-via-inter.key"},
       "localhost",
       ""},
      {"root with the chain sent", "ca.crt", {"server-via-inter-chain.crt", "server-via-inter.key"}, "localhost", ""},
      {"constrained anchor, name inside", "nc-ca.crt", {"nc-inside.crt", "nc-inside.key"}, "db.example.test", ""},
      {"wrong CA",
       "other-ca.crt",
       {"server-rsa.crt", "server-rsa.key"},
       "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
      {"wrong CA, the server's root sent along",
       "other-ca.crt",
       {"server-rsa-with-root.crt", "server-rsa.key"},
       "localhost",
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"CA of another key type",
       "ec-ca.crt",
       {"server-rsa.crt", "server-rsa.key"},
       "localhost",
       "certificate verify failed"},
      {"root without the intermediate",
       "ca.crt",
       {"server-via-inter.crt", "server-via-inter.key"},
       "localhost",
       "certificate verify failed"},
      {"self-signed server",
       "ca.crt",
       {"self-signed.crt", "self-signed.key"},
       "localhost",
       "certificate verify failed: self-signed certificate"},
      {"host name mismatch",
       "ca.crt",
       {"server-wronghost.crt", "server-wronghost.key"},
       "localhost",
       "certificate verify failed: hostname mismatch"},
      {"other host",
       "ca.crt",
       {"server-rsa.crt", "server-rsa.key"},
       "db.example.test",
       "certificate verify failed: hostname mismatch"},
      {"IP address not in the SANs",
       "ca.crt",
       {"server-rsa.crt", "server-rsa.key"},
       "127.0.0.2",
       "certificate verify failed: IP address mismatch"},
      {"constrained anchor, name outside",
       "nc-ca.crt",
       {"nc-outside.crt", "nc-outside.key"},
       "localhost",
       "certificate verify failed: permitted subtree violation"},
      {"constrained intermediate under the root",
       "ca.crt",
       {"nc-outside-chain.crt", "nc-outside.key"},
       "localhost",
       "certificate verify failed: permitted subtree violation"},
      {"empty host", "ca.crt", {"server-rsa.crt", "server-rsa.key"}, "", "no host name"},
  };
  for (const Case& c : cases) {
    tls::ClientConfig config = config_for(c.anchors);
    TestServer server(c.server);
    auto stream = tls::Stream::handshake(config, server.client_fd(), c.host, std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(stream.has_value()) << c.name << ": " << stream.error();
      if (stream) stream->shutdown();
    } else if (stream) {
      ADD_FAILURE() << c.name << ": the handshake succeeded";
    } else {
      EXPECT_NE(stream.error().find(c.error), std::string::npos) << c.name << ": " << stream.error();
    }
  }
}

TEST_F(TlsTest, BuiltinRootsDoNotTrustTheTestCa) {
  auto config = tls::make_builtin_client_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  TestServer server({"server-rsa.crt", "server-rsa.key"});
  auto stream = tls::Stream::handshake(*config, server.client_fd(), "localhost", std::nullopt);
  ASSERT_FALSE(stream.has_value());
  EXPECT_NE(stream.error().find("unable to get local issuer certificate"), std::string::npos) << stream.error();
}

TEST_F(TlsTest, ServerNameIndicationForNamesOnly) {
  struct Case {
    const char* host;
    std::optional<std::string> sni;
  };
  const Case cases[] = {{"localhost", "localhost"}, {"127.0.0.1", std::nullopt}, {"[::1]", std::nullopt}};
  tls::ClientConfig config = config_for("ca.crt");
  for (const Case& c : cases) {
    TestServer server({"server-rsa.crt", "server-rsa.key"});
    auto stream = tls::Stream::handshake(config, server.client_fd(), c.host, std::nullopt);
    ASSERT_TRUE(stream.has_value()) << c.host << ": " << stream.error();
    // The server only finishes after one message.
    ASSERT_TRUE(stream->write(std::span<const char>("x", 1)).has_value()) << c.host;
    ServerSeen seen = server.finish();
    EXPECT_TRUE(seen.accepted) << c.host;
    EXPECT_EQ(seen.sni, c.sni) << c.host;
  }
}

// Waits up to 10 s for what a read or write said to wait for.
bool wait_as_told(int fd, const tls::Stream::Io& io) {
  pollfd p{fd, io.wait_for, 0};
  return ::poll(&p, 1, 10'000) == 1;
}

std::string read_all(tls::Stream& stream, int fd, std::optional<std::string>* error) {
  std::string got;
  char buffer[3];  // smaller than the message, so reads are partial
  for (int reads = 0; reads < 1000; ++reads) {
    auto n = stream.read(buffer);
    if (!n) {
      *error = n.error();
      return got;
    }
    if (n->bytes == 0 && n->wait_for == 0) return got;
    got.append(buffer, n->bytes);
    if (n->bytes == 0 && !wait_as_told(fd, *n)) break;
  }
  *error = "the session neither ended nor failed";
  return got;
}

TEST_F(TlsTest, ReadWriteAndTheEndOfTheSession) {
  tls::ClientConfig config = config_for("ca.crt");
  const std::string message = "select 1; -- ping";
  {
    TestServer server({"server-rsa.crt", "server-rsa.key", true});
    auto stream = tls::Stream::handshake(config, server.client_fd(), "localhost", std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE(stream->write(message).has_value());
    std::optional<std::string> error;
    EXPECT_EQ(read_all(*stream, server.client_fd(), &error), message);
    EXPECT_EQ(error, std::nullopt) << "close_notify is a clean end";
    stream->shutdown();
  }
  {
    // A connection cut without close_notify may have lost data: an error, not the end.
    TestServer server({"server-rsa.crt", "server-rsa.key", false});
    auto stream = tls::Stream::handshake(config, server.client_fd(), "localhost", std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE(stream->write(message).has_value());
    std::optional<std::string> error;
    EXPECT_EQ(read_all(*stream, server.client_fd(), &error), message);
    ASSERT_TRUE(error.has_value()) << "an abrupt close read as a clean end";
    EXPECT_TRUE(error->starts_with("TLS read: ")) << *error;
    server.finish();
    // Writing on a dead session fails instead of pretending success, and shutdown stays quiet.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(stream->write(big).has_value());
    stream->shutdown();
  }
}

TEST_F(TlsTest, HandshakeDeadline) {
  tls::ClientConfig config = config_for("ca.crt");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Nobody answers on fds[1].
  auto start = std::chrono::steady_clock::now();
  auto stream = tls::Stream::handshake(config, fds[0], "localhost", start + std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "TLS handshake timed out");
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(10));
  ::close(fds[0]);
  ::close(fds[1]);

  // A deadline that leaves time is met; the stream keeps the socket
  // non-blocking from then on and waits for it itself.
  TestServer server({"server-rsa.crt", "server-rsa.key"});
  auto ok = tls::Stream::handshake(config, server.client_fd(), "localhost",
                                   std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_NE(::fcntl(server.client_fd(), F_GETFL) & O_NONBLOCK, 0);
}

// After the handshake the stream never waits: a read with nothing there
// says what to wait for at once, and bytes already decrypted and not yet
// read are pending.
TEST_F(TlsTest, ReadsSayWhatToWaitForAndWhatIsPending) {
  tls::ClientConfig config = config_for("ca.crt");
  TestServer server({"server-rsa.crt", "server-rsa.key"});
  auto stream = tls::Stream::handshake(config, server.client_fd(), "localhost",
                                       std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  char buffer[4];
  const auto start = std::chrono::steady_clock::now();
  auto n = stream->read(buffer);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(n->bytes, 0u);
  EXPECT_EQ(n->wait_for, POLLIN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the read waited";
  EXPECT_FALSE(stream->pending());

  // The echo comes back as one record; a read of 4 bytes leaves the rest decrypted in the session.
  const std::string message = "select 1; -- ping";
  auto w = stream->write(message);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->bytes, message.size());
  std::string got;
  for (int reads = 0; reads < 100 && got.empty(); ++reads) {
    auto r = stream->read(buffer);
    ASSERT_TRUE(r.has_value()) << r.error();
    got.append(buffer, r->bytes);
    if (r->bytes == 0) {
      ASSERT_TRUE(wait_as_told(server.client_fd(), *r));
    }
  }
  ASSERT_EQ(got, message.substr(0, sizeof buffer));
  EXPECT_TRUE(stream->pending());
  for (int reads = 0; reads < 100 && stream->pending(); ++reads) {
    auto r = stream->read(buffer);
    ASSERT_TRUE(r.has_value()) << r.error();
    got.append(buffer, r->bytes);
  }
  EXPECT_EQ(got, message);
  EXPECT_FALSE(stream->pending());
}

// ---------------------------------------------------------------------------
// Channel binding

tls::X509Ptr certificate(const std::string& cert_file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(cert_path(cert_file).c_str(), "r"), std::fclose);
  EXPECT_NE(file, nullptr) << cert_file;
  if (file == nullptr) return nullptr;
  tls::X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  EXPECT_NE(cert, nullptr) << cert_file;
  return cert;
}

std::vector<unsigned char> digest_of(const std::string& cert_file, const EVP_MD* md) {
  tls::X509Ptr cert = certificate(cert_file);
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(X509_digest(cert.get(), md, out.data(), &length), 1);
  out.resize(length);
  return out;
}

TEST_F(TlsTest, ServerEndPoint) {
  struct Case {
    const char* name;  // also the certificate's file name
    const char* anchors;
    const EVP_MD* md;  // nullptr: no channel binding
  };
  const Case cases[] = {
      {"server-rsa", "ca.crt", EVP_sha256()},
      {"server-ecdsa", "ec-ca.crt", EVP_sha384()},
      {"rsa-sha384", "rsa-sha384.crt", EVP_sha384()},
      {"rsa-sha512", "rsa-sha512.crt", EVP_sha512()},
      {"ecdsa-sha256", "ecdsa-sha256.crt", EVP_sha256()},
      {"ecdsa-sha512", "ecdsa-sha512.crt", EVP_sha512()},
      {"rsa-pss", "rsa-pss.crt", nullptr},
      {"ed25519", "ed25519.crt", nullptr},
  };
  for (const Case& c : cases) {
    tls::ClientConfig config = config_for(c.anchors);
    const std::string name = c.name;
    TestServer server({name + ".crt", name + ".key"});
    auto stream = tls::Stream::handshake(config, server.client_fd(), "localhost", std::nullopt);
    ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error();
    auto binding = stream->server_end_point();
    if (c.md == nullptr) {
      EXPECT_EQ(binding, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(binding.has_value()) << c.name;
      EXPECT_EQ(*binding, digest_of(name + ".crt", c.md)) << c.name;
      EXPECT_EQ(binding->size(), static_cast<std::size_t>(EVP_MD_get_size(c.md))) << c.name;
    }
  }
  EXPECT_EQ(digest_of("server-rsa.crt", EVP_sha256()).size(), 32u);
  EXPECT_EQ(digest_of("server-ecdsa.crt", EVP_sha384()).size(), 48u);
}

// The hash follows the certificate's signature algorithm alone, whatever its
// key: SHA-256 for MD5 and SHA-1, the named hash otherwise, none where the
// algorithm names no single hash.
TEST_F(TlsTest, EndPointHashOfEverySignatureAlgorithm) {
  struct Case {
    const char* name;  // also the certificate's file name
    const EVP_MD* md;  // nullptr: no channel binding
  };
  const Case cases[] = {
      {"rsa-md5", EVP_sha256()},       {"rsa-sha1", EVP_sha256()},      {"server-rsa", EVP_sha256()},
      {"rsa-sha384", EVP_sha384()},    {"rsa-sha512", EVP_sha512()},    {"rsa-sha3-256", EVP_sha3_256()},
      {"ecdsa-sha1", EVP_sha256()},    {"ecdsa-sha224", EVP_sha224()},  {"ecdsa-sha256", EVP_sha256()},
      {"server-ecdsa", EVP_sha384()},  {"ecdsa-sha512", EVP_sha512()},  {"rsa-pss", nullptr},
      {"ed25519", nullptr},            {"ed448", nullptr},
  };
  for (const Case& c : cases) {
    const std::string file = std::string(c.name) + ".crt";
    tls::X509Ptr cert = certificate(file);
    ASSERT_NE(cert, nullptr) << c.name;
    const auto hash = tls::end_point_hash(*cert);
    if (c.md == nullptr) {
      EXPECT_EQ(hash, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(hash, digest_of(file, c.md)) << c.name;
    }
  }
}

}  // namespace
