#include "pg/conninfo.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "base/decimal.hpp"
#include "base/percent.hpp"
#include "base/url.hpp"

namespace pg {
namespace {

// The effective user's name from the password database: the default user.
// Looked up once for the process: the run reads its connection text before
// it gives up its rights to the file system, and the password database (files, or a name service's
// socket) cannot be read after that.
const std::optional<std::string>& effective_user_name() {
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    const passwd* pw = getpwuid(geteuid());
    if (pw == nullptr || pw->pw_name == nullptr || *pw->pw_name == '\0') return std::nullopt;
    return std::string(pw->pw_name);
  }();
  return name;
}

using base::ShownText;

constexpr std::string_view default_socket_dir = "/var/run/postgresql";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where a fault stands, counted in characters from 1.
ShownText at_character(std::string_view text, std::size_t offset) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return ShownText::fixed(" at character " + std::to_string(n));
}

// An option's name between quotation marks: a name the program knows is its
// own word, an unknown one is the text's and may hold part of a password.
ShownText option_name(std::string_view key, bool known) {
  return ShownText::fixed("\"") + (known ? ShownText::fixed(std::string(key)) : ShownText(key)) +
         ShownText::fixed("\"");
}

// What Builder::set made of one option.
enum class Setting { taken, unknown, unreadable };

std::optional<ShownText> fault_of(Setting setting, std::string_view key) {
  switch (setting) {
    case Setting::taken: return std::nullopt;
    case Setting::unknown: return ShownText::fixed("unknown option ") + option_name(key, false);
    case Setting::unreadable: return ShownText::fixed("invalid value for ") + option_name(key, true);
  }
  return std::nullopt;
}

// The match is case-sensitive and needs the full "://"; any other text is read as key=value pairs.
bool is_url(std::string_view text) { return text.starts_with("postgresql://") || text.starts_with("postgres://"); }

