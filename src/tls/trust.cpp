#include "tls/trust.hpp"

#include <utility>

#include "base/file.hpp"
#include "tls/der.hpp"
#include "tls/pem.hpp"

namespace tls {

std::string text(const TrustFault& fault) {
  switch (fault.kind) {
    case TrustFault::Kind::no_certificate: return fault.path + " " + fault.reason;
    case TrustFault::Kind::refused: return fault.reason;
    default: return fault.path + ": " + fault.reason;
  }
}

std::expected<ClientConfig, TrustFault> trust_from_file(const std::string& path, Trust trust) {
  const auto fault = [&](TrustFault::Kind kind, std::string reason) {
    return std::unexpected(TrustFault{kind, path, std::move(reason)});
  };
  auto contents = base::read_file(path);
  if (!contents) return fault(TrustFault::Kind::unreadable, std::move(contents.error()));
  auto certificates = pem_certificates(*contents);
  if (!certificates) return fault(TrustFault::Kind::malformed, std::move(certificates.error()));
  if (certificates->empty()) {
    if (trust == Trust::only) {
      return std::unexpected(TrustFault{TrustFault::Kind::no_certificate, path, "holds no certificate"});
    }
    if (!contents->empty()) certificates->push_back(std::move(*contents));
  }
  // Checked here, in file order, so that a fault names its file; what the
  // library may still refuse is its own.
  for (const std::string& der : *certificates) {
    if (auto checked = check_certificate(der); !checked) {
      return fault(TrustFault::Kind::bad_certificate, std::move(checked.error()));
    }
  }
  if (trust == Trust::with_builtin_roots) return builtin_client_config(*certificates);
  auto config = make_client_config(*certificates);
  if (!config) return fault(TrustFault::Kind::refused, std::move(config.error()));
  return std::move(*config);
}

}  // namespace tls
