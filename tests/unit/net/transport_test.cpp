// The transport against loopback peers of the test's own: what each way of
// failing is reported as, that a deadline bounds every wait, that a read
// never takes more bytes than it was asked for, that the flush before a wait
// runs exactly before waits, and that bytes the TLS session holds count as
// arrived.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "loopback.hpp"
#include "net/transport.hpp"
#include "tls/client_config.hpp"
#include "tls/openssl.hpp"
#include "tls/pem.hpp"

namespace {

using net_test::Listener;

using namespace std::chrono_literals;
using net::Failure;
using net::Transport;

// A port nothing listens on: one that was just given up.
std::uint16_t closed_port() {
  Listener l;
  return l.port;
}

Transport connected(const Listener& l, base::Deadline deadline = base::deadline_after(5s)) {
  auto t = Transport::connect_tcp("127.0.0.1", true, l.port, deadline);
  EXPECT_TRUE(t) << t.error().reason;
  return std::move(*t);
}

TEST(Transport, ConnectFailuresSayWhy) {
  struct Case {
    const char* name;
    net::IoResult<Transport> (*connect)();
    Failure::Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"a port nobody listens on",
       [] { return Transport::connect_tcp("127.0.0.1", true, closed_port(), base::deadline_after(5s)); },
       Failure::Kind::System, "Connection refused"},
      {"a numeric address that is none",
       [] { return Transport::connect_tcp("not-an-address", true, 5432, base::deadline_after(5s)); },
       Failure::Kind::Resolve, "Name or service not known"},
      {"a socket file that does not exist",
       [] { return Transport::connect_unix("/nonexistent/.s.socket", base::deadline_after(5s)); },
       Failure::Kind::System, "No such file or directory"},
      {"a socket path longer than the kernel takes",
       [] { return Transport::connect_unix("/" + std::string(200, 'x'), base::deadline_after(5s)); },
       Failure::Kind::System, "the socket's path is too long"},
  };
  for (const Case& c : cases) {
    auto t = c.connect();
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().kind, c.kind) << c.name;
    EXPECT_EQ(t.error().reason, c.reason) << c.name;
  }
}

TEST(Transport, AReadTakesNoMoreThanItIsAskedFor) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();
  ASSERT_EQ(::send(peer.get(), "Sxyz", 4, 0), 4);
  char one = 0;
  auto n = t.read({&one, 1});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(one, 'S');
  // The rest is still the kernel's, for whatever reads next.
  EXPECT_TRUE(t.readable_now());
  char rest[16];
  n = t.read(rest);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(rest, *n), "xyz");
  EXPECT_FALSE(t.readable_now());
}

TEST(Transport, TheDeadlineBoundsReadsAndWrites) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();  // accepts, and then neither reads nor writes

  t.set_deadline(base::deadline_after(200ms));
  const auto start = std::chrono::steady_clock::now();
  char buffer[64];
  auto n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::TimedOut);
  EXPECT_EQ(n.error().reason, "Connection timed out");

  // More than the kernel's buffers on both sides hold.
  t.set_deadline(base::deadline_after(200ms));
  const std::string lots(64 << 20, 'x');
  auto w = t.write(lots);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Failure::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Without a deadline a wait lasts until something happens.
  t.set_deadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    peer.reset();
  });
  n = t.read(buffer);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().kind, Failure::Kind::TimedOut);
}

TEST(Transport, ThePeerClosingIsClosedNotAnError) {
  Listener l;
  Transport t = connected(l);
  l.accept().reset();
  char buffer[8];
  auto n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::Closed);
}

TEST(Transport, CuttingEndsAWaitOfTheSameProcess) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();
  t.cut();
  char buffer[8];
  auto n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::Closed);
}

// What runs before a wait runs before every wait and only then: a read of
// bytes that are there does not call it, a read that must wait calls it
// first, and when it fails the read ends with its failure instead of waiting.
TEST(Transport, TheFlushBeforeAWaitRunsBeforeEveryWaitAndOnlyThen) {
  Listener l;
  Transport t = connected(l);
  base::Fd peer = l.accept();
  int flushes = 0;
  bool fail = false;
  t.set_before_wait([&]() -> base::Status {
    ++flushes;
    if (fail) return base::fail("the host went away");
    return {};
  });

  ASSERT_EQ(::send(peer.get(), "ab", 2, 0), 2);
  for (int tries = 0; tries < 100 && !t.readable_now(); ++tries) std::this_thread::sleep_for(10ms);
  char buffer[8];
  auto n = t.read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(flushes, 0) << "flushed although nothing was waited for";

  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    (void)::send(peer.get(), "c", 1, 0);
  });
  n = t.read(buffer);
  late.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(flushes, 1);

  fail = true;
  t.set_deadline(base::deadline_after(5s));
  const auto start = std::chrono::steady_clock::now();
  n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::Flush);
  EXPECT_EQ(n.error().reason, "the host went away");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited after the flush failed";
}

// ---- over TLS, against an in-process server ---------------------------------

class TransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/transport-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    certs_ = pattern;
    const std::string command = std::string(SOURCE_DIR) + "/scripts/make-test-certs '" + certs_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(certs_, ignored);
  }
  static std::string cert(const std::string& name) { return certs_ + "/" + name; }

  static tls::ClientConfig trusting_the_test_ca() {
    std::ifstream in(cert("ca.crt"), std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto der = tls::pem_certificates(pem);
    EXPECT_TRUE(der.has_value());
    auto config = tls::make_client_config(der.value_or(std::vector<std::string>{}));
    EXPECT_TRUE(config.has_value());
    return std::move(config.value());
  }

  static std::string certs_;
};
std::string TransportTls::certs_;

