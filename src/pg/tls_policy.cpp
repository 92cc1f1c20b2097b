#include "pg/tls_policy.hpp"

#include <utility>

#include "tls/trust.hpp"

namespace pg {

base::Result<tls::ClientConfig> postgresql_tls_config(const std::optional<std::string>& tls_ca) {
  // The built-in roots are decoded only if a handshake verifies against
  // them; a pass without TLS never touches them.
  if (!tls_ca) return tls::builtin_client_config();
  auto config = tls::trust_from_file(*tls_ca, tls::Trust::only);
  if (!config) return base::fail(tls::text(config.error()));
  return std::move(*config);
}

}  // namespace pg
