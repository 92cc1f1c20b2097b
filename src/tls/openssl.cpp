/*
 * Frees OpenSSL handles for their owning pointers, turns the library's error queue into one
 * message, and decodes a single certificate using both.
 */
#include "tls/openssl.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <limits>

namespace tls {

void ContextFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void SessionFree::operator()(SSL* ssl) const { SSL_free(ssl); }
void CertificateFree::operator()(X509* cert) const { X509_free(cert); }

std::string openssl_reason(std::string_view fallback) {
  // Takes the oldest queued error; the clearing below drops the later ones.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : "OpenSSL error " + std::to_string(code);
  } else {
    reason = fallback;
  }
  ERR_clear_error();
  return reason;
}

base::Result<X509Ptr> parse_certificate(const std::string& der) {
  // A stale entry would be the oldest, and so be reported as this certificate's failure.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return base::fail("certificate too large");
  }
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::fail("invalid certificate: " + openssl_reason("not DER"));
  // d2i_X509 moves p past what it decoded: a 900-byte certificate in 902 bytes leaves p two short
  // of the end.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::fail("trailing data after the certificate");
  }
  return cert;
}

}  // namespace tls