// Percent-decodes a URL part. A broken escape or an encoded NUL cannot be
// passed on to the server, so either makes the whole text invalid.
std::optional<std::string> percent_decode(std::string_view s) {
  // The NUL check has to follow decoding, because "%00" only becomes a NUL there.
  auto out = base::percent_decode(s);
  if (out && out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Keeps empty entries, since finish() pairs hosts, addresses and ports by position: "a,,b" gives
// "a", "", "b". The result is never an empty vector; an empty text gives one empty entry.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = s.find(',', start);
    parts.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

std::optional<std::uint16_t> read_port(std::string_view s) {
  const auto port = base::parse_decimal<std::uint16_t>(s);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

bool is_numeric_address(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the return value is
  // used.
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

// The options whose value is a decimal number, with the field each sets.
constexpr std::pair<std::string_view, std::optional<int> ConnInfo::*> numeric_options[] = {
    {"connect_timeout", &ConnInfo::connect_timeout},
    {"keepalives_idle", &ConnInfo::keepalives_idle},
    {"keepalives_interval", &ConnInfo::keepalives_interval},
    {"keepalives_count", &ConnInfo::keepalives_count},
    {"tcp_user_timeout", &ConnInfo::tcp_user_timeout},
};

// Options as the text gives them, before defaults are filled in. A later
// setting of the same option replaces an earlier one.
class Builder {
 public:
  // Takes one option, unless it is unknown or its value cannot be read.
  Setting set(std::string_view key, std::string_view value) {
    // An empty value stands for the option's default.
    const bool empty = value.empty();
    const auto text = [&]() -> std::optional<std::string> {
      return empty ? std::nullopt : std::optional<std::string>(value);
    };
    const auto number = [&](std::optional<int>& field) {
      if (empty) {
        field.reset();
        return Setting::taken;
      }
      field = base::parse_decimal<int>(value);
      return field ? Setting::taken : Setting::unreadable;
    };
    for (const auto& [name, field] : numeric_options) {
      if (key == name) return number(info_.*field);
    }
    if (key == "host") {
      hosts_ = empty ? std::nullopt : std::optional(split_list(value));
    } else if (key == "hostaddr") {
      hostaddrs_ = empty ? std::nullopt : std::optional(split_list(value));
    } else if (key == "port") {
      ports_ = empty ? std::nullopt : std::optional(split_list(value));
    } else if (key == "user") {
      user_ = text();
    } else if (key == "password") {
      info_.password = text();
    } else if (key == "dbname") {
      dbname_ = text();
    } else if (key == "options") {
      info_.options = text();
    } else if (key == "application_name") {
      info_.application_name = text();
    } else if (key == "sslmode") {
      if (empty || value == "prefer") info_.sslmode = SslMode::Prefer;
      else if (value == "disable") info_.sslmode = SslMode::Disable;
      else if (value == "require" || value == "verify-ca" || value == "verify-full") info_.sslmode = SslMode::Require;
      else return Setting::unreadable;
    } else if (key == "channel_binding") {
      if (empty || value == "prefer") info_.channel_binding = ChannelBinding::Prefer;
      else if (value == "disable") info_.channel_binding = ChannelBinding::Disable;
      else if (value == "require") info_.channel_binding = ChannelBinding::Require;
      else return Setting::unreadable;
    } else if (key == "target_session_attrs") {
      if (empty || value == "any") info_.target_session_attrs = TargetSession::Any;
      else if (value == "read-write") info_.target_session_attrs = TargetSession::ReadWrite;
      else if (value == "read-only") info_.target_session_attrs = TargetSession::ReadOnly;
      else if (value == "primary") info_.target_session_attrs = TargetSession::Primary;
      else if (value == "standby") info_.target_session_attrs = TargetSession::Standby;
      else if (value == "prefer-standby") info_.target_session_attrs = TargetSession::PreferStandby;
      else return Setting::unreadable;
    } else if (key == "keepalives") {
      if (empty || value == "1") info_.keepalives = true;
      else if (value == "0") info_.keepalives = false;
      else return Setting::unreadable;
    } else {
      return Setting::unknown;
    }
    return Setting::taken;
  }

  // The fault `cause` with what it needs to be shown.
  std::unexpected<InvalidConnInfo> fail(ShownText cause) const {
    return std::unexpected(InvalidConnInfo{std::move(cause), info_.password});
  }

  std::expected<ConnInfo, InvalidConnInfo> finish() && {
    const auto counted = [](std::size_t n, std::string_view one, std::string_view many) {
      return std::to_string(n) + " " + std::string(n == 1 ? one : many);
    };
    const auto lists = [&](std::size_t n, std::string_view one, std::string_view many, std::size_t hosts) {
      return ShownText::fixed(counted(n, one, many) + " for " + counted(hosts, "host", "hosts"));
    };
    std::size_t count = 1;
    if (hosts_) count = hosts_->size();
    else if (hostaddrs_) count = hostaddrs_->size();
    if (hosts_ && hostaddrs_ && hostaddrs_->size() != count) {
      return fail(ShownText::fixed("hostaddr lists ") + lists(hostaddrs_->size(), "address", "addresses", count));
    }
    if (ports_ && ports_->size() != 1 && ports_->size() != count) {
      return fail(ShownText::fixed("port lists ") + lists(ports_->size(), "port", "ports", count));
    }

    for (std::size_t i = 0; i < count; ++i) {
      HostSpec spec;
      if (hostaddrs_ && !(*hostaddrs_)[i].empty()) {
        if (!is_numeric_address((*hostaddrs_)[i])) {
          return fail(ShownText::fixed("hostaddr " + std::to_string(i + 1) + " is not a numeric address"));
        }
        spec.hostaddr = (*hostaddrs_)[i];
      }
      if (hosts_ && !(*hosts_)[i].empty()) spec.host = (*hosts_)[i];
      else if (spec.hostaddr) spec.host = *spec.hostaddr;  // the address is also the name to verify
      else spec.host = default_socket_dir;
      if (ports_) {
        const std::string& port = (*ports_)[ports_->size() == 1 ? 0 : i];
        if (!port.empty()) {
          const auto number = read_port(port);
          if (!number) return fail(*fault_of(Setting::unreadable, "port"));
          spec.port = *number;
        }
      }
      info_.hosts.push_back(std::move(spec));
    }

    if (user_) {
      info_.user = *user_;
    } else {
      const std::optional<std::string>& name = effective_user_name();
      if (!name) return fail(ShownText::fixed("no user given, and the system names none for this process"));
      info_.user = *name;
    }
    info_.dbname = dbname_.value_or(info_.user);
    return std::move(info_);
  }

  // The URL form gives each host its own port; a host without one gets the default.
  void set_url_hosts(std::vector<std::string> hosts, std::vector<std::string> ports, bool any_port) {
    hosts_ = std::move(hosts);
    // Without any port the list stays unset. A list of empty ports would still be held to the host
    // count in finish(), and would fail if a "host" parameter in the query brought a different
    // number of hosts.
    if (any_port) ports_ = std::move(ports);
  }

 private:
  // Options that need no further work are written here directly; those below wait for finish() to
  // pair them or fill them in.
  ConnInfo info_;
  std::optional<std::vector<std::string>> hosts_, hostaddrs_, ports_;
  std::optional<std::string> user_, dbname_;
};

// Walks a key=value text, handing each pair to `take`, which answers with
// the fault it finds in the pair, if any. Returns the first fault: a syntax
// fault (a word without "=", an unterminated quote) or one of `take`'s; it
// stops there unless `keep_going`, which makes it skip a faulty word and
// carry on. A fault names where it stands, never the word itself.
template <class Take>
std::optional<ShownText> walk_key_values(std::string_view s, Take&& take, bool keep_going = false) {
  std::size_t i = 0;
  std::optional<ShownText> first;
  bool follows_bare_password = false;
  const auto fault = [&](ShownText cause) {
    if (!first) first = std::move(cause);
    return !keep_going;
  };
  while (true) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) return first;
    const std::size_t key_start = i;
    while (i < s.size() && s[i] != '=' && !is_space(s[i])) ++i;
    const std::string_view key = s.substr(key_start, i - key_start);
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size() || s[i] != '=' || key.empty()) {
      const bool stop = key.empty() ? fault(ShownText::fixed("a value without an option's name") + at_character(s, i))
                                    : fault(ShownText::fixed("no \"=\" after the word") + at_character(s, key_start));
      if (stop) return first;
      if (i < s.size() && s[i] == '=') ++i;
      continue;
    }
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    std::string value;
    const bool quoted = i < s.size() && s[i] == '\'';
    if (quoted) {
      const std::size_t quote = i;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += s[i++];
        }
      }
      if (!closed && fault(ShownText::fixed("a quotation mark that is never closed") + at_character(s, quote))) {
        return first;
      }
    } else {
      while (i < s.size() && !is_space(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else {
          value += s[i++];
        }
      }
    }
    auto refused = take(key, value);
    // An unquoted password ends at a space, so the word after it may be the
    // rest of the password: such a word is only placed, never named.
    if (refused && follows_bare_password) {
      refused = ShownText::fixed("the option after an unquoted password") + at_character(s, key_start) +
                ShownText::fixed("; a password that holds a space must be quoted");
    }
    if (refused && fault(std::move(*refused))) return first;
    follows_bare_password = key == "password" && !quoted;
  }
}

