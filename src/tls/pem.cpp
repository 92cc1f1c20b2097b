// The PEM reader (RFC 7468): certificates out of text files that may also hold
// keys, revocation lists and prose.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/tls.hpp"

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

constexpr std::array<std::int8_t, 256> base64_table = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

// Decodes the base64 body of one section; white space inside lines was
// already dropped. Padding may only close the text.
base::Result<std::string> decode_base64(std::string_view text, std::string_view label, std::size_t first_line) {
  auto bad = [&](std::string_view what) {
    return base::fail(std::string(what) + " in the " + std::string(label) + " section starting on line " +
                      std::to_string(first_line));
  };
  if (text.size() % 4 != 0) return bad("truncated base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::string_view quad = text.substr(i, 4);
    bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (quad[3] == '=') padding = quad[2] == '=' ? 2 : 1;
    if (padding > 0 && !last) return bad("base64 padding before the end");
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4 - padding; ++j) {
      std::int8_t v = base64_table[static_cast<unsigned char>(quad[j])];
      if (v < 0) return bad("invalid base64 character");
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    bits <<= 6 * padding;
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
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
