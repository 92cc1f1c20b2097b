// The verdict of der.hpp on a whole certificate. It needs OpenSSL, which the
// DER walk in der.cpp does without, so that the build-time roots tool can use
// that walk alone.

#include "tls/der.hpp"
#include "tls/openssl.hpp"

namespace tls {

base::Status check_certificate(const std::string& der) {
  auto cert = parse_certificate(der);
  if (!cert) return base::fail(cert.error());
  // OpenSSL also takes BER; the walk that finds subjects does not, and its
  // "not DER" stands where the library's reason would.
  if (!certificate_subject(der)) return base::fail(std::string("invalid certificate: ") + "not DER");
  return {};
}

}  // namespace tls
