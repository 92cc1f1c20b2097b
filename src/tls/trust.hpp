#pragma once
// Whom a client trusts when it is given a file of certificates: those alone,
// or the built-in roots and those besides.

#include <expected>
#include <string>

#include "tls/client_config.hpp"

namespace tls {

enum class Trust {
  // The file's certificates and nothing else; a file without a PEM
  // certificate is a fault.
  only,
  // The built-in roots, and the file's certificates beside them: an empty
  // file adds none, and one without a PEM certificate is one DER certificate.
  with_builtin_roots,
};

// Why a file of certificates cannot serve.
struct TrustFault {
  enum class Kind {
    unreadable,       // the file cannot be read: `reason` is the system's
    malformed,        // a PEM section is malformed: `reason` is the PEM reader's
    no_certificate,   // Trust::only, and no CERTIFICATE section: `reason` says so
    bad_certificate,  // one is no X.509 certificate: `reason` is the TLS library's
    refused,          // the TLS library refuses the configuration: `reason` is its own
  };
  Kind kind;
  std::string path;
  std::string reason;
};

// "{path}: {reason}", "{path} holds no certificate", or the library's reason
// alone when it refused the configuration: the fault as the user reads it.
std::string text(const TrustFault& fault);

// The configuration that trusts the certificates of the file at `path` (as
// written), as `trust` says. The certificates are checked in file order and
// the first that is none is the fault.
std::expected<ClientConfig, TrustFault> trust_from_file(const std::string& path, Trust trust);

}  // namespace tls
