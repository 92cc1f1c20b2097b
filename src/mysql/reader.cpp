#include "mysql/reader.hpp"

#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "mysql/session.hpp"
#include "mysql/url.hpp"
#include "tls/trust.hpp"

namespace mysql {
namespace {

// The trust a TLS session gets: the built-in roots and, in addition, the
// certificates of the file at `tls_ca`. A fault in the file is kept to be
// reported once the server has been reached; its cause begins with the
// file's path, so that it reads apart from the same fault of a `socket`.
TlsSettings tls_settings(const std::optional<std::string>& tls_ca) {
  using base::ShownText;
  TlsSettings settings;
  if (!tls_ca) {
    settings.config = tls::builtin_client_config();
    return settings;
  }
  auto config = tls::trust_from_file(*tls_ca, tls::Trust::with_builtin_roots);
  if (config) {
    settings.config = std::move(*config);
    return settings;
  }
  const tls::TrustFault& fault = config.error();
  const ShownText file = ShownText(fault.path) + ShownText::fixed(": ");
  switch (fault.kind) {
    case tls::TrustFault::Kind::unreadable:
      settings.fault = ClientError{ErrorKind::Transport, file + ShownText::fixed(fault.reason), Origin::TrustFile};
      break;
    case tls::TrustFault::Kind::bad_certificate:
      settings.fault = ClientError{ErrorKind::Tls, file + ShownText::fixed("not a valid certificate"), Origin::TrustFile};
      break;
    default:
      // The PEM reader's words may quote the file.
      settings.fault = ClientError{ErrorKind::Tls, file + ShownText(fault.reason), Origin::TrustFile};
      break;
  }
  return settings;
}

// The session's failures in their context: the client error's text and,
// when that is asked for, where the session went. This is where the line is
// assembled from its pieces, and where the password is masked in those that
// may carry it.
class Failures {
 public:
  Failures(const UrlOptions& url, base::Detail detail) : password_(url.password), detail_(detail) {}
  base::ShownText where;

  std::unexpected<base::Error> operator()(std::string_view context, const ClientError& e) const {
    using base::ShownText;
    ShownText line = ShownText::fixed(context) + ShownText::fixed(": ") + shown(e);
    if (detail_ == base::Detail::with_cause && !where.empty()) {
      line += ShownText::fixed(" (") + where + ShownText::fixed(")");
    }
    return base::fail(line.masked(password_ ? std::string_view(*password_) : std::string_view()));
  }

 private:
  const std::optional<std::string>& password_;
  base::Detail detail_;
};

}  // namespace

base::Status read_mysql(std::string_view connection_text, const std::optional<std::string>& tls_ca, bool tls,
                        base::Detail detail, std::string_view sql, rows::RowSink& sink,
                        const std::function<void()>& session_ready) {
  auto parsed = parse_url(connection_text);
  if (!parsed) return base::fail("`dsn`: " + parsed.error());
  const UrlOptions& url = *parsed;
  Failures failed(url, detail);

  TlsSettings secure;
  if (tls || tls_ca) secure = tls_settings(tls_ca);

  if (auto s = sink.idle(); !s) return s;
  // Only a text with a semicolon can hold a second statement; the session
  // takes several only then.
  const bool several = sql.find(';') != std::string_view::npos;
  // Declared before the session, whose goodbye may wait too.
  rows::FlushBeforeWait flush(sink);
  auto session = Session::connect(url, secure, several, failed.where);
  if (!session) {
    // A fault of the tls_ca file is the file's, wherever the session went;
    // its cause names the file.
    if (session.error().origin == Origin::TrustFile) failed.where = {};
    return failed("connecting", session.error());
  }
  // From here the pass only speaks over this session and writes records.
  if (session_ready) session_ready();

  // Whatever the session waits for from here, the host gets every record
  // written so far first.
  session->set_before_wait([&flush] { return flush(); });
  const auto failed_reading = [&](std::string_view context, const ClientError& e) {
    if (flush.failure()) return base::fail(*flush.failure());
    return failed(context, e);
  };

  if (auto s = sink.idle(); !s) return s;
  if (auto s = session->query(sql); !s) return failed_reading("the query", s.error());

  std::vector<std::string> names;
  names.reserve(session->columns().size());
  for (const std::string& raw : session->columns()) {
    std::string name;
    base::append_utf8_lossy(name, raw);
    names.push_back(std::move(name));
  }
  if (auto s = sink.set_columns(names); !s) return s;
  if (names.empty()) return {};

  for (;;) {
    auto row = session->next_row();
    if (!row) return failed_reading("reading", row.error());
    if (!*row) return {};
    if (auto s = sink.row(**row); !s) return s;
  }
}

}  // namespace mysql
