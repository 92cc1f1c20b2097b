#include "frame/run.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame/config.hpp"
#include "mysql/tcp_options.hpp"
#include "mysql/url.hpp"
#include "net/transport.hpp"
#include "pg/conninfo.hpp"
#include "pg/tcp_options.hpp"
#include "rows/compose.hpp"
#include "rows/mapper.hpp"
#include "tls/library.hpp"

namespace frame {
namespace {

// What the pass still reaches once it has confined itself, before it
// connects: every configured host's TCP port, whose name it resolves now
// (nothing for a text the reader will refuse), or Unix socket, and the
// tls_ca file it reads.
struct Reach {
  std::vector<std::uint16_t> ports;
  std::vector<std::string> unix_sockets;
  std::vector<std::string> files;
};

Reach resolve_what_to_reach(const DataSource& source, const std::optional<std::string>& tls_ca) {
  Reach reach;
  if (tls_ca) reach.files.push_back(*tls_ca);
  // Where the reader will connect, as the reader itself works it out.
  const auto reach_to = [&reach](const net::Endpoint& to) {
    if (to.unix_socket) {
      reach.unix_sockets.push_back(*to.unix_socket);
      return;
    }
    reach.ports.push_back(to.port);
    net::resolve_ahead(to.name, to.numeric, to.port);
  };
  if (source.kind == base::SourceKind::PostgreSql) {
    if (const auto info = pg::parse_conninfo(source.connection_text)) {
      for (const auto& host : info->hosts) reach_to(pg::endpoint(host));
    }
  } else if (const auto url = mysql::parse_url(source.connection_text)) {
    reach_to(mysql::endpoint(*url));
  }
  return reach;
}

// Read here, once, with the rest of what the pass takes from its environment,
// so that no reader depends on the process's environment.
base::Detail detail_asked_for() {
  const char* value = std::getenv("ADAPTER_SQL_DETAIL");
  return value != nullptr && std::string_view(value) == "1" ? base::Detail::with_cause : base::Detail::kind_only;
}

}  // namespace

base::Status run_pass(const std::string& config_path, records::Writer& out, const Readers& readers, int note_fd,
                      const Confinement& confinement) {
  auto config = load_config(config_path);
  if (!config) return base::fail(std::move(config.error()));

  // Settings in a fixed order, so that a file with several faults always
  // reports the same one.
  const Settings& settings = config->settings;
  if (!settings.dsn) return base::fail(settings.dsn.error());
  auto source = resolve_dsn(*settings.dsn);
  if (!source) return base::fail(std::move(source.error()));
  const std::optional<std::string>& cursor_column = settings.cursor_column;
  const std::optional<std::string>& tls_ca = settings.tls_ca;
  if (!settings.tls) return base::fail(settings.tls.error());
  const bool tls = *settings.tls;
  if (!settings.query) return base::fail(settings.query.error());
  const std::string_view query = *settings.query;

  const auto sql = rows::compose_query(source->kind, query, cursor_column, config->resume_cursor);
  if (!sql) return base::fail(sql.error());

  // The pass has read what it was given; before any byte from the network it
  // gives up everything but what connecting needs.
  const Reach reach = resolve_what_to_reach(*source, tls_ca);
  tls::load_configuration();
  if (confinement.before_connecting &&
      !confinement.before_connecting({reach.ports, reach.unix_sockets, reach.files})) {
    return base::fail("another thread runs beside the pass, and this kernel cannot confine it");
  }

  if (auto written = out.write(records::Hello{}); !written) return written;

  const base::Detail detail = detail_asked_for();
  rows::RowMapper mapper(out, cursor_column, note_fd);
  const base::Status read = source->kind == base::SourceKind::PostgreSql
                                ? readers.postgresql(source->connection_text, tls_ca, detail, *sql, mapper,
                                                     confinement.session_ready)
                                : readers.mysql(source->connection_text, tls_ca, tls, detail, *sql, mapper,
                                                confinement.session_ready);

  // The row mapping's own error explains a failure better than whatever the
  // reader made of it, so it wins.
  if (mapper.deferred_error()) return base::fail(*mapper.deferred_error());
  if (!read) return read;
  if (const auto& last = mapper.last_cursor_value()) {
    if (auto written = out.write(records::Mark{*last}); !written) return written;
  }
  const bool incremental = config->resume_cursor.has_value() && cursor_column.has_value();
  return out.write(records::Done{!incremental});
}

}  // namespace frame
