#include "mysql/reader.hpp"

#include <mysql.h>
#include <errmsg.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/unicode.hpp"
#include "mysql/row_text.hpp"
#include "mysql/url.hpp"
#include "rows/columns.hpp"
#include "tls/tls.hpp"

namespace mysql {
namespace {

std::string kind(std::string_view name, std::string_view detail) {
  return std::string(name) + " { " + std::string(detail) + " }";
}

// The operating system's words for the errno a transport error carries at the
// end of the client's message ("… (111)"), or the client's message itself.
std::string os_description(unsigned number, std::string_view message) {
  const std::size_t open = message.rfind('(');
  if (open != std::string_view::npos && message.ends_with(')')) {
    const std::string_view digits = message.substr(open + 1, message.size() - open - 2);
    int code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty()) {
      if (number == CR_UNKNOWN_HOST) return gai_strerror(code);
      if (code > 0) return std::strerror(code);
    }
  }
  return std::string(message);
}

bool is_transport_error(unsigned number) {
  switch (number) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
      return true;
    default:
      return false;
  }
}

// The client's last error in one of the five forms, chosen by its number.
std::string client_error(MYSQL* m) {
  const unsigned number = mysql_errno(m);
  const std::string_view message = mysql_error(m);
  if (number != 0 && number < CR_MIN_ERROR) {
    return kind("MySqlError", "ERROR " + std::to_string(number) + " (" + mysql_sqlstate(m) + "): " +
                                  std::string(message));
  }
  if (is_transport_error(number)) return kind("IoError", os_description(number, message));
  switch (number) {
    case CR_SSL_CONNECTION_ERROR:
      return kind("TlsError", message);
    case CR_MALFORMED_PACKET:
    case CR_NET_PACKET_TOO_LARGE:
    case CR_ERR_NET_UNCOMPRESS:
    case CR_SERVER_HANDSHAKE_ERR:
      return kind("CodecError", message);
    default:
      return kind("DriverError", message);
  }
}

// Variables the client consults and offers no option against: a list of
// plugins it loads at start-up, a password, and default ports and sockets (a
// port of 0 falls back to one). Everything this program connects with comes
// from its configuration. The plugin directory is an option (see configure),
// and option files are read only when asked for, which this program never
// does. The data-source name was taken from the environment before this runs.
void forget_client_environment() {
  for (const char* name : {"LIBMYSQL_PLUGINS", "MYSQL_PWD", "MYSQL_TCP_PORT", "MYSQL_UNIX_PORT", "MARIADB_UNIX_PORT"}) {
    unsetenv(name);
  }
}

// The certificates of the file at `tls_ca`, trusted in addition to the
// built-in roots. The error is a client error text.
base::Result<std::vector<std::string>> added_authorities(const std::optional<std::string>& tls_ca) {
  if (!tls_ca) return {};

  auto read = base::read_file(*tls_ca);
  if (!read) return base::fail(kind("IoError", read.error()));
  const std::string contents = std::move(*read);
  if (contents.empty()) return {};

  auto certificates = tls::pem_certificates(contents);
  if (!certificates) return base::fail(kind("TlsError", *tls_ca + ": " + certificates.error()));
  if (certificates->empty()) certificates->push_back(contents);
  for (const std::string& der : *certificates) {
    if (!tls::check_certificate(der)) return base::fail(kind("TlsError", *tls_ca + ": not a valid certificate"));
  }
  return certificates;
}

