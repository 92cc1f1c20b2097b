/*
 * Cuts the authority off at the first slash or question mark, then splits each side; every part is
 * a view into the caller's text.
 */
#include "base/url.hpp"

namespace base {

UrlParts split_url(std::string_view rest) {
  UrlParts parts;
  const std::size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  parts.authority = authority;
  if (authority_end == std::string_view::npos) return parts;
  std::string_view tail = rest.substr(authority_end);
  const std::size_t q = tail.find('?');
  // For "/db?x=1", q is 3 and the count 2 keeps "db"; a tail starting with "?" leaves path unset.
  if (tail.front() == '/') parts.path = tail.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1);
  if (q != std::string_view::npos) parts.query = tail.substr(q + 1);
  return parts;
}

}  // namespace base