// Reads the host list into `builder`; the fault otherwise.
std::optional<ShownText> parse_url_hosts(std::string_view list, Builder& builder) {
  std::vector<std::string> hosts, ports;
  bool any_port = false;
  std::size_t i = 0;
  while (true) {
    std::string_view host;
    if (i < list.size() && list[i] == '[') {
      const std::size_t close = list.find(']', i);
      if (close == std::string_view::npos) return ShownText::fixed("a \"[\" in the host list is never closed");
      host = list.substr(i + 1, close - i - 1);
      // "[]" names no address at all
      if (host.empty()) return ShownText::fixed("empty brackets in the host list");
      i = close + 1;
      if (i < list.size() && list[i] != ':' && list[i] != ',') {
        return ShownText::fixed("neither \":\" nor \",\" after a \"]\" in the host list");
      }
    } else {
      const std::size_t end = std::min(list.find_first_of(":,", i), list.size());
      host = list.substr(i, end - i);
      i = end;
    }
    std::string_view port;
    if (i < list.size() && list[i] == ':') {
      const std::size_t end = std::min(list.find(',', i), list.size());
      // An empty port ("h:" or "[::1]:") means the default one.
      port = list.substr(i + 1, end - i - 1);
      i = end;
      any_port = any_port || !port.empty();
    }
    auto decoded = percent_decode(host);
    if (!decoded) return ShownText::fixed("a host with a broken or NUL percent-escape");
    hosts.push_back(std::move(*decoded));
    ports.emplace_back(port);
    if (i == list.size()) break;
    ++i;  // the comma
  }
  builder.set_url_hosts(std::move(hosts), std::move(ports), any_port);
  return std::nullopt;
}

