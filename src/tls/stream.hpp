#pragma once
// TLS sessions over a socket, on OpenSSL 3.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/result.hpp"
#include "tls/client_config.hpp"
#include "tls/openssl.hpp"

namespace tls {

// A TLS session over a connected socket that the caller owns and, from the
// handshake on, leaves to the stream: the stream makes it non-blocking and
// waits for it with its own deadline.
class Stream {
 public:
  using Deadline = base::Deadline;

  // Runs the handshake, sending SNI for a DNS name (not for an IP address) and
  // verifying the chain and `host` (DNS name, or IP address against IP SANs).
  // The error text describes the failure for diagnostics; callers map it onto
  // their own error kinds.
  static base::Result<Stream> handshake(const ClientConfig& config, int fd, const std::string& host,
                                        Deadline deadline);

  // Reads at most buffer.size() bytes; 0 means the peer closed the session.
  // Both wait for the socket no later than the stream's deadline.
  base::Result<std::size_t> read(std::span<char> buffer);
  base::Status write(std::span<const char> bytes);

  // Bounds every later wait of read() and write(); the handshake's deadline
  // stays in force until this is called (nullopt: wait as long as it takes).
  void set_deadline(Deadline deadline) { deadline_ = deadline; }

  // tls-server-end-point channel-binding data for the server's certificate
  // (end_point_hash).
  std::optional<std::vector<unsigned char>> server_end_point() const;

  // Sends close_notify; best effort.
  void shutdown();

  // What ended the session when read() or write() last failed: the peer
  // closing the connection (with close_notify or without), or a system
  // call's errno; neither for a fault of the TLS protocol itself.
  struct Loss {
    bool closed = false;
    int error = 0;
  };
  const Loss& loss() const { return loss_; }

 private:
  Stream(SSL* ssl, Deadline deadline) : ssl_(ssl), deadline_(deadline) {}
  // After a read or write (`what`) failed with SSL error `error`: waits for
  // the socket when OpenSSL asks for it (nothing: call again), or records
  // the loss, marks the session broken and fails with the text of why.
  base::Status wait_or_fail(int result, int error, std::string_view what);
  SessionPtr ssl_;
  Deadline deadline_;
  Loss loss_;
};

// tls-server-end-point channel-binding data (RFC 5929) for a certificate:
// its hash by the function its signature algorithm names, SHA-256 in place
// of MD5 and SHA-1; nothing when that algorithm names no single hash
// (Ed25519, Ed448, RSA-PSS) or one that OpenSSL does not know.
std::optional<std::vector<unsigned char>> end_point_hash(const X509& cert);

}  // namespace tls
