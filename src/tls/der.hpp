#pragma once
// What a certificate is: one whole X.509 certificate in DER, and where its
// subject name lies in it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tls {

// Nothing, when `der` is one whole X.509 certificate in DER; otherwise the
// TLS library's reason ("invalid certificate: …", "trailing data after the
// certificate"), or "invalid certificate: not DER" for one the library would
// take in another encoding (BER's indefinite lengths, for one), which
// certificate_subject() refuses: a certificate has one verdict.
base::Status check_certificate(const std::string& der);

// The DER bytes of the subject name of the DER certificate `der`, found
// without decoding the rest; nothing when `der` is not shaped like one whole
// certificate, or is not in DER: every element of a definite length, in the
// fewest bytes, and nothing constructed but sequences, sets and the
// context's own tags.
std::optional<std::string_view> certificate_subject(std::string_view der);

}  // namespace tls
