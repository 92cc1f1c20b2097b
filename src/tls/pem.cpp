// The PEM reader (RFC 7468): certificates out of text files that may also hold
// keys, revocation lists and prose.

#include "tls/pem.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"

namespace tls {
namespace {

constexpr std::string_view begin_prefix = "-----BEGIN";
constexpr std::string_view end_prefix = "-----END";
constexpr std::string_view dashes = "-----";

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_trailing(std::string_view line) {
  while (!line.empty() && is_blank_char(line.back())) line.remove_suffix(1);
  return line;
}

// The label of a well-formed "-----BEGIN label-----" line: printable ASCII,
// no hyphen or space at either end, single spaces or hyphens inside.
std::optional<std::string_view> begin_label(std::string_view line) {
  if (!line.starts_with("-----BEGIN ") || !line.ends_with(dashes)) return std::nullopt;
  if (line.size() < std::string_view("-----BEGIN -----").size()) return std::nullopt;
  std::string_view label = line.substr(11, line.size() - 11 - dashes.size());
  if (label.empty()) return label;
  if (label.front() == '-' || label.front() == ' ' || label.back() == '-' || label.back() == ' ') {
    return std::nullopt;
  }
  for (char c : label) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return label;
}

// Decodes the base64 body of one section; white space inside lines was
// already dropped. The spare bits of the last character are not checked:
// the DER they end is checked on its own when it is loaded.
base::Result<std::string> decode_base64(std::string_view text, std::string_view label, std::size_t first_line) {
  auto der = base::base64_decode(text, base::SpareBits::Ignored);
  if (der) return std::move(*der);
  std::string what;
  switch (der.error()) {
    case base::Base64Fault::Length: what = "truncated base64"; break;
    case base::Base64Fault::Padding: what = "base64 padding before the end"; break;
    case base::Base64Fault::Character:
    case base::Base64Fault::SpareBits: what = "invalid base64 character"; break;
  }
  return base::fail(what + " in the " + std::string(label) + " section starting on line " + std::to_string(first_line));
}

}  // namespace

base::Result<std::vector<std::string>> pem_certificates(std::string_view pem) {
  if (pem.starts_with("\xEF\xBB\xBF")) pem.remove_prefix(3);
  std::vector<std::string> certificates;

  std::optional<std::string> end_line;  // set while inside a section
  bool collecting = false;              // inside a CERTIFICATE section
  std::string body;
  std::string_view label;
  std::size_t section_line = 0;

  std::size_t line_number = 0;
  while (!pem.empty()) {
    std::size_t eol = pem.find('\n');
    std::string_view line = trim_trailing(pem.substr(0, eol));
    pem.remove_prefix(eol == std::string_view::npos ? pem.size() : eol + 1);
    ++line_number;

    if (!end_line) {
      if (!line.starts_with(begin_prefix)) continue;  // text outside sections
      auto found = begin_label(line);
      if (!found) return base::fail("illegal section start: " + std::string(line));
      label = *found;
      end_line = "-----END " + std::string(label) + "-----";
      collecting = label == "CERTIFICATE";
      body.clear();
      section_line = line_number;
      continue;
    }

    if (line == *end_line) {
      if (collecting) {
        auto der = decode_base64(body, label, section_line);
        if (!der) return base::fail(der.error());
        certificates.push_back(std::move(*der));
      }
      end_line.reset();
      continue;
    }
    // Another boundary before ours means this section never ended.
    if (line.starts_with(begin_prefix) || line.starts_with(end_prefix)) break;
    if (collecting) {
      for (char c : line) {
        if (!is_blank_char(c)) body.push_back(c);
      }
    }
  }
  if (end_line) return base::fail("section end " + *end_line + " missing");
  return certificates;
}

}  // namespace tls
