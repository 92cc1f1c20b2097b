#pragma once
// Client configurations that always verify the server: TLS 1.2 and 1.3 only,
// the library's default suites, no client certificate, chain and host name
// always verified.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace tls {

// A client configuration; its copies share one OpenSSL context. What it
// trusts is fixed when it is made, but a configuration over the built-in
// roots makes its context only at the first context() call: a pass that
// never starts TLS never initialises OpenSSL's TLS side (a few milliseconds
// of a one-row pass).
class ClientConfig {
 public:
  // The OpenSSL context, made now if it was deferred; nullptr when the
  // library refused to make one, for the reason failure() gives.
  SSL_CTX* context() const;
  const std::string& failure() const { return lazy_->failure; }

 private:
  // The state the first context() call fills in; every copy sees it.
  struct LazyContext {
    bool made = false;
    ContextPtr ctx;
    std::vector<std::string> added;  // DER anchors to trust beside the built-in roots, until made
    std::string failure;
  };
  explicit ClientConfig(ContextPtr ctx) : lazy_(std::make_shared<LazyContext>()) {
    lazy_->made = true;
    lazy_->ctx = std::move(ctx);
  }
  explicit ClientConfig(std::vector<std::string> added) : lazy_(std::make_shared<LazyContext>()) {
    lazy_->added = std::move(added);
  }
  std::shared_ptr<LazyContext> lazy_;
  friend base::Result<ClientConfig> make_client_config(std::span<const std::string> anchors_der);
  friend ClientConfig builtin_client_config(std::span<const std::string> added);
};

// A configuration whose trust store is exactly the given DER certificates,
// each one an anchor of its own (an intermediate too).
base::Result<ClientConfig> make_client_config(std::span<const std::string> anchors_der);

// A configuration that trusts the built-in roots. Building it decodes none
// of them: verification looks roots up by subject name, and a root is
// decoded the first time a handshake asks for its name, so a pass that never
// verifies a server against them pays nothing for them. Its OpenSSL context
// is made at the first context() call, so this cannot fail; what the library
// may refuse is reported by the handshake, also for an `added` certificate
// (DER, checked by the caller with check_certificate) trusted beside them.
ClientConfig builtin_client_config(std::span<const std::string> added = {});

}  // namespace tls
