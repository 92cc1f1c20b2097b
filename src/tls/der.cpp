// Just enough DER to find a certificate's subject name without decoding the
// certificate: decoding one costs far more than comparing names, and most
// of the built-in roots are never asked for.

#include <cstddef>
#include <optional>
#include <string_view>

#include "tls/tls.hpp"

namespace tls {
namespace {

// One element (tag, length, contents) at the front of `in`.
struct Element {
  unsigned char tag;
  std::string_view whole;     // header and contents
  std::string_view contents;
};

// The element at the front of `in`, which is advanced past it; nothing when
// the bytes are not one whole definite-length element.
std::optional<Element> take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  // Multi-byte tags never occur in a certificate's outer structure.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; four bytes cover any certificate.
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    header += count;
  }
  if (in.size() - header < length) return std::nullopt;
  Element e{tag, in.substr(0, header + length), in.substr(header, length)};
  in.remove_prefix(header + length);
  return e;
}

constexpr unsigned char sequence = 0x30;
constexpr unsigned char integer = 0x02;
constexpr unsigned char explicit_version = 0xa0;

}  // namespace

std::optional<std::string_view> certificate_subject(std::string_view der) {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
  //                               signature, issuer, validity, subject, ... }
  auto certificate = take(der);
  if (!certificate || certificate->tag != sequence || !der.empty()) return std::nullopt;
  std::string_view body = certificate->contents;
  auto tbs = take(body);
  if (!tbs || tbs->tag != sequence) return std::nullopt;
  std::string_view fields = tbs->contents;
  auto field = take(fields);
  if (field && field->tag == explicit_version) field = take(fields);
  if (!field || field->tag != integer) return std::nullopt;
  for (int skipped = 0; skipped < 3; ++skipped) {  // signature, issuer, validity
    field = take(fields);
    if (!field || field->tag != sequence) return std::nullopt;
  }
  auto subject = take(fields);
  if (!subject || subject->tag != sequence) return std::nullopt;
  return subject->whole;
}

}  // namespace tls
