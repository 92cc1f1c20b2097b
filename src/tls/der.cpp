// The one reader of a certificate's DER structure: whether a certificate is
// in DER at all, and where its subject name lies, found without decoding the
// certificate (decoding one costs far more than comparing names, and most of
// the built-in roots are never asked for). Every certificate the program
// takes in passes here, so there is one verdict on what a certificate is.

#include "tls/der.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace tls {
namespace {

// One element (identifier, length, contents) at the front of `in`.
struct Element {
  unsigned char tag;          // the first identifier byte: class, constructed bit, number (31: more bytes)
  std::string_view whole;     // header and contents
  std::string_view contents;
};

constexpr unsigned char constructed = 0x20;
constexpr unsigned char class_bits = 0xc0;
constexpr unsigned char universal_sequence = 0x10, universal_set = 0x11;

// The element at the front of `in`, which is advanced past it; nothing when
// the bytes are not one whole element in DER's form: a definite length in
// the fewest bytes, a tag number in the fewest bytes.
std::optional<Element> take(std::string_view& in) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t at = 1;
  if (in.empty()) return std::nullopt;
  const unsigned char tag = byte(0);
  if ((tag & 0x1f) == 0x1f) {
    // A tag number of 31 or more, seven bits a byte; three bytes are far
    // beyond any a certificate uses.
    std::size_t number = 0;
    for (;;) {
      if (at >= in.size() || at > 3) return std::nullopt;
      const unsigned char b = byte(at++);
      if (number == 0 && b == 0x80) return std::nullopt;
      number = (number << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (number < 0x1f) return std::nullopt;
  }
  if (at >= in.size()) return std::nullopt;
  std::size_t length = byte(at++);
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; four bytes cover any certificate.
    if (count == 0 || count > 4 || in.size() - at < count || byte(at) == 0) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(at++);
    if (length < 0x80) return std::nullopt;
  }
  if (in.size() - at < length) return std::nullopt;
  Element e{tag, in.substr(0, at + length), in.substr(at, length)};
  in.remove_prefix(at + length);
  return e;
}

// Whether `contents` is a run of whole DER elements, and so is everything
// constructed inside them. A universal type is constructed only when it is a
// SEQUENCE or a SET: a string in pieces (BER's constructed form) is not DER,
// nor is the end-of-contents mark that closes an indefinite length. What
// primitive contents say is the TLS library's to check.
bool well_formed(std::string_view contents, int depth) {
  // Certificates nest a few levels deep; this bounds the recursion whatever arrives.
  constexpr int deepest = 32;
  if (depth > deepest) return false;
  while (!contents.empty()) {
    const auto e = take(contents);
    if (!e) return false;
    const bool is_constructed = (e->tag & constructed) != 0;
    if ((e->tag & class_bits) == 0) {
      const unsigned char number = e->tag & 0x1f;
      if (number == 0) return false;
      const bool collection = number == universal_sequence || number == universal_set;
      if (is_constructed != collection) return false;
    }
    if (is_constructed && !well_formed(e->contents, depth + 1)) return false;
  }
  return true;
}

constexpr unsigned char sequence = 0x30;
constexpr unsigned char integer = 0x02;
constexpr unsigned char explicit_version = 0xa0;

}  // namespace

std::optional<std::string_view> certificate_subject(std::string_view der) {
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
  // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
  //                               signature, issuer, validity, subject, ... }
  if (!well_formed(der, 0)) return std::nullopt;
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
