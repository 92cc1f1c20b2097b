/*
 * Parses a MySQL or MariaDB connection URL into UrlOptions, and tells separately whether a text
 * carries a password. The parser refuses raw control characters and spaces, cuts the text into
 * pieces, fills the options from user info, host, port and path, and then applies the query
 * parameters over them, so a parameter wins over the same setting given earlier in the URL. Pieces
 * are cut first and percent-decoded afterwards, which keeps an encoded delimiter inside its value.
 * The first fault ends the parse with an error text.
 */
#include "mysql/url.hpp"

#include <arpa/inet.h>

#include <type_traits>
#include <variant>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/percent.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"

namespace mysql {
namespace {

constexpr std::string_view incomplete = "Invalid or incomplete connection URL";

base::Error parse_error(std::string_view what) { return "URL ParseError { " + std::string(what) + " }"; }

using base::percent_decode;
using base::percent_decode_lenient;

// Only these two exact spellings count; "1" or "TRUE" gives nothing, which the caller reports as
// an invalid value.
std::optional<bool> boolean(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

// True for an empty text as well, so the caller rules that out first. "1.2.3" has the shape too
// and must then pass as an address, rather than be taken for a host name.
bool is_ipv4_shaped(std::string_view s) {
  for (const char c : s) {
    if (!base::is_ascii_digit(c) && c != '.') return false;
  }
  return true;
}

// The three spellings of a host. Returns the host as the client is to be given
// it (an IPv6 address without brackets), or the description of the fault.
std::expected<std::string, std::string_view> parse_host(std::string_view s, bool brackets_optional) {
  if (s.starts_with('[')) {
    if (!s.ends_with(']')) return std::unexpected("invalid IPv6 address");
    // "[]" leaves an empty text here, which inet_pton below refuses.
    s = s.substr(1, s.size() - 2);
  } else if (!brackets_optional || s.find(':') == std::string_view::npos) {
    if (s.empty()) return std::unexpected("empty host");
    if (is_ipv4_shaped(s)) {
      in_addr addr{};
      // inet_pton reads up to a terminating null, which a string_view does not promise, hence the
      // copy.
      const std::string text(s);
      if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::unexpected("invalid IPv4 address");
      return text;
    }
    // With brackets required, an address such as "fe80::1" ends up here and is refused at its
    // first colon.
    for (const char c : s) {
      const bool ok = base::is_ascii_alpha(c) || base::is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
      if (!ok) return std::unexpected("invalid domain character");
    }
    return std::string(s);
  }
  in6_addr addr{};
  const std::string text(s);
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
  return text;
}

// Parameters that matter only to a pool of sessions: read for their syntax
// (and the bounds for their order), no effect on one session.
struct Pools {
  // Kept until the whole query has been read, so that the two bounds can be compared whichever
  // comes first.
  std::optional<std::uint64_t> min, max;
  std::optional<std::uint64_t> stmt_cache_size;
};

// The parameters whose value is a decimal number, with where each goes; the
// field's type bounds the number.
struct NumberParameter {
  std::string_view name;
  // The pointer's type carries both the struct that owns the field and the integer type to parse,
  // so a table row needs nothing else.
  std::variant<std::optional<std::uint64_t> UrlOptions::*, std::optional<std::uint32_t> UrlOptions::*,
               std::optional<std::uint64_t> Pools::*>
      field;
};

constexpr NumberParameter number_parameters[] = {
    {"stmt_cache_size", &Pools::stmt_cache_size},
    {"pool_min", &Pools::min},
    {"pool_max", &Pools::max},
    {"max_allowed_packet", &UrlOptions::max_allowed_packet},
    {"tcp_connect_timeout_ms", &UrlOptions::tcp_connect_timeout_ms},
    {"tcp_user_timeout_ms", &UrlOptions::tcp_user_timeout_ms},
    {"tcp_keepalive_time_ms", &UrlOptions::tcp_keepalive_time_ms},
    {"tcp_keepalive_probe_interval_secs", &UrlOptions::tcp_keepalive_probe_interval_secs},
    {"tcp_keepalive_probe_count", &UrlOptions::tcp_keepalive_probe_count},
};

// A name or value is shown as base::printable shows text: percent-decoded,
// it could hold a line feed that starts a forged line.
base::Error invalid_value(std::string_view value, std::string_view name) {
  return "Invalid value `" + base::printable(value) + "' for URL parameter `" + base::printable(name) + "'";
}

// Sets the option `name` names; the URL error text otherwise.
base::Status apply_parameter(UrlOptions& o, Pools& pools, const std::string& name, const std::string& value) {
  const auto flag = [&](bool& target) -> base::Status {
    const auto b = boolean(value);
    if (!b) return base::fail(invalid_value(value, name));
    target = *b;
    return {};
  };
  // std::visit deduces Owner and T from the table's member pointer: T sets the range of the parse,
  // Owner picks the object written to. The choice must be made at compile time, as a pointer into
  // Pools cannot be applied to UrlOptions.
  const auto number = [&]<class Owner, class T>(std::optional<T> Owner::*field) -> base::Status {
    const auto n = base::parse_decimal<T>(value);
    if (!n) return base::fail(invalid_value(value, name));
    if constexpr (std::is_same_v<Owner, Pools>) {
      pools.*field = *n;
    } else {
      o.*field = *n;
    }
    return {};
  };
  for (const auto& parameter : number_parameters) {
    if (name == parameter.name) return std::visit(number, parameter.field);
  }
  bool ignored = false;

  if (name == "user") {
    // An empty value is stored as an empty user here, while an empty user before the `@` leaves
    // the option unset.
    o.user = value;
  } else if (name == "password") {
    o.password = value;
  } else if (name == "host") {
    // The port is a parameter of its own, so a colon cannot be mistaken for its separator: "::1"
    // and "[::1]" both give "::1".
    auto host = parse_host(value, true);
    if (!host) return base::fail(invalid_value(value, name));
    o.host = std::move(*host);
  } else if (name == "port") {
    const auto port = base::parse_decimal<std::uint16_t>(value);
    if (!port) return base::fail(invalid_value(value, name));
    o.port = *port;
  } else if (name == "db_name") {
    if (value.empty()) {
      o.db_name.reset();
    } else {
      o.db_name = value;
    }
  } else if (name == "socket") {
    if (value.empty()) return base::fail(invalid_value(value, name));
    o.socket = value;
  } else if (name == "prefer_socket" || name == "secure_auth") {
    // Read for their syntax, no effect: a socket given is always used, and
    // the pre-4.1 password scheme is refused either way.
    return flag(ignored);
  } else if (name == "compress") {
    return flag(o.compress);
  } else if (name == "enable_cleartext_plugin") {
    return flag(o.enable_cleartext_plugin);
  } else if (name == "check_health" || name == "reset_connection") {
    // Pool behaviour: read for its syntax, no effect on one session.
    return flag(ignored);
  } else {
    // A misspelt name fails the whole URL instead of being dropped silently. Names are compared
    // exactly, case included.
    return base::fail("Unknown URL parameter `" + base::printable(name) + "'");
  }
  return {};
}

bool has_control_or_space(std::string_view s) {
  for (const char c : s) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a
    // control character without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Where the pieces of a URL stand. Both the parser and the password look-up
// cut the text here, so that they can never disagree on what is a password.
struct Cuts {
  // Both members are views into the text given to cut(), valid only as long as it lives.
  std::string_view scheme;
  base::UrlParts parts;
};

std::optional<Cuts> cut(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes before anything else is split, so a raw '#' ends the URL wherever it stands
  // after the scheme; inside a password it has to be written %23.
  return Cuts{text.substr(0, sep), base::split_url(rest.substr(0, rest.find('#')))};
}

}  // namespace

base::Result<UrlOptions> parse_url(std::string_view text) {
  // This looks at the text as written. An encoded "%0A" passes and is decoded later, which is why
  // error texts go through base::printable.
  if (has_control_or_space(text)) return base::fail(parse_error("invalid character"));
  const auto c = cut(text);
  if (!c || !base::is_url_scheme(c->scheme)) return base::fail(parse_error("relative URL without a scheme"));
  if (c->scheme != "mysql" && c->scheme != "mariadb") return base::fail(std::string(incomplete));

  const base::UrlParts& parts = c->parts;
  UrlOptions o;
  if (parts.userinfo) {
    // The first colon divides: "u:a:b" gives user "u" and password "a:b". Without a colon,
    // substr(0, npos) takes the whole piece as the user.
    const std::size_t colon = parts.userinfo->find(':');
    auto user = percent_decode(parts.userinfo->substr(0, colon));
    if (!user) return base::fail(parse_error("invalid percent-encoding"));
    if (!user->empty()) o.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(parts.userinfo->substr(colon + 1));
      if (!password) return base::fail(parse_error("invalid percent-encoding"));
      // Unlike an empty user, an empty password is stored: "u:@h" sets it to "", "u@h" leaves it
      // unset.
      o.password = std::move(*password);
    }
  }

  std::string_view host = parts.authority;
  std::optional<std::string_view> port;
  // A bracketed address holds colons itself, so its port is looked for only behind the closing
  // bracket: "[::1]:3307" gives "[::1]" and "3307".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return base::fail(parse_error("invalid IPv6 address"));
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail(parse_error("invalid IPv6 address"));
      port = after.substr(1);
    }
    // The brackets stay on, since parse_host tells an IPv6 address by them here.
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return base::fail(std::string(incomplete));
  auto parsed_host = parse_host(host, false);
  if (!parsed_host) return base::fail(parse_error(parsed_host.error()));
  o.host = std::move(*parsed_host);
  // A colon with nothing after it, as in "h:", keeps the default port.
  if (port && !port->empty()) {
    const auto n = base::parse_decimal<std::uint16_t>(*port);
    if (!n) return base::fail(parse_error("invalid port number"));
    o.port = *n;
  }

