#include "pg/tls_policy.hpp"

#include <vector>

#include "base/file.hpp"
#include "tls/der.hpp"
#include "tls/pem.hpp"

namespace pg {

base::Result<tls::ClientConfig> postgresql_tls_config(const std::optional<std::string>& tls_ca) {
  // The built-in roots are decoded only if a handshake verifies against
  // them; a pass without TLS never touches them.
  if (!tls_ca) return tls::make_builtin_client_config();
  const std::string& path = *tls_ca;
  auto text = base::read_file(path);
  if (!text) return base::fail(path + ": " + text.error());
  auto certificates = tls::pem_certificates(*text);
  if (!certificates) return base::fail(path + ": " + certificates.error());
  if (certificates->empty()) return base::fail(path + " holds no certificate");
  // Certificates are checked here, in file order, so that their faults carry
  // the path; what make_client_config may still refuse is the library's own.
  for (const std::string& der : *certificates) {
    if (auto checked = tls::check_certificate(der); !checked) return base::fail(path + ": " + checked.error());
  }
  return tls::make_client_config(*certificates);
}

}  // namespace pg