// Owns the session and the open result. Leaving with rows still unread does
// not read them: the socket is shut down first, so that releasing the result
// and closing find nothing more to wait for.
class Session {
 public:
  Session() : m_(mysql_init(nullptr)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (m_ == nullptr) return;
    if (unfinished_) {
      const my_socket fd = mysql_get_socket(m_);
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    if (result_ != nullptr) mysql_free_result(result_);
    mysql_close(m_);
  }

  MYSQL* get() const { return m_; }
  MYSQL_RES* result() const { return result_; }
  void set_result(MYSQL_RES* r) {
    result_ = r;
    unfinished_ = r != nullptr;
  }
  void mark_finished() { unfinished_ = false; }
  void mark_unfinished() { unfinished_ = true; }

 private:
  MYSQL* m_;
  MYSQL_RES* result_ = nullptr;
  bool unfinished_ = false;
};

template <class T>
bool set(MYSQL* m, mysql_option option, const T& value) {
  return mysql_optionsv(m, option, &value) == 0;
}

// The authentication methods a session may use: the cleartext ones only when
// allowed, the pre-4.1 scheme only when secure_auth is off.
std::string allowed_auth(const UrlOptions& o) {
  std::string list = "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";
  if (o.enable_cleartext_plugin) list += ",mysql_clear_password,dialog";
  if (!o.secure_auth) list += ",mysql_old_password";
  return list;
}

constexpr std::size_t client_stack_size = 1024 * 1024;

base::Status configure(MYSQL* m, const UrlOptions& o, const char* ca_path) {
  bool ok = mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0 &&
            mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'") == 0 &&
            set(m, MYSQL_OPT_PROTOCOL, static_cast<unsigned>(o.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP)) &&
            // A server must not be able to ask for this machine's files.
            set(m, MYSQL_OPT_LOCAL_INFILE, 0u) &&
            mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, allowed_auth(o).c_str()) == 0 &&
            set(m, MYSQL_SECURE_AUTH, static_cast<my_bool>(o.secure_auth)) &&
            set(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, static_cast<my_bool>(o.enable_cleartext_plugin)) &&
            // The library's own plugins, never a directory named by the environment.
            mysql_optionsv(m, MYSQL_PLUGIN_DIR, MARIADB_PLUGINDIR) == 0 &&
            // The calls run on a stack of the client's own; TLS and the
            // sanitizers need more of it than the client's default.
            mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &client_stack_size) == 0;
  if (ok && o.compress) ok = mysql_optionsv(m, MYSQL_OPT_COMPRESS, nullptr) == 0;
  if (ok && o.max_allowed_packet) {
    ok = set(m, MYSQL_OPT_MAX_ALLOWED_PACKET, static_cast<unsigned long>(*o.max_allowed_packet));
  }
  if (ok && o.tcp_connect_timeout_ms) {
    // The client counts whole seconds; round up so that a short time-out is not none.
    const std::uint64_t seconds = std::min<std::uint64_t>((*o.tcp_connect_timeout_ms + 999) / 1000, 0x7FFFFFFF);
    ok = set(m, MYSQL_OPT_CONNECT_TIMEOUT, static_cast<unsigned>(std::max<std::uint64_t>(seconds, 1)));
  }
  if (ok && ca_path != nullptr) {
    ok = mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3") == 0 &&
         set(m, MYSQL_OPT_SSL_ENFORCE, my_bool{1}) && set(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, my_bool{1}) &&
         mysql_optionsv(m, MYSQL_OPT_SSL_CAPATH, ca_path) == 0;
  }
  if (!ok) return base::fail(client_error(m));
  return {};
}

int whole_seconds(std::uint64_t ms) {
  return static_cast<int>(std::clamp<std::uint64_t>((ms + 999) / 1000, 1, 0x7FFFFFFF));
}

// Keep-alive and user time-out live on the socket, once there is one.
base::Status tune_socket(MYSQL* m, const UrlOptions& o) {
  if (o.socket) return {};
  const int fd = mysql_get_socket(m);
  const auto opt = [&](int level, int name, int value) -> base::Status {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) return base::fail(kind("IoError", std::strerror(errno)));
    return {};
  };
  base::Status s;
  if (o.tcp_user_timeout_ms) {
    s = opt(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(std::min<std::uint64_t>(*o.tcp_user_timeout_ms, 0x7FFFFFFF)));
  }
  if (s && (o.tcp_keepalive_time_ms || o.tcp_keepalive_probe_interval_secs || o.tcp_keepalive_probe_count)) {
    s = opt(SOL_SOCKET, SO_KEEPALIVE, 1);
    if (s && o.tcp_keepalive_time_ms) s = opt(IPPROTO_TCP, TCP_KEEPIDLE, whole_seconds(*o.tcp_keepalive_time_ms));
    if (s && o.tcp_keepalive_probe_interval_secs) {
      s = opt(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(std::min<std::uint32_t>(*o.tcp_keepalive_probe_interval_secs, 0x7FFFFFFF)));
    }
    if (s && o.tcp_keepalive_probe_count) {
      s = opt(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(std::min<std::uint32_t>(*o.tcp_keepalive_probe_count, 0x7FFFFFFF)));
    }
  }
  return s;
}