// A TLS server on one accepted connection: it sends `answer` in one record
// once it has read a message, and then waits for the client to go.
class TlsPeer {
 public:
  TlsPeer(base::Fd fd, std::string chain, std::string key, std::string answer)
      : thread_([this, fd = std::move(fd), chain = std::move(chain), key = std::move(key),
                 answer = std::move(answer)] {
          tls::ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
          if (SSL_CTX_use_certificate_chain_file(ctx.get(), chain.c_str()) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return;
          }
          tls::SessionPtr ssl(SSL_new(ctx.get()));
          SSL_set_fd(ssl.get(), fd.get());
          if (SSL_accept(ssl.get()) != 1) return;
          char buffer[64];
          std::size_t n = 0;
          if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n) != 1) return;
          std::size_t written = 0;
          SSL_write_ex(ssl.get(), answer.data(), answer.size(), &written);
          SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n);  // until the client goes
        }) {}
  ~TlsPeer() { thread_.join(); }

 private:
  std::thread thread_;
};

// Bytes the TLS session has decrypted and not handed out are readable now,
// although the socket holds none of them any more: a reader that asks
// before it reads must not take them for a wait.
TEST_F(TransportTls, BytesTheTlsSessionHoldsAreReadableNow) {
  Listener l;
  Transport t = connected(l);
  TlsPeer peer(l.accept(), cert("server-rsa.crt"), cert("server-rsa.key"), std::string(1000, 'a'));
  ASSERT_TRUE(t.start_tls(trusting_the_test_ca(), "localhost")) << "the handshake failed";
  t.set_deadline(base::deadline_after(10s));
  int flushes = 0;
  t.set_before_wait([&]() -> base::Status {
    ++flushes;
    return {};
  });
  ASSERT_TRUE(t.write("go"));

  char buffer[100];
  auto n = t.read(buffer);
  ASSERT_TRUE(n) << n.error().reason;
  ASSERT_EQ(*n, sizeof buffer);
  EXPECT_TRUE(t.readable_now()) << "900 bytes decrypted and waiting, and readable_now() says no";
  const int flushes_before = flushes;
  std::size_t total = *n;
  while (total < 1000) {
    n = t.read(buffer);
    ASSERT_TRUE(n) << n.error().reason;
    total += *n;
  }
  EXPECT_EQ(flushes, flushes_before) << "flushed to read bytes that were already here";
  EXPECT_FALSE(t.readable_now());

  // Nothing more comes: the read waits, after the flush, until the deadline.
  t.set_deadline(base::deadline_after(200ms));
  n = t.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Failure::Kind::TimedOut);
  EXPECT_EQ(flushes, flushes_before + 1);
  t.cut();
}

// The TCP options as the kernel holds them for a socket.
struct Held {
  int keepalive, idle_s, interval_s, count, user_timeout_ms;
  bool operator==(const Held&) const = default;
};

Held held(int fd) {
  const auto get = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  return {get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL),
          get(IPPROTO_TCP, TCP_KEEPCNT), get(IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << "keep-alive " << h.keepalive << ", idle " << h.idle_s << " s, interval " << h.interval_s
             << " s, count " << h.count << ", user time-out " << h.user_timeout_ms << " ms";
}

TEST(Transport, TuningReachesTheSocketOrIsRefused) {
  Listener l;
  const Held system = [&] {  // what an untuned socket has
    Transport untuned = connected(l);
    return held(net_test::client_end_of(l.accept()));
  }();
  struct Case {
    const char* name;
    net::TcpOptions options;
    int refused;  // the errno tune() reports, or 0
    Held expected;
  };
  const net::TcpOptions defaults{true, net::default_keepalive_idle_s, net::default_keepalive_interval_s,
                                 net::default_keepalive_count, net::default_user_timeout_ms};
  const Case cases[] = {
      {"the defaults", defaults, 0, {1, 10, 10, 3, 30000}},
      {"nothing", {}, 0, system},
      {"keep-alive off leaves the probes alone",
       {false, 10, 10, 3, 30000},
       0,
       {0, system.idle_s, system.interval_s, system.count, 30000}},
      {"keep-alive with the system's timing",
       {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       0,
       {1, system.idle_s, system.interval_s, system.count, system.user_timeout_ms}},
      {"the longest user time-out an int holds", {false, {}, {}, {}, INT_MAX}, 0, {0, system.idle_s, system.interval_s, system.count, INT_MAX}},
      {"an idle time past the kernel's range is refused", {true, INT_MAX, 10, 3, 30000}, EINVAL,
       {1, system.idle_s, 10, 3, 30000}},
      {"a count of 0 is refused", {true, 10, 10, 0, 30000}, EINVAL, {1, 10, 10, system.count, 30000}},
  };
  for (const Case& c : cases) {
    Transport t = connected(l);
    base::Fd peer = l.accept();
    EXPECT_EQ(t.tune(c.options), c.refused) << c.name;
    EXPECT_EQ(held(net_test::client_end_of(peer)), c.expected) << c.name;
  }
}

}  // namespace
