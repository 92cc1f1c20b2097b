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

// A TLS session over a connected socket that the caller owns: the stream
// makes it non-blocking and waits for it during the handshake, within the
// handshake's deadline; after it, the caller waits for it.
class Stream {
 public:
  using Deadline = base::Deadline;

  // Runs the handshake, sending SNI for a DNS name (not for an IP address) and
  // verifying the chain and `host` (DNS name, or IP address against IP SANs).
  // The error text describes the failure for diagnostics; callers map it onto
  // their own error kinds.
  static base::Result<Stream> handshake(const ClientConfig& config, int fd, const std::string& host,
                                        Deadline deadline);

  // What a read or a write came to without waiting: `bytes` moved, or none
  // and the socket event (POLLIN, POLLOUT) to wait for before calling again
  // with the same bytes. A read of neither means the peer closed the session.
  struct Io {
    std::size_t bytes = 0;
    short wait_for = 0;
  };
  // Reads at most buffer.size() bytes: every record that has arrived, up to
  // the buffer's size. A write moves all of `bytes` or none of them.
  // Neither waits: the caller waits for the socket, with its own deadline.
  base::Result<Io> read(std::span<char> buffer);
  base::Result<Io> write(std::span<const char> bytes);

  // Whether decrypted bytes are waiting to be read: a read then needs
  // nothing from the socket. A poll of the socket cannot see them.
  bool pending() const;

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
  explicit Stream(SSL* ssl) : ssl_(ssl) {}
  // After a read or write (`what`) failed with SSL error `error`: the socket
  // event OpenSSL asks for, or, when it asks for none, records the loss,
  // marks the session broken and fails with the text of why.
  base::Result<short> blocked_or_failed(int result, int error, std::string_view what);
  SessionPtr ssl_;
  Loss loss_;
};

// tls-server-end-point channel-binding data (RFC 5929) for a certificate:
// its hash by the function its signature algorithm names, SHA-256 in place
// of MD5 and SHA-1; nothing when that algorithm names no single hash
// (Ed25519, Ed448, RSA-PSS) or one that OpenSSL does not know.
std::optional<std::vector<unsigned char>> end_point_hash(const X509& cert);

}  // namespace tls
