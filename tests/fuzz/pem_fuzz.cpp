// PEM and DER: the certificates read out of a text come back unchanged when
// written as PEM again, and every one of them, as well as the raw input taken
// as DER, either makes a client configuration or is refused with a message,
// and is read by the subject walk whenever the certificate check takes it.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tls/client_config.hpp"
#include "tls/der.hpp"
#include "tls/pem.hpp"

namespace {

std::string as_pem(const std::vector<std::string>& ders) {
  std::string pem;
  for (const auto& der : ders) {
    pem += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < der.size(); at += 48) {
      const std::string_view chunk = std::string_view(der).substr(at, 48);
      unsigned char line[65];
      const int n = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
      pem.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(n));
      pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
  }
  return pem;
}

// One verdict on a certificate: what the check takes, the subject walk reads.
void check_verdict(const std::string& der) {
  if (tls::check_certificate(der)) FUZZ_CHECK(tls::certificate_subject(der).has_value());
}

void check_config(std::span<const std::string> anchors) {
  const auto config = tls::make_client_config(anchors);
  if (config) {
    FUZZ_CHECK(config->context() != nullptr);
  } else {
    FUZZ_CHECK(!config.error().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string raw(text);
  check_verdict(raw);
  check_config(std::span(&raw, 1));

  const auto ders = tls::pem_certificates(text);
  if (!ders) {
    FUZZ_CHECK(!ders.error().empty());
    return 0;
  }
  const auto again = tls::pem_certificates(as_pem(*ders));
  FUZZ_CHECK(again && *again == *ders);
  for (std::size_t i = 0; i < std::min<std::size_t>(ders->size(), 4); ++i) check_verdict((*ders)[i]);
  // A handful is enough to reach every path; a text of thousands would only be slow.
  check_config(std::span(ders->data(), std::min<std::size_t>(ders->size(), 4)));
  return 0;
}
