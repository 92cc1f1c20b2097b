// Client configurations and sessions on OpenSSL. Every OpenSSL handle is
// owned by a smart pointer; OpenSSL's error queue is drained into the message
// of the failure it explains and left empty for the next caller.

#include "tls/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/deadline.hpp"
#include "base/os.hpp"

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

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The earliest, most specific reason in OpenSSL's error queue, which is
// emptied. `fallback` stands in when the queue holds nothing.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : cat("OpenSSL error ", std::to_string(code));
  } else {
    reason = fallback;
  }
  ERR_clear_error();
  return reason;
}

// One DER certificate, all of it.
base::Result<X509Ptr> parse_certificate(const std::string& der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return base::fail("certificate too large");
  }
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::fail(cat("invalid certificate: ", openssl_reason("not DER")));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::fail("trailing data after the certificate");
  }
  return cert;
}

}  // namespace

void ClientConfig::Free::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

namespace {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

// A context with every property of a client configuration but its anchors:
// its store is empty and never gets the system paths.
base::Result<ContextPtr> new_client_context() {
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return base::fail(openssl_reason("cannot create a TLS configuration"));
  SSL_CTX* ctx = context.get();

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::fail(openssl_reason("TLS 1.2 and 1.3 are not available"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Read ahead into a buffer of many records: one system call brings in what
  // the socket holds, rather than one for each record's header and another
  // for its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
  // With a partial chain any certificate of the store ends a chain, so an
  // intermediate given alone is an anchor; its name constraints still apply.
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return context;
}

// The built-in roots of the process, decoded as lookups need them. Decoding
// a certificate is costly (its public key goes through OpenSSL's decoders),
// so a lookup hashes the name it is given, as OpenSSL names certificate
// files, and decodes only the roots of that hash, each once.
class BuiltinRoots {
 public:
  static BuiltinRoots& instance() {
    static BuiltinRoots roots;
    return roots;
  }

  // Adds to `store` every built-in root whose subject hashes as `name` does;
  // the store keeps what it already has. A root of another name that shares
  // the hash is harmless there: the verifier compares names itself.
  void add_matching(X509_STORE* store, const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    const std::vector<BuiltinRoot>& roots = builtin_roots();
    if (decoded_.empty()) decoded_.resize(roots.size());
    for (std::size_t i = 0; ok == 1 && i < roots.size(); ++i) {
      if (roots[i].subject_hash != hash) continue;
      if (!decoded_[i]) {
        auto cert = parse_certificate(std::string(roots[i].der));
        if (!cert) continue;  // the unit tests keep every built-in root decodable
        decoded_[i] = std::move(*cert);
      }
      X509_STORE_add_cert(store, decoded_[i].get());
    }
    ERR_clear_error();
  }

 private:
  std::vector<X509Ptr> decoded_;
};

// The verifier's two ways into the store, each preceded by bringing in the
// built-in roots of the name it asks for: the issuer of a certificate while
// the chain is built, and certificates by subject when a partial chain's
// last certificate is checked for trust.
int builtin_get_issuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  BuiltinRoots::instance().add_matching(X509_STORE_CTX_get0_store(ctx), X509_get_issuer_name(x));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

STACK_OF(X509) * builtin_lookup_certs(X509_STORE_CTX* ctx, const X509_NAME* name) {
  BuiltinRoots::instance().add_matching(X509_STORE_CTX_get0_store(ctx), name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

base::Result<ClientConfig> make_client_config(std::span<const std::string> anchors_der) {
  auto context = new_client_context();
  if (!context) return base::fail(context.error());
  X509_STORE* store = SSL_CTX_get_cert_store(context->get());
  for (const std::string& der : anchors_der) {
    auto cert = parse_certificate(der);
    if (!cert) return base::fail(cert.error());
    if (X509_STORE_add_cert(store, cert->get()) != 1) {
      return base::fail(openssl_reason("cannot add a trust anchor"));
    }
  }
  return ClientConfig(context->release());
}

base::Result<ClientConfig> make_builtin_client_config(std::span<const std::string> added) {
  return ClientConfig(std::vector<std::string>(added.begin(), added.end()));
}

SSL_CTX* ClientConfig::get() const {
  State& state = *state_;
  if (state.deferred) {
    state.deferred = false;
    auto context = new_client_context();
    if (!context) {
      state.failure = context.error();
      return nullptr;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context->get());
    X509_STORE_set_get_issuer(store, builtin_get_issuer);
    X509_STORE_set_lookup_certs(store, builtin_lookup_certs);
    for (const std::string& der : state.added) {
      auto cert = parse_certificate(der);
      if (!cert || X509_STORE_add_cert(store, cert->get()) != 1) {
        state.failure = cert ? openssl_reason("cannot add a trust anchor") : cert.error();
        return nullptr;
      }
    }
    state.ctx.reset(context->release());
  }
  return state.ctx.get();
}

base::Status check_certificate(const std::string& der) {
  auto cert = parse_certificate(der);
  if (!cert) return base::fail(cert.error());
  // OpenSSL also takes BER; the walk that finds subjects does not.
  if (!certificate_subject(der)) return base::fail(cat("invalid certificate: ", "not DER"));
  return {};
}

base::Result<std::vector<std::string>> builtin_anchors() {
  std::vector<std::string> anchors;
  for (const BuiltinRoot& root : builtin_roots()) anchors.emplace_back(root.der);
  return anchors;
}

// ---------------------------------------------------------------------------
// Stream

namespace {

// The stream waits for its socket itself, with poll and the deadline, so the
// socket is non-blocking from the handshake on.
bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// Waits until the socket is ready for what OpenSSL asked for; after Failed,
// errno tells why poll itself failed.
enum class Wait { Ready, TimedOut, Failed };

Wait wait_for(int fd, int ssl_error, const Stream::Deadline& deadline) {
  pollfd p{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    const auto timeout = base::poll_timeout(deadline);
    if (!timeout) return Wait::TimedOut;
    int n = ::poll(&p, 1, *timeout);
    if (n > 0) return Wait::Ready;
    if (n == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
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

void Stream::Free::operator()(SSL* ssl) const { SSL_free(ssl); }

base::Result<Stream> Stream::handshake(const ClientConfig& config, int fd, const std::string& host_text,
                                       Deadline deadline) {
  std::string host = host_text;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty name would switch host verification off altogether.
  if (host.empty()) return base::fail("TLS: no host name to verify the server against");
  if (host.find('\0') != std::string::npos) return base::fail("TLS: host name holds a NUL character");

  SSL_CTX* ctx = config.get();
  if (ctx == nullptr) return base::fail(cat("TLS: ", config.failure()));
  ERR_clear_error();
  SSL* raw = SSL_new(ctx);
  if (raw == nullptr) return base::fail(openssl_reason("cannot create a TLS session"));
  Stream stream(raw, deadline);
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
        case Wait::Ready:
          continue;
        case Wait::TimedOut:
          return base::fail("TLS handshake timed out");
        case Wait::Failed:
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

base::Result<std::size_t> Stream::read(std::span<char> buffer) {
  SSL* ssl = ssl_.get();
  if (buffer.empty()) return 0;
  ERR_clear_error();
  // Every record that has already arrived is taken, up to the buffer's size,
  // so that a large answer is handed over in large pieces; the socket is
  // waited for only when nothing has arrived yet.
  std::size_t total = 0;
  for (;;) {
    std::size_t got = 0;
    errno = 0;
    int result = SSL_read_ex(ssl, buffer.data() + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      if (total == buffer.size()) return total;
      continue;
    }
    int error = SSL_get_error(ssl, result);
    // What came before the end or a fault is handed over first; the next
    // read meets the end or the fault again.
    if (total > 0) return total;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    std::string message;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const Wait waited = wait_for(SSL_get_fd(ssl), error, deadline_);
      if (waited == Wait::Ready) continue;
      message = waited == Wait::TimedOut ? cat("TLS read timed out") : cat("TLS read: ", os_reason(errno));
    } else {
      loss_ = loss_of(ssl, result);
      message = io_failure(ssl, result, "TLS read");
    }
    mark_broken(ssl);
    return base::fail(std::move(message));
  }
}

base::Status Stream::write(std::span<const char> bytes) {
  SSL* ssl = ssl_.get();
  ERR_clear_error();
  while (!bytes.empty()) {
    std::size_t written = 0;
    errno = 0;
    int result = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
    if (result == 1) {
      bytes = bytes.subspan(written);
      continue;
    }
    int error = SSL_get_error(ssl, result);
    std::string message;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const Wait waited = wait_for(SSL_get_fd(ssl), error, deadline_);
      if (waited == Wait::Ready) continue;
      message = waited == Wait::TimedOut ? cat("TLS write timed out") : cat("TLS write: ", os_reason(errno));
    } else {
      loss_ = loss_of(ssl, result);
      message = io_failure(ssl, result, "TLS write");
    }
    mark_broken(ssl);
    return base::fail(std::move(message));
  }
  return {};
}

std::optional<std::vector<unsigned char>> Stream::server_end_point() const {
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  if (cert == nullptr) return std::nullopt;
  int digest_nid = NID_undef;
  int key_nid = NID_undef;
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &digest_nid, &key_nid) != 1) return std::nullopt;

  // RFC 5929: the certificate's own signature hash, SHA-1 raised to SHA-256;
  // only the pairs below are offered.
  const EVP_MD* md = nullptr;
  if (key_nid == NID_rsaEncryption) {
    if (digest_nid == NID_sha1 || digest_nid == NID_sha256) md = EVP_sha256();
    if (digest_nid == NID_sha384) md = EVP_sha384();
    if (digest_nid == NID_sha512) md = EVP_sha512();
  } else if (key_nid == NID_X9_62_id_ecPublicKey) {
    if (digest_nid == NID_sha1 || digest_nid == NID_sha256) md = EVP_sha256();
    if (digest_nid == NID_sha384) md = EVP_sha384();
  }
  if (md == nullptr) return std::nullopt;

  std::vector<unsigned char> hash(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (X509_digest(cert, md, hash.data(), &length) != 1) {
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
