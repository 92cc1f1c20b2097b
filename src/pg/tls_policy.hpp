#pragma once
// Whom a PostgreSQL connection trusts: the certificates of the `tls_ca` file
// alone, or the built-in roots when there is none.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "tls/client_config.hpp"

namespace pg {

// The configuration every TLS session of the run uses, built before any
// connection is attempted. Messages as the user reads them.
base::Result<tls::ClientConfig> postgresql_tls_config(const std::optional<std::string>& tls_ca);

}  // namespace pg
