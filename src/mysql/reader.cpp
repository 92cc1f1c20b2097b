#include "mysql/reader.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <ma_pvio.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/unicode.hpp"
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

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct AddrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Why a TCP connection to the server cannot be opened, in the operating
// system's words. The client reports a refused connection with the errno of
// its non-blocking connect (EINPROGRESS), so the reason is asked for again
// with one plain connect that sends nothing.
std::optional<std::string> tcp_connect_reason(const UrlOptions& o) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found) != 0) return std::nullopt;
  const std::unique_ptr<addrinfo, AddrinfoFree> list(found);
  int reason = 0;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const Fd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd < 0) continue;
    const timeval limit{10, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(s.fd, a->ai_addr, a->ai_addrlen) == 0) return std::nullopt;
    reason = errno;
  }
  if (reason == 0) return std::nullopt;
  return std::string(std::strerror(reason));
}

// A connection failure; a refused or unreachable server named by its real cause.
std::string connect_error(MYSQL* m, const UrlOptions& o) {
  const unsigned number = mysql_errno(m);
  std::string in_progress = "(";
  in_progress += std::to_string(EINPROGRESS);
  in_progress += ')';
  if (!o.socket && (number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR) &&
      std::string_view(mysql_error(m)).ends_with(in_progress)) {
    if (auto reason = tcp_connect_reason(o)) return kind("IoError", *reason);
  }
  return client_error(m);
}

// Variables the client would otherwise consult: a plugin list and directory
// (code it would load), a password and default ports and sockets. Everything
// this program connects with comes from its configuration.
void forget_client_environment() {
  for (const char* name : {"LIBMYSQL_PLUGINS", "MARIADB_PLUGIN_DIR", "MYSQL_PWD", "MYSQL_TCP_PORT",
                           "MYSQL_UNIX_PORT", "MARIADB_UNIX_PORT", "MYSQL_HOME", "MARIADB_HOME"}) {
    unsetenv(name);
  }
}


struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Appends the PEM form of one DER certificate; false when it is not one.
bool append_pem(std::string& out, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return false;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  out.append(data, static_cast<std::size_t>(n));
  return true;
}

// The trust store: the built-in roots and, in addition, the certificates of
// the file at `tls_ca`. The error is a client error text.
base::Result<std::string> trust_store(const std::optional<std::string>& tls_ca) {
  std::string pem(tls::builtin_roots_pem());
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  if (!tls_ca) return pem;

  auto read = base::read_file(*tls_ca);
  if (!read) return base::fail(kind("IoError", read.error()));
  const std::string contents = std::move(*read);
  if (contents.empty()) return pem;

  auto certificates = tls::pem_certificates(contents);
  if (!certificates) return base::fail(kind("TlsError", *tls_ca + ": " + certificates.error()));
  if (certificates->empty()) certificates->push_back(contents);
  for (const std::string& der : *certificates) {
    if (!append_pem(pem, der)) return base::fail(kind("TlsError", *tls_ca + ": not a valid certificate"));
  }
  return pem;
}

