// OpenSSL's error queue is drained into the message of the failure it
// explains and left empty for the next caller.

#include "tls/client_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tls/roots.hpp"

namespace tls {
namespace {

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
  return ClientConfig(std::move(*context));
}

ClientConfig builtin_client_config(std::span<const std::string> added) {
  return ClientConfig(std::vector<std::string>(added.begin(), added.end()));
}

SSL_CTX* ClientConfig::context() const {
  LazyContext& lazy = *lazy_;
  if (!lazy.made) {
    lazy.made = true;
    auto context = new_client_context();
    if (!context) {
      lazy.failure = context.error();
      return nullptr;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context->get());
    look_up_builtin_roots(store);
    for (const std::string& der : lazy.added) {
      auto cert = parse_certificate(der);
      if (!cert || X509_STORE_add_cert(store, cert->get()) != 1) {
        lazy.failure = cert ? openssl_reason("cannot add a trust anchor") : cert.error();
        return nullptr;
      }
    }
    lazy.ctx = std::move(*context);
  }
  return lazy.ctx.get();
}

}  // namespace tls
