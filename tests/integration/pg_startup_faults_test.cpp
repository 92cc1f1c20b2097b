// Start-up faults that a real server does not show on request: one that
// completes the TLS handshake and then says nothing, and one that is not
// accepting connections (SQLSTATE 57P03). A small server on 127.0.0.1 plays
// each part for one connection.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pg_servers.hpp"
#include "support/process.hpp"

namespace {

using namespace pg_servers;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

enum class Part {
  SilentAfterHandshake,  // answers the SSLRequest with 'S', completes TLS, then waits
  NotAcceptingNow,       // declines TLS, reads the startup packet, answers FATAL 57P03
};

// Reads exactly `n` bytes within `deadline`; false on end, error or time-out.
bool read_exactly(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // Worked out anew each round, so a peer that sends byte by byte cannot stretch the deadline.
    // Under a millisecond left counts as none, and a negative value must not reach poll(), which
    // would then wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Most significant byte first, as PostgreSQL's message lengths need it: 62 becomes the bytes 0, 0,
// 0, 62.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Serves one connection on a loopback port, then stops; at most 20 seconds.
class ScriptedServer {
 public:
  explicit ScriptedServer(Part part) {
    // The listener is set up before the thread starts and the constructor returns, so a test can
    // take port() and connect at once, even before the thread reaches accept4().
    listener_ = loopback_listener(port_);
    if (listener_ >= 0) thread_ = std::thread([this, part] { serve(part); });
  }
  ~ScriptedServer() {
    // The thread still uses listener_, so it is joined before the descriptor is closed. If no
    // client connects, this waits until serve()'s poll() runs out.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& port() const { return port_; }

 private:
  void serve(Part part) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char request[8];
    if (read_exactly(fd, request, sizeof request, deadline)) {
      if (part == Part::SilentAfterHandshake) {
        silent_tls(fd, deadline);
      } else {
        not_accepting(fd, deadline);
      }
    }
    ::close(fd);
  }

  static void silent_tls(int fd, Clock::time_point deadline) {
    if (::send(fd, "S", 1, MSG_NOSIGNAL) != 1) return;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert("server-rsa.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), cert("server-rsa.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // SSL_set_fd() does not hand over the descriptor: SSL_free() leaves it open, and serve()
    // closes it.
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    // Take whatever the client sends, answer nothing, until it gives up and closes.
    char buffer[4096];
    // The bytes are taken off the socket still encrypted, since their content does not matter.
    // Waiting in steps of 100 ms brings the loop back to its deadline check while the client is
    // quiet.
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  static void not_accepting(int fd, Clock::time_point deadline) {
    char length[4];
    if (::send(fd, "N", 1, MSG_NOSIGNAL) != 1 || !read_exactly(fd, length, 4, deadline)) return;
    const auto len = (static_cast<std::uint32_t>(static_cast<unsigned char>(length[0])) << 24) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(length[1])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(length[2])) << 8) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(length[3]));
    // The length counts its own four bytes and is followed by at least a four-byte protocol
    // version, hence 8. The check also keeps `len - 4` from wrapping round and bounds the
    // allocation.
    if (len < 8 || len > 10'000) return;
    std::string packet(len - 4, '\0');
    if (!read_exactly(fd, packet.data(), packet.size(), deadline)) return;
    // The s suffix keeps the zero bytes that end each field, and the last one ends the list. The
    // body is 58 bytes, so the length sent is 62: it counts itself but not the 'E'.
    const std::string body = "SFATAL\0VFATAL\0C57P03\0Mthe database system is starting up\0\0"s;
    const std::string error = 'E' + be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
    (void)::send(fd, error.data(), error.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  std::string port_;
  std::thread thread_;
};

testing_support::Outcome pass_with(const std::string& dsn) {
  return run(Pass{dsn, "select 'a' as address, 'b' as text", std::nullopt, std::nullopt, cert("ca.crt")});
}

TEST(PgStartupFaults, ConnectTimeoutHoldsOverTls) {
  if (!ready()) return;
  ScriptedServer server(Part::SilentAfterHandshake);
  const auto started = Clock::now();
  const auto o = pass_with("host=localhost port=" + server.port() + " sslmode=require connect_timeout=2 user=u dbname=d");
  const auto took = Clock::now() - started;
  EXPECT_EQ(o.status, 1) << shown(o);
  EXPECT_EQ(o.err, "adapter-sql: connecting: error connecting to server\n") << shown(o);
  // Ending sooner would mean that something other than the time-out stopped the pass. The upper
  // bound lies well below the server's own 20 seconds, so an adapter that merely waits for the
  // server to hang up fails here.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(PgStartupFaults, NotAcceptingConnectionsMakesWayForTheNextHost) {
  if (!ready()) return;
  const std::string tail = " dbname=" + setting("ADAPTER_TEST_PG_DATABASE") + " user=" +
                           setting("ADAPTER_TEST_PG_SCRAM_USER") + " password=" +
                           setting("ADAPTER_TEST_PG_SCRAM_PASSWORD");
  {
    ScriptedServer starting(Part::NotAcceptingNow);
    const auto o = pass_with("host=127.0.0.1,localhost port=" + starting.port() + "," +
                             setting("ADAPTER_TEST_PG_PORT") + tail);
    EXPECT_EQ(o.status, 0) << shown(o);
    EXPECT_EQ(o.err, "") << shown(o);
  }
  {
    // A new server, as the first has used up its one connection. With no second host the refusal
    // must surface, which also shows that the success above came from the real server.
    ScriptedServer starting(Part::NotAcceptingNow);
    const auto o = pass_with("host=127.0.0.1 port=" + starting.port() + tail);
    EXPECT_EQ(o.status, 1) << shown(o);
    EXPECT_EQ(o.err, "adapter-sql: connecting: db error\n") << shown(o);
  }
}

}  // namespace