// The trust store as a file the client can open by name, and nobody else can
// see: an anonymous memory file, named by its descriptor.
base::Result<Fd> memory_file(std::string_view contents) {
  Fd file(memfd_create("trust-store", MFD_CLOEXEC));
  if (file.fd < 0) return base::fail(kind("IoError", std::strerror(errno)));
  while (!contents.empty()) {
    const ssize_t n = write(file.fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(kind("IoError", std::strerror(errno)));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return file;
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

base::Status configure(MYSQL* m, const UrlOptions& o, const char* ca_path) {
  bool ok = mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0 &&
            mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'") == 0 &&
            set(m, MYSQL_OPT_PROTOCOL, static_cast<unsigned>(o.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP)) &&
            // A server must not be able to ask for this machine's files.
            set(m, MYSQL_OPT_LOCAL_INFILE, 0u) &&
            mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, allowed_auth(o).c_str()) == 0 &&
            set(m, MYSQL_SECURE_AUTH, static_cast<my_bool>(o.secure_auth)) &&
            set(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, static_cast<my_bool>(o.enable_cleartext_plugin));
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
         mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca_path) == 0;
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

// True when the next packet can be had without waiting on the server: it is
// whole in the client's read-ahead cache, or bytes wait on the socket. Bytes
// that TLS decrypted and holds back go unseen; that costs one early idle(),
// never a wait with output held back.
bool next_packet_at_hand(MYSQL* m) {
  const NET& net = m->net;
  const MARIADB_PVIO* pvio = net.pvio;
  if (pvio == nullptr) return false;
  if (net.compress && net.remain_in_buf > 0) return true;
  if (pvio->cache != nullptr && pvio->cache_pos != nullptr) {
    const std::size_t held = static_cast<std::size_t>(pvio->cache + pvio->cache_size - pvio->cache_pos);
    if (held > 0 && pvio->cache_pos >= pvio->cache && held <= pvio->cache_size) {
      if (net.compress) return true;
      if (held >= 4) {
        const unsigned char* p = pvio->cache_pos;
        const std::size_t length = p[0] | (std::size_t{p[1]} << 8) | (std::size_t{p[2]} << 16);
        if (held >= 4 + length) return true;
      }
    }
  }
  pollfd pfd{mysql_get_socket(m), POLLIN, 0};
  return poll(&pfd, 1, 0) > 0;
}

// One row's values: valid UTF-8 as views of the client's buffers, the rest
// decoded into one buffer kept from row to row.
class RowDecoder {
 public:
  explicit RowDecoder(std::size_t columns) : values_(columns), repaired_(columns) {}

  std::span<const rows::Value> decode(MYSQL_ROW row, const unsigned long* lengths) {
    buffer_.clear();
    bool any_repaired = false;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      repaired_[i] = {0, 0};
      if (row[i] == nullptr) {
        values_[i] = std::nullopt;
        continue;
      }
      const std::string_view bytes(row[i], lengths[i]);
      if (base::is_valid_utf8(bytes)) {
        values_[i] = bytes;
      } else {
        // Views into the buffer are taken once it has stopped growing.
        const std::size_t start = buffer_.size();
        base::append_utf8_lossy(buffer_, bytes);
        repaired_[i] = {start, buffer_.size() - start + 1};
        any_repaired = true;
      }
    }
    if (any_repaired) {
      for (std::size_t i = 0; i < values_.size(); ++i) {
        if (repaired_[i].second != 0) {
          values_[i] = std::string_view(buffer_).substr(repaired_[i].first, repaired_[i].second - 1);
        }
      }
    }
    return values_;
  }

 private:
  std::vector<rows::Value> values_;
  std::vector<std::pair<std::size_t, std::size_t>> repaired_;  // start, length + 1 (0: not repaired)
  std::string buffer_;
};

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
  Fd store;
  std::string ca_path;
  if (use_tls) {
    auto pem = trust_store(tls_ca);
    if (!pem) {
      store_fault = pem.error();
      pem = std::string();
    }
    auto file = memory_file(*pem);
    if (!file) return base::fail("connecting: " + file.error());
    store = std::move(*file);
    ca_path = "/proc/self/fd/" + std::to_string(store.fd);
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
  const std::string empty;
  const bool connected =
      mysql_real_connect(m, o.host.c_str(), o.user.value_or(empty).c_str(), o.password.value_or(empty).c_str(),
                         o.db_name ? o.db_name->c_str() : nullptr, o.port, o.socket ? o.socket->c_str() : nullptr,
                         CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS) != nullptr;
  if (store_fault) {
    if (!connected && is_transport_error(mysql_errno(m))) return base::fail("connecting: " + connect_error(m, o));
    return base::fail("connecting: " + *store_fault);
  }
  if (!connected) {
    // A greeting was read (capabilities known) and it offered no TLS.
    if (use_tls && mysql_errno(m) == CR_SSL_CONNECTION_ERROR && m->server_capabilities != 0 &&
        (m->server_capabilities & CLIENT_SSL) == 0) {
      return base::fail("connecting: " +
                        kind("DriverError", "Client requires secure connection but server does not have this capability"));
    }
    return base::fail("connecting: " + connect_error(m, o));
  }
  store = Fd();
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
    if (!next_packet_at_hand(m)) {
      if (auto s = sink.idle(); !s) return s;
    }
    MYSQL_ROW row = mysql_fetch_row(result);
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
