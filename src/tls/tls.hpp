#pragma once
// TLS for the database connections, on OpenSSL 3: trust stores, client
// configurations that always verify the server, and sessions over a socket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tls {

// The DER bytes of every CERTIFICATE section of a PEM text, in order. Other
// sections and text outside sections are skipped. Errors name the fault, as
// "section end -----END CERTIFICATE----- missing" or "illegal section start: …".
base::Result<std::vector<std::string>> pem_certificates(std::string_view pem);

// Trust stores. Which certificates a connection trusts is its reader's policy;
// these are the pieces it is built from.

// Nothing, when `der` is one whole X.509 certificate in DER; otherwise the
// TLS library's reason ("invalid certificate: …", "trailing data after the
// certificate"), or "invalid certificate: not DER" for one the library would
// take in another encoding (BER's indefinite lengths, for one), which
// certificate_subject() refuses: a certificate has one verdict.
base::Status check_certificate(const std::string& der);

// One built-in root: its DER certificate, the DER of its subject name within
// it, and the hash OpenSSL names certificate files by (X509_NAME_hash_ex of
// the subject); all worked out when the program is built.
struct BuiltinRoot {
  std::string_view der;
  std::string_view subject;
  unsigned long subject_hash;
};

// The built-in roots (public roots for TLS servers), compiled into the program
// in the order of the vendored PEM file; never the operating system's store.
const std::vector<BuiltinRoot>& builtin_roots();

// The built-in roots as DER certificates, in their order.
base::Result<std::vector<std::string>> builtin_anchors();

// The DER bytes of the subject name of the DER certificate `der`, found
// without decoding the rest; nothing when `der` is not shaped like one whole
// certificate, or is not in DER: every element of a definite length, in the
// fewest bytes, and nothing constructed but sequences, sets and the
// context's own tags.
std::optional<std::string_view> certificate_subject(std::string_view der);

// An immutable client configuration: TLS 1.2 and 1.3 only, the library's
// default suites, no client certificate, chain and host name always verified.
class ClientConfig {
 public:
  // The OpenSSL context; nullptr only when the library refused to make one,
  // for the reason failure() gives.
  SSL_CTX* get() const;
  const std::string& failure() const { return state_->failure; }

 private:
  struct Free {
    void operator()(SSL_CTX* ctx) const;
  };
  // A configuration over the built-in roots makes its context when it is
  // first used: a pass that never starts TLS never initialises OpenSSL's TLS
  // side (a few milliseconds of a one-row pass).
  struct State {
    std::unique_ptr<SSL_CTX, Free> ctx;
    bool deferred = false;
    std::vector<std::string> added;  // DER anchors trusted beside the built-in roots
    std::string failure;
  };
  explicit ClientConfig(SSL_CTX* ctx) : state_(std::make_shared<State>()) { state_->ctx.reset(ctx); }
  explicit ClientConfig(std::vector<std::string> added) : state_(std::make_shared<State>()) {
    state_->deferred = true;
    state_->added = std::move(added);
  }
  std::shared_ptr<State> state_;
  friend base::Result<ClientConfig> make_client_config(std::span<const std::string> anchors_der);
  friend base::Result<ClientConfig> make_builtin_client_config(std::span<const std::string> added);
};

// A configuration whose trust store is exactly the given DER certificates,
// each one an anchor of its own (an intermediate too).
base::Result<ClientConfig> make_client_config(std::span<const std::string> anchors_der);

// A configuration that trusts the built-in roots. Building it decodes none
// of them: verification looks roots up by subject name, and a root is
// decoded the first time a handshake asks for its name, so a pass that never
// verifies a server against them pays nothing for them. Its OpenSSL context
// is made at the first get(), so this never fails; what the library may
// refuse is reported by the handshake, also for an `added` certificate
// (DER, checked by the caller with check_certificate) trusted beside them.
base::Result<ClientConfig> make_builtin_client_config(std::span<const std::string> added = {});


// A TLS session over a connected socket that the caller owns and, from the
// handshake on, leaves to the stream: the stream makes it non-blocking and
// waits for it with its own deadline.
class Stream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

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

  // tls-server-end-point channel-binding data (RFC 5929) for the server's
  // certificate: its hash by the function its signature algorithm names, or
  // nothing when that algorithm has no such hash (RSA-PSS, Ed25519, …).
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
  struct Free {
    void operator()(SSL* ssl) const;
  };
  Stream(SSL* ssl, Deadline deadline) : ssl_(ssl), deadline_(deadline) {}
  std::unique_ptr<SSL, Free> ssl_;
  Deadline deadline_;
  Loss loss_;
};

}  // namespace tls
