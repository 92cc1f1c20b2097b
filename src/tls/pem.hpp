#pragma once
// The PEM reader: certificates out of text that may hold other sections too.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tls {

// The DER bytes of every CERTIFICATE section of a PEM text, in order. Other
// sections and text outside sections are skipped. Errors name the fault, as
// "section end -----END CERTIFICATE----- missing" or "illegal section start: …".
base::Result<std::vector<std::string>> pem_certificates(std::string_view pem);

}  // namespace tls