  // The database is the path's first segment.
  if (parts.path && !parts.path->empty()) {
    // Cut before decoding, so "a%2Fb" names the database "a/b", while "a/b" names "a".
    const std::string_view segment = parts.path->substr(0, parts.path->find('/'));
    auto db = percent_decode(segment);
    if (!db) return base::fail(parse_error("invalid percent-encoding"));
    if (!db->empty()) o.db_name = std::move(*db);
  }

  Pools pools;
  base::Status status;
  if (parts.query) {
    const auto take = [&](std::string_view raw_name, std::string_view raw_value, bool, std::size_t) {
      const auto name = percent_decode(raw_name);
      const auto value = percent_decode(raw_value);
      // Returning false stops the walk, so that a later good pair cannot overwrite the error held
      // in `status`.
      if (!name || !value) {
        status = base::fail(parse_error("invalid percent-encoding"));
        return false;
      }
      status = apply_parameter(o, pools, *name, *value);
      return status.has_value();
    };
    base::for_each_query_pair(*parts.query, take);
  }
  if (!status) return base::fail(status.error());
  // Equal bounds pass, and a bound given alone is not checked. "pool_max=2&pool_min=5" is refused
  // in either order.
  if (pools.min && pools.max && *pools.min > *pools.max) {
    return base::fail("Invalid pool constraints: pool_min (" + std::to_string(*pools.min) + ") > pool_max (" +
                      std::to_string(*pools.max) + ")");
  }
  return o;
}

// Works on texts parse_url would refuse too: one without "://" is still searched from its first
// '?' up to a '#'.
bool url_has_password(std::string_view text) {
  std::optional<std::string_view> query;
  if (const auto c = cut(text)) {
    // The colon alone decides, so "u:@h" counts although its password is empty.
    if (c->parts.userinfo && c->parts.userinfo->find(':') != std::string_view::npos) return true;
    query = c->parts.query;
  } else if (const std::size_t q = text.find('?'); q != std::string_view::npos) {
    // For "a?b#c", q is 1 and '#' stands at 3, which leaves length 1, "b". Without a '#', npos
    // makes the length huge and substr stops at the end.
    query = text.substr(q + 1, text.find('#', q) - q - 1);
  }
  bool found = false;
  if (query) {
    base::for_each_query_pair(*query, [&](std::string_view name, std::string_view, bool, std::size_t) {
      // The name is decoded before it is compared, so "pass%77ord" is found as well. Stopping at
      // the first match keeps a later pair from resetting `found`.
      found = percent_decode_lenient(name) == "password";
      return !found;
    });
  }
  return found;
}

}  // namespace mysql
