#pragma once
// Owning pointers for OpenSSL's handles and the one way its error queue is
// turned into a message. Only forward declarations here, so that a header
// holding a handle does not pull in OpenSSL's own headers.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace tls {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const;
};
struct SessionFree {
  void operator()(SSL* ssl) const;
};
struct CertificateFree {
  void operator()(X509* cert) const;
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
using SessionPtr = std::unique_ptr<SSL, SessionFree>;
using X509Ptr = std::unique_ptr<X509, CertificateFree>;

// The earliest, most specific reason in OpenSSL's error queue, which is
// emptied. `fallback` stands in when the queue holds nothing.
std::string openssl_reason(std::string_view fallback);

// One DER certificate, all of it: "invalid certificate: …" or "trailing data
// after the certificate" otherwise.
base::Result<X509Ptr> parse_certificate(const std::string& der);

}  // namespace tls
