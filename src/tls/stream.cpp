// Sessions on OpenSSL. OpenSSL's error queue is drained into the message of
// the failure it explains and left empty for the next caller.

#include "tls/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>

#include "base/deadline.hpp"
#include "base/os.hpp"
#include "base/wait.hpp"

namespace tls {
namespace {

using base::os_reason;

// Joins message parts; GCC 12 has no <format>.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// The socket is non-blocking from the handshake on: the handshake waits for
// it with poll and its deadline, and later reads and writes say what to wait
// for instead of waiting.
bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// Waits until the socket is ready for what OpenSSL asked for.
base::Wait wait_for(int fd, int ssl_error, const Stream::Deadline& deadline) {
  return base::wait_ready(fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), deadline);
}

// What a failed SSL call says of the connection beneath it.
Stream::Loss loss_of(SSL* ssl, int result) {
  const int saved_errno = errno;
  const int error = SSL_get_error(ssl, result);
  Stream::Loss loss;
  if (error == SSL_ERROR_ZERO_RETURN) {
    loss.closed = true;
  } else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    loss.error = saved_errno;
    loss.closed = saved_errno == 0;
  } else if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    loss.closed = true;  // the peer went without close_notify
  }
  errno = saved_errno;
  return loss;
}

// The text of a failed SSL call: the library's reason, the system's, or the
// peer closing the connection.
std::string io_failure(SSL* ssl, int result, std::string_view what) {
  int saved_errno = errno;
  int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    ERR_clear_error();
    if (saved_errno != 0) return cat(what, ": ", os_reason(saved_errno));
    return cat(what, ": connection closed by the server");
  }
  if (error == SSL_ERROR_ZERO_RETURN) return cat(what, ": connection closed by the server");
  return cat(what, ": ", openssl_reason("TLS protocol error"));
}

bool is_ip_literal(const std::string& host) {
  in6_addr addr6;
  in_addr addr4;
  return inet_pton(AF_INET, host.c_str(), &addr4) == 1 || inet_pton(AF_INET6, host.c_str(), &addr6) == 1;
}

}  // namespace

base::Result<Stream> Stream::handshake(const ClientConfig& config, int fd, const std::string& host_text,
                                       Deadline deadline) {
  std::string host = host_text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty name would switch host verification off altogether.
  if (host.empty()) return base::fail("TLS: no host name to verify the server against");
  if (host.find('\0') != std::string::npos) return base::fail("TLS: host name holds a NUL character");

  SSL_CTX* ctx = config.context();
  if (ctx == nullptr) return base::fail(cat("TLS: ", config.failure()));
  ERR_clear_error();
  SSL* raw = SSL_new(ctx);
  if (raw == nullptr) return base::fail(openssl_reason("cannot create a TLS session"));
  Stream stream(raw);
  SSL* ssl = stream.ssl_.get();
  if (SSL_set_fd(ssl, fd) != 1) return base::fail(openssl_reason("cannot attach the socket"));

  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return base::fail(cat("TLS: cannot verify the address ", host, ": ", openssl_reason("rejected")));
    }
  } else {
    // SSL_set_tlsext_host_name spelled out: the macro's C cast trips the warnings.
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data()) != 1 ||
        SSL_set1_host(ssl, host.c_str()) != 1) {
      return base::fail(cat("TLS: cannot verify the host name ", host, ": ", openssl_reason("rejected")));
    }
  }

  if (!make_non_blocking(fd)) return base::fail(cat("TLS handshake: ", os_reason(errno)));
  for (;;) {
    errno = 0;
    int result = SSL_connect(ssl);
    if (result == 1) break;
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      switch (wait_for(fd, error, deadline)) {
        case base::Wait::Ready:
          continue;
        case base::Wait::TimedOut:
          return base::fail("TLS handshake timed out");
        case base::Wait::Failed:
          return base::fail(cat("TLS handshake: ", os_reason(errno)));
      }
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return base::fail(cat("TLS handshake: certificate verify failed: ", X509_verify_cert_error_string(verify)));
    }
    return base::fail(io_failure(ssl, result, "TLS handshake"));
  }
  // SSL_VERIFY_PEER already failed the handshake otherwise; this keeps a
  // future change of the verify mode from passing an unverified server.
  if (SSL_get0_peer_certificate(ssl) == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
    return base::fail("TLS handshake: the server's certificate was not verified");
  }
  return stream;
}