std::expected<ConnInfo, InvalidConnInfo> parse_url(std::string_view text) {
  const base::UrlParts parts = base::split_url(text.substr(text.find("://") + 3));
  Builder builder;
  const auto escape = [&](std::string_view part) {
    return builder.fail(ShownText::fixed(std::string(part) + " with a broken or NUL percent-escape"));
  };
  if (parts.userinfo) {
    const std::size_t colon = parts.userinfo->find(':');
    const auto user = percent_decode(parts.userinfo->substr(0, colon));
    if (!user) return escape("a user name");
    builder.set("user", *user);
    if (colon != std::string_view::npos) {
      const auto password = percent_decode(parts.userinfo->substr(colon + 1));
      if (!password) return escape("a password");
      builder.set("password", *password);
    }
  }
  if (!parts.authority.empty()) {
    if (auto fault = parse_url_hosts(parts.authority, builder)) return builder.fail(std::move(*fault));
  }
  // The database is the whole path, slashes and all.
  if (parts.path) {
    const auto dbname = percent_decode(*parts.path);
    if (!dbname) return escape("a database name");
    builder.set("dbname", *dbname);
  }
  if (parts.query) {
    // Where the query part starts in the text, for a fault's position.
    const std::size_t query_at = static_cast<std::size_t>(parts.query->data() - text.data());
    std::optional<ShownText> fault;
    base::for_each_query_pair(*parts.query, [&](std::string_view key, std::string_view value, bool has_value,
                                                 std::size_t at) {
      const ShownText where = at_character(text, query_at + at);
      if (!has_value) {
        fault = ShownText::fixed("a parameter without \"=\"") + where;
      } else if (value.find('=') != std::string_view::npos) {
        // A second "=" is refused before decoding, so "%3D" is how a value holds one.
        fault = ShownText::fixed("a second \"=\" in the parameter") + where;
      } else {
        const auto k = percent_decode(key);
        const auto v = percent_decode(value);
        if (!k || !v) {
          fault = ShownText::fixed("a parameter with a broken or NUL percent-escape") + where;
        } else {
          fault = fault_of(builder.set(*k, *v), *k);
        }
      }
      return !fault;
    });
    if (fault) return builder.fail(std::move(*fault));
  }
  return std::move(builder).finish();
}

}  // namespace

std::expected<ConnInfo, InvalidConnInfo> parse_conninfo(std::string_view text) {
  if (is_url(text)) return parse_url(text);
  Builder builder;
  const auto fault = walk_key_values(
      text, [&](std::string_view key, const std::string& value) { return fault_of(builder.set(key, value), key); });
  if (fault) return builder.fail(*fault);
  return std::move(builder).finish();
}

std::optional<std::chrono::seconds> startup_bound(const ConnInfo& info) {
  if (!info.connect_timeout) return default_connect_timeout;
  // read_int() lets negative numbers through, so they are handled here along with zero.
  if (*info.connect_timeout <= 0) return std::nullopt;
  return std::chrono::seconds(*info.connect_timeout);
}

bool conninfo_has_password(std::string_view text) {
  if (is_url(text)) {
    const base::UrlParts parts = base::split_url(text.substr(text.find("://") + 3));
    if (parts.userinfo && parts.userinfo->find(':') != std::string_view::npos) return true;
    bool found = false;
    if (parts.query) {
      base::for_each_query_pair(*parts.query, [&](std::string_view key, std::string_view, bool, std::size_t) {
        if (base::percent_decode_lenient(key) == "password") found = true;
        return true;
      });
    }
    return found;
  }
  bool found = false;
  walk_key_values(
      text,
      [&](std::string_view key, const std::string&) {
        if (key == "password") found = true;
        return std::optional<ShownText>();
      },
      /*keep_going=*/true);
  return found;
}

}  // namespace pg