// Waits until the socket is ready for what a non-blocking call of the client
// asked for, or for its time-out, and says which of them happened.
int wait_for_client(MYSQL* m, int wanted) {
  constexpr int io = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT;
  short events = 0;
  if ((wanted & MYSQL_WAIT_READ) != 0) events |= POLLIN;
  if ((wanted & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
  if ((wanted & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if ((wanted & MYSQL_WAIT_TIMEOUT) != 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
  }
  pollfd pfd{mysql_get_socket(m), events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
    }
    const int n = poll(&pfd, 1, timeout);
    if (n == 0) return MYSQL_WAIT_TIMEOUT;
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up on the socket (or a failing poll) is the client's
    // to find: it tries what it waited for and reports what it meets.
    if (n < 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return wanted & io;
    int ready = 0;
    if ((pfd.revents & POLLIN) != 0) ready |= MYSQL_WAIT_READ;
    if ((pfd.revents & POLLOUT) != 0) ready |= MYSQL_WAIT_WRITE;
    if ((pfd.revents & POLLPRI) != 0) ready |= MYSQL_WAIT_EXCEPT;
    return ready;
  }
}

// Runs a non-blocking client call to its end: `status` is what its _start
// call returned, `resume` calls its _cont with the events that occurred.
template <class Resume>
void run_to_end(MYSQL* m, int status, Resume resume) {
  while (status != 0) status = resume(wait_for_client(m, status));
}

}  // namespace

base::Status read_mysql(std::string_view connection_text, const std::optional<std::string>& tls_ca, bool tls,
                        std::string_view sql, rows::RowSink& sink) {
  auto parsed = parse_url(connection_text);
  if (!parsed) return base::fail("`dsn`: " + parsed.error());
  const UrlOptions& o = *parsed;

  // The file at tls_ca is read now, but a fault in it is reported only once the
  // server has been reached, as a connection that could not be secured; until
  // then the session trusts nothing at all.
  const bool use_tls = tls || tls_ca.has_value();
  std::optional<std::string> store_fault;
  std::optional<tls::CaDirectory> store;
  std::string ca_path;
  if (use_tls) {
    auto added = added_authorities(tls_ca);
    if (!added) store_fault = added.error();
    auto directory = added ? tls::CaDirectory::create(true, *added) : tls::CaDirectory::create(false, {});
    if (!directory) return base::fail("connecting: " + kind("IoError", directory.error()));
    ca_path = directory->path();
    store = std::move(*directory);
  }

  static const bool library_ready = [] {
    forget_client_environment();
    return mysql_library_init(0, nullptr, nullptr) == 0;
  }();
  if (!library_ready) return base::fail("connecting: " + kind("DriverError", "the client library cannot start"));

  Session session;
  MYSQL* m = session.get();
  if (m == nullptr) return base::fail("connecting: " + kind("DriverError", "out of memory"));
  if (auto s = configure(m, o, use_tls ? ca_path.c_str() : nullptr); !s) return base::fail("connecting: " + s.error());

  if (auto s = sink.idle(); !s) return s;
  // The client reads its arguments while the call goes on, so they outlive it.
  const std::string user = o.user.value_or(std::string());
  const std::string password = o.password.value_or(std::string());
  // Connecting without blocking is what brings a refused connection's own
  // errno into the client's message; the blocking connect reports the
  // EINPROGRESS of its own non-blocking socket instead.
  MYSQL* connected = nullptr;
  const int connecting =
      mysql_real_connect_start(&connected, m, o.host.c_str(), user.c_str(), password.c_str(),
                               o.db_name ? o.db_name->c_str() : nullptr, o.port, o.socket ? o.socket->c_str() : nullptr,
                               CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
  run_to_end(m, connecting, [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
  if (store_fault) {
    if (connected == nullptr && is_transport_error(mysql_errno(m))) return base::fail("connecting: " + client_error(m));
    return base::fail("connecting: " + *store_fault);
  }
  if (connected == nullptr) {
    // A greeting was read (capabilities known) and it offered no TLS.
    unsigned long capabilities = 0;
    if (use_tls && mysql_errno(m) == CR_SSL_CONNECTION_ERROR &&
        mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) == 0 && capabilities != 0 &&
        (capabilities & CLIENT_SSL) == 0) {
      return base::fail("connecting: " +
                        kind("DriverError", "Client requires secure connection but server does not have this capability"));
    }
    return base::fail("connecting: " + client_error(m));
  }
  store.reset();
  if (auto s = tune_socket(m, o); !s) return base::fail("connecting: " + s.error());

  if (auto s = sink.idle(); !s) return s;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return base::fail("the query: " + client_error(m));
  session.set_result(mysql_use_result(m));
  MYSQL_RES* result = session.result();
  if (result == nullptr && mysql_errno(m) != 0) return base::fail("the query: " + client_error(m));

  std::vector<std::string> names;
  if (result != nullptr) {
    const unsigned count = mysql_num_fields(result);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result);
    names.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      std::string name;
      base::append_utf8_lossy(name, std::string_view(fields[i].name, fields[i].name_length));
      names.push_back(std::move(name));
    }
  } else if (mysql_more_results(m)) {
    session.mark_unfinished();
  }
  if (auto s = rows::check_required_columns(names); !s) return s;
  sink.set_columns(names);
  if (result == nullptr) return {};

  RowDecoder decoder(names.size());
  for (;;) {
    // A row at hand comes at once; before waiting on the server for the next
    // one, the host gets every record written so far. When the host is gone,
    // the connection is cut so that the fetch under way ends at once.
    MYSQL_ROW row = nullptr;
    const int status = mysql_fetch_row_start(&row, result);
    if (status != 0) {
      const base::Status flushed = sink.idle();
      if (!flushed) shutdown(mysql_get_socket(m), SHUT_RDWR);
      run_to_end(m, status, [&](int ready) { return mysql_fetch_row_cont(&row, result, ready); });
      if (!flushed) return flushed;
    }
    if (row == nullptr) {
      if (mysql_errno(m) != 0) return base::fail("reading: " + client_error(m));
      break;
    }
    const unsigned long* lengths = mysql_fetch_lengths(result);
    if (auto s = sink.row(decoder.decode(row, lengths)); !s) return s;
  }
  session.mark_finished();
  // Later results of a multi-statement text are not read: closing ends them.
  if (mysql_more_results(m)) session.mark_unfinished();
  return {};
}

}  // namespace mysql
