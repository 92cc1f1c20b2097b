#pragma once
// Connection URLs cut into their parts, the same way for both kinds: what
// each part means (several hosts, a database, which parameters) is the
// reader's own.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// What follows "scheme://": [userinfo@]authority[/path][?query], cut but
// not decoded. The last at sign before the path ends the user information,
// so that an unencoded one in a password does not end up in the host.
struct UrlParts {
  std::optional<std::string_view> userinfo;
  std::string_view authority;             // the hosts and ports
  std::optional<std::string_view> path;   // after its slash, up to the query
  std::optional<std::string_view> query;  // after the question mark
};
UrlParts split_url(std::string_view after_scheme);

// Hands each name=value piece of a query to `take(name, value, has_value,
// at)`, in order, skipping empty pieces: the value is what follows the first
// equals sign, and empty without one; `at` is where the piece starts in the
// query. False when `take` stopped the walk by answering false.
template <class Take>
bool for_each_query_pair(std::string_view query, Take&& take) {
  std::size_t start = 0;
  while (start < query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, amp - start);
    const std::size_t at = start;
    start = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (!take(piece.substr(0, eq), has_value ? piece.substr(eq + 1) : std::string_view{}, has_value, at)) {
      return false;
    }
  }
  return true;
}

}  // namespace base