namespace {

// A fatal error forbids close_notify; marking the session as shut down turns
// a later shutdown() into nothing.
void mark_broken(SSL* ssl) { SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN); }

}  // namespace

base::Result<short> Stream::blocked_or_failed(int result, int error, std::string_view what) {
  SSL* ssl = ssl_.get();
  if (error == SSL_ERROR_WANT_READ) return static_cast<short>(POLLIN);
  if (error == SSL_ERROR_WANT_WRITE) return static_cast<short>(POLLOUT);
  loss_ = loss_of(ssl, result);
  std::string message = io_failure(ssl, result, what);
  mark_broken(ssl);
  return base::fail(std::move(message));
}

base::Result<Stream::Io> Stream::read(std::span<char> buffer) {
  SSL* ssl = ssl_.get();
  if (buffer.empty()) return Io{};
  ERR_clear_error();
  // Every record that has already arrived is taken, up to the buffer's size,
  // so that a large answer is handed over in large pieces.
  std::size_t total = 0;
  for (;;) {
    std::size_t got = 0;
    errno = 0;
    int result = SSL_read_ex(ssl, buffer.data() + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      if (total == buffer.size()) return Io{total};
      continue;
    }
    int error = SSL_get_error(ssl, result);
    // What came before the end or a fault is handed over first; the next
    // read meets the end or the fault again.
    if (total > 0) return Io{total};
    if (error == SSL_ERROR_ZERO_RETURN) return Io{};
    auto blocked = blocked_or_failed(result, error, "TLS read");
    if (!blocked) return base::fail(std::move(blocked.error()));
    return Io{0, *blocked};
  }
}

base::Result<Stream::Io> Stream::write(std::span<const char> bytes) {
  SSL* ssl = ssl_.get();
  ERR_clear_error();
  std::size_t total = 0;
  while (total < bytes.size()) {
    std::size_t written = 0;
    errno = 0;
    // Without partial writes, a write that must wait is repeated with the
    // same bytes: the caller starts again from the first one not reported.
    int result = SSL_write_ex(ssl, bytes.data() + total, bytes.size() - total, &written);
    if (result == 1) {
      total += written;
      continue;
    }
    int error = SSL_get_error(ssl, result);
    auto blocked = blocked_or_failed(result, error, "TLS write");
    if (!blocked) return base::fail(std::move(blocked.error()));
    return Io{total, *blocked};
  }
  return Io{total};
}

bool Stream::pending() const { return SSL_pending(ssl_.get()) > 0; }

std::optional<std::vector<unsigned char>> Stream::server_end_point() const {
  const X509* cert = SSL_get0_peer_certificate(ssl_.get());
  if (cert == nullptr) return std::nullopt;
  return end_point_hash(*cert);
}

std::optional<std::vector<unsigned char>> end_point_hash(const X509& cert) {
  // RFC 5929: the hash that the certificate's own signature algorithm names,
  // MD5 and SHA-1 raised to SHA-256. An algorithm that names none leaves the
  // binding undefined: EdDSA, and RSA-PSS, whose parameters carry its hash
  // and may name a second one for its mask.
  int digest_nid = NID_undef;
  if (OBJ_find_sigid_algs(X509_get_signature_nid(&cert), &digest_nid, nullptr) != 1 || digest_nid == NID_undef) {
    return std::nullopt;
  }
  const EVP_MD* md =
      digest_nid == NID_md5 || digest_nid == NID_sha1 ? EVP_sha256() : EVP_get_digestbynid(digest_nid);
  if (md == nullptr) return std::nullopt;

  std::vector<unsigned char> hash(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (X509_digest(&cert, md, hash.data(), &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  hash.resize(length);
  return hash;
}

void Stream::shutdown() {
  SSL* ssl = ssl_.get();
  if (ssl == nullptr) return;
  // One call sends close_notify; waiting for the server's answer is not worth a stall.
  SSL_shutdown(ssl);
  ERR_clear_error();
}

}  // namespace tls
