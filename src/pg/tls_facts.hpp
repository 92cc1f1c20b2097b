#pragma once
// What the driver knows of the TLS session a start-up runs over, as the
// start-up's channel binding needs it.

#include <optional>
#include <vector>

namespace pg {

// What the start-up knows of the TLS under it.
struct TlsFacts {
  bool tls = false;
  // The tls-server-end-point hash of the server's certificate, when TLS is up
  // and the certificate's signature algorithm names one.
  std::optional<std::vector<unsigned char>> server_end_point;
};

}  // namespace pg
