#include "pg/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <variant>

#include <openssl/crypto.h>

#include "base/fd.hpp"
#include "pg/protocol.hpp"
#include "pg/startup.hpp"

namespace pg {
namespace {

using base::Fd;
using Clock = std::chrono::steady_clock;

// What one read from the socket may take: a batch arrives in a few reads
// rather than dozens.
constexpr std::size_t receive_chunk = 256 * 1024;
using Deadline = std::optional<Clock::time_point>;

base::Error err(std::string_view kind) { return base::Error(kind); }

// Milliseconds left before `deadline`, at least 1; -1 (poll's "no limit")
// when there is no deadline; nullopt when it has passed.
std::optional<int> remaining_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Socket-level timeouts make blocking reads and writes (plain or inside TLS)
// give up at the deadline; zero turns them off again.
bool set_io_timeout(int fd, const Deadline& deadline) {
  timeval tv{};
  if (deadline) {
    const auto left = remaining_ms(deadline);
    if (!left) return false;
    tv.tv_sec = *left / 1000;
    tv.tv_usec = (*left % 1000) * 1000;
  }
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void set_int_option(int fd, int level, int name, int value) {
  // Best effort, as a tuning knob the kernel may not offer.
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

void tune_tcp(int fd, const ConnInfo& info) {
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (info.keepalives) {
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (info.keepalives_idle && *info.keepalives_idle > 0) set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, *info.keepalives_idle);
    if (info.keepalives_interval && *info.keepalives_interval > 0) {
      set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, *info.keepalives_interval);
    }
    if (info.keepalives_count && *info.keepalives_count > 0) set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, *info.keepalives_count);
  }
  if (info.tcp_user_timeout && *info.tcp_user_timeout > 0) {
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, *info.tcp_user_timeout);
  }
}

// Connects a non-blocking socket within the deadline, then makes it
// blocking. Gives 0, or the errno value that says why it failed.
int connect_socket(int fd, const sockaddr* addr, socklen_t len, const Deadline& deadline) {
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    for (;;) {
      const auto left = remaining_ms(deadline);
      if (!left) return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, *left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) return ETIMEDOUT;
      break;
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return errno;
    if (so_error != 0) return so_error;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

std::string socket_path(const HostSpec& host) { return host.host + "/.s.PGSQL." + std::to_string(host.port); }

// Where a connection to `host` goes, as a diagnosis names it.
std::string where(const HostSpec& host) {
  if (host.host.starts_with('/')) return "socket " + socket_path(host);
  std::string out = host.host;
  if (host.hostaddr && *host.hostaddr != host.host) out += " (" + *host.hostaddr + ")";
  return out + " port " + std::to_string(host.port);
}

std::string os_reason(int error) { return std::strerror(error); }

// On failure `cause` says why.
Fd open_unix(const HostSpec& host, const Deadline& deadline, std::string& cause) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path(host);
  if (path.size() >= sizeof addr.sun_path) {
    cause = "the socket's path is too long";
    return Fd();
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    cause = os_reason(errno);
    return Fd();
  }
  if (const int e = connect_socket(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline)) {
    cause = os_reason(e);
    return Fd();
  }
  return fd;
}

// The numeric form of an address, or "" when it has none.
std::string numeric_address(const addrinfo& ai) {
  char text[NI_MAXHOST];
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

// On failure `cause` says why, for the last address tried.
Fd open_tcp(const HostSpec& host, const ConnInfo& info, const Deadline& deadline, std::string& cause) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = host.hostaddr ? AI_NUMERICHOST : 0;
  const std::string& name = host.hostaddr ? *host.hostaddr : host.host;
  const std::string port = std::to_string(host.port);
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &found)) {
    cause = rc == EAI_SYSTEM ? os_reason(errno) : gai_strerror(rc);
    return Fd();
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  cause = "the name has no address to connect to";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    const int e = fd.get() < 0 ? errno : connect_socket(fd.get(), ai->ai_addr, ai->ai_addrlen, deadline);
    if (e == 0) {
      tune_tcp(fd.get(), info);
      return fd;
    }
    // A name may stand for several addresses; say which one this was.
    const std::string address = numeric_address(*ai);
    cause = address.empty() || address == name ? os_reason(e) : "address " + address + ": " + os_reason(e);
    if (passed(deadline)) break;
  }
  return Fd();
}

// Why one host did not give a session, and whether the next may be tried.
struct HostFailure {
  base::Error error;
  bool try_next;
};

}  // namespace

struct Connection::State {
  Fd fd;
  std::optional<tls::Stream> tls;
  std::string in;            // received bytes; unread ones start at in_start
  std::size_t in_start = 0;
  // While a batch is received its messages stay at the front of `in` and
  // end here; what lies between this and in_start is read and dropped.
  std::size_t kept_end = 0;
  std::string out;
  Deadline deadline;         // start-up only
  bool broken = false;       // the session cannot be spoken to any more
  ServerParameters params;   // as the server last reported them
  std::size_t in_flight = 0;  // queries sent whose answers are still to be read
  Diagnostics* diagnostics = nullptr;  // the caller's, told the cause of each failure
  std::string host;          // where the session goes, while it starts

  ~State() {
    if (fd.get() < 0) return;
    if (!broken) {
      std::string bye;
      protocol::terminate(bye);
      (void)write_all(bye);
      if (tls) tls->shutdown();
    }
  }

  base::Error io_error(std::string_view kind) {
    const int saved_errno = errno;
    // During start-up a socket time-out is the connect deadline running out.
    const bool timed_out = deadline && (passed(deadline) || errno == EAGAIN || errno == EWOULDBLOCK);
    broken = true;
    // errno says nothing of a failure inside the TLS session.
    if (timed_out) note_transport("no answer within connect_timeout");
    else if (!tls && saved_errno != 0 && kind != client_error::closed) note_transport(os_reason(saved_errno));
    return err(timed_out ? client_error::connect : kind);
  }

  void clear_cause() {
    if (diagnostics) diagnostics->clear();
  }
  void note(std::string_view cause) {
    if (diagnostics) diagnostics->note(cause);
  }
  // A cause below the protocol names the host while the session starts.
  void note_transport(std::string_view cause) {
    note(host.empty() ? std::string(cause) : host + ": " + std::string(cause));
  }
  void note_server_error(std::string_view body) {
    const auto fields = protocol::error_fields(body);
    note(fields ? server_report(*fields) : std::string(unreadable_report));
  }

  base::Status write_all(std::string_view bytes) {
    if (tls) {
      if (!tls->write(bytes)) return base::fail(io_error(client_error::io));
      return {};
    }
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::fail(io_error(client_error::io));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  base::Status flush() {
    auto s = write_all(out);
    out.clear();
    return s;
  }

  // Drops the bytes already read from `in`, all but the messages a batch
  // keeps at its front. While a batch's messages follow one another nothing
  // lies between them and the unread bytes, so nothing moves.
  void compact() {
    if (in_start == in.size() && kept_end == 0) {
      in.clear();
    } else if (in_start > kept_end) {
      in.erase(kept_end, in_start - kept_end);
    }
    in_start = kept_end;
  }

  // Keeps the message just read after the ones kept before it, sliding it
  // down over the ignored messages in between; gives its body's offset.
  std::size_t keep(const protocol::Frame& f) {
    const std::size_t start = in_start - f.size;
    if (start != kept_end) std::memmove(in.data() + kept_end, in.data() + start, f.size);
    kept_end += f.size;
    return kept_end - f.body.size();
  }

  // Reads at least one more byte onto the end of `in`. The room is one chunk
  // whatever length a header announces, so the buffer grows (geometrically)
  // with the bytes that really came, never to what a server claims.
  base::Status fill() {
    compact();
    if (deadline && !set_io_timeout(fd.get(), deadline)) return base::fail(io_error(client_error::connect));
    const std::size_t old = in.size();
    const std::size_t chunk = receive_chunk;
    // The room is received into directly, without being cleared first.
    bool failed = false;
    in.resize_and_overwrite(old + chunk, [&](char* buffer, std::size_t) {
      for (;;) {
        if (tls) {
          auto n = tls->read({buffer + old, chunk});
          failed = !n;
          return old + (n ? *n : 0);
        }
        const ssize_t n = ::recv(fd.get(), buffer + old, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        failed = n < 0;
        return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
      }
    });
    if (failed) return base::fail(io_error(client_error::io));
    const std::size_t got = in.size() - old;
    if (got == 0) return base::fail(io_error(client_error::closed));
    return {};
  }

  // The next whole message; its body stays valid until the next call. A
  // header whose length cannot be right for its type fails before its body
  // is waited for.
  base::Result<protocol::Frame> next_message(protocol::Phase phase = protocol::Phase::Session) {
    for (;;) {
      const std::string_view pending(in.data() + in_start, in.size() - in_start);
      const auto f = protocol::frame(pending, phase);
      if (f) {
        in_start += f->size;
        return *f;
      }
      if (f.error() == protocol::Fault::Malformed) {
        broken = true;
        return base::fail(err(client_error::parse));
      }
      if (auto s = fill(); !s) return base::fail(s.error());
    }
  }

  base::Status note_parameter(std::string_view body) {
    const auto p = protocol::parameter_status(body);
    if (!p) {
      broken = true;
      return base::fail(err(client_error::parse));
    }
    params.note(p->name, p->value);
    if (!params.text_readable()) {
      // A query may set another client encoding or date style: every later
      // value would be bytes that are not the text the database holds, or
      // every date one the mapping cannot read.
      broken = true;
      return base::fail(err(client_error::unexpected));
    }
    return {};
  }

  // Sends one simple query and reads up to ReadyForQuery; row messages go to
  // `batch` when there is one.
  base::Status run(std::string_view sql, Batch* batch) {
    while (in_flight > 0) {
      if (auto s = receive(nullptr); !s) return s;
    }
    if (auto s = send(sql); !s) return s;
    return receive(batch);
  }

  base::Status send(std::string_view sql) {
    clear_cause();
    if (broken) return base::fail(err(client_error::closed));
    out.clear();
    if (!protocol::query(out, sql)) return base::fail(err(client_error::encode));
    if (auto s = flush(); !s) return s;
    ++in_flight;
    return {};
  }

  // Gives the batch the buffer its messages were received into; whatever
  // came after them (the start of a later answer) stays to be read.
  void hand_over(Batch& batch) {
    batch.bytes_.swap(in);
    in.assign(batch.bytes_, in_start);
    batch.bytes_.resize(kept_end);
    in_start = 0;
    kept_end = 0;
  }

  // The answer to the oldest query sent and not yet received.
  base::Status receive(Batch* batch) {
    clear_cause();
    if (broken) return base::fail(err(client_error::closed));
    if (batch) batch->clear();
    if (in_flight == 0) return base::fail(err(client_error::unexpected));
    --in_flight;
    // A batch's messages are not copied: they stay in the receive buffer,
    // which becomes the batch's once the answer is complete. Everything else
    // is handled as it arrives and dropped from the buffer, so an answer
    // takes no more room than its rows, however much else a server sends.
    if (batch) compact();
    struct KeepWhile {
      std::size_t& kept_end;
      ~KeepWhile() { kept_end = 0; }
    } keep_while{kept_end};
    bool failed = false;
    std::size_t rows = 0, descriptions = 0, completions = 0;
    for (;;) {
      auto m = next_message();
      // After the server reported an error, losing the session (a FATAL
      // error ends it) is that same error.
      if (!m) return base::fail(failed ? err(client_error::db) : m.error());
      switch (m->type) {
        case 'T':
        case 'D':
        case 'C':
          if (batch) {
            // One statement's answer: one description, one completion and
            // no more rows than were asked for.
            std::size_t& seen = m->type == 'D' ? rows : m->type == 'T' ? descriptions : completions;
            if (++seen > (m->type == 'D' ? batch_rows : 1)) {
              broken = true;
              return base::fail(err(client_error::unexpected));
            }
            batch->messages_.push_back({m->type, keep(*m), m->body.size()});
          }
          break;
        case 'E':
          failed = true;
          note_server_error(m->body);
          break;
        case 'S':
          if (auto s = note_parameter(m->body); !s) return s;
          break;
        case 'I':  // empty query
        case 'N':  // notice
        case 'A':  // notification
          break;
        case 'Z':
          if (!protocol::ready_for_query(m->body)) {
            broken = true;
            return base::fail(err(client_error::parse));
          }
          if (batch) {
            hand_over(*batch);
            batch->rows_ = rows;
          }
          if (failed) {
            if (batch) batch->clear();
            return base::fail(err(client_error::db));
          }
          return {};
        default:
          // COPY and the like: a state this client never enters on purpose.
          broken = true;
          return base::fail(err(client_error::unexpected));
      }
    }
  }
};

namespace {

using State = Connection::State;

// Runs the start-up over the transport: every message the server sends goes
// to `startup`, and what it answers is sent, until the session is ready.
std::optional<HostFailure> start_session(State& st, Startup& startup) {
  // Past the connection only a host that does not answer in time, or one
  // that says it cannot take sessions now, makes way for the next one.
  const auto failed = [](base::Error e) {
    const bool timed_out = e == client_error::connect;
    return HostFailure{std::move(e), timed_out};
  };
  Step step = startup.begin();
  for (;;) {
    if (auto* send = std::get_if<Send>(&step)) {
      auto s = st.write_all(send->bytes);
      // It may have carried the password.
      OPENSSL_cleanse(send->bytes.data(), send->bytes.size());
      if (!s) return failed(s.error());
    } else if (auto* ready = std::get_if<Ready>(&step)) {
      st.params = std::move(ready->params);
      return std::nullopt;
    } else if (auto* refused = std::get_if<Refused>(&step)) {
      st.note(refused->detail);
      return HostFailure{err(refused->kind), refused->try_next};
    }
    auto m = st.next_message(protocol::Phase::Startup);
    if (!m) return failed(m.error());
    step = startup.on_message(m->type, m->body);
  }
}

// The first value of the first row of `sql`, for servers that do not report
// the session's standing by ParameterStatus.
base::Result<std::string> single_value(State& st, std::string_view sql) {
  Batch batch;
  if (auto s = st.run(sql, &batch); !s) return base::fail(s.error());
  std::vector<protocol::Field> values;
  for (const auto& m : batch.messages()) {
    if (m.type != 'D') continue;
    if (!protocol::data_row(batch.body(m), values)) return base::fail(err(client_error::parse));
    if (values.empty() || !values[0]) break;
    return std::string(*values[0]);
  }
  return base::fail(err(client_error::unexpected));
}

// Whether the session is what target_session_attrs asks for.
base::Result<bool> session_fits(State& st, TargetSession wanted) {
  if (wanted == TargetSession::Any || wanted == TargetSession::PreferStandby) return true;
  const auto standby = [&]() -> base::Result<bool> {
    if (st.params.in_hot_standby) return *st.params.in_hot_standby;
    auto v = single_value(st, "select pg_catalog.pg_is_in_recovery()");
    if (!v) return base::fail(v.error());
    return *v == "t";
  };
  const auto read_only = [&]() -> base::Result<bool> {
    const auto& p = st.params;
    if (p.in_hot_standby && p.default_transaction_read_only) return *p.in_hot_standby || *p.default_transaction_read_only;
    auto v = single_value(st, "show transaction_read_only");
    if (!v) return base::fail(v.error());
    return *v == "on";
  };
  base::Result<bool> r = true;
  switch (wanted) {
    case TargetSession::ReadWrite:
      r = read_only();
      return r ? base::Result<bool>(!*r) : r;
    case TargetSession::ReadOnly: return read_only();
    case TargetSession::Primary:
      r = standby();
      return r ? base::Result<bool>(!*r) : r;
    case TargetSession::Standby: return standby();
    default: return true;
  }
}

std::variant<std::unique_ptr<State>, HostFailure> attempt(const HostSpec& host, const ConnInfo& info,
                                                          const tls::ClientConfig& tls_config, TargetSession wanted,
                                                          Diagnostics* diagnostics) {
  auto st = std::make_unique<State>();
  st->diagnostics = diagnostics;
  st->host = where(host);
  st->clear_cause();
  if (const auto bound = startup_bound(info)) st->deadline = Clock::now() + *bound;
  const bool unix_socket = host.host.starts_with('/');
  std::string cause;
  st->fd = unix_socket ? open_unix(host, st->deadline, cause) : open_tcp(host, info, st->deadline, cause);
  if (st->fd.get() < 0) {
    st->note_transport(cause);
    return HostFailure{err(client_error::connect), true};
  }
  st->broken = true;  // nothing is said before the session exists
  if (!set_io_timeout(st->fd.get(), st->deadline)) {
    st->note_transport(passed(st->deadline) ? "no answer within connect_timeout" : os_reason(errno));
    return HostFailure{err(client_error::connect), true};
  }

  if (!unix_socket && info.sslmode != SslMode::Disable) {
    protocol::ssl_request(st->out);
    if (auto s = st->flush(); !s) return HostFailure{s.error(), true};
    // Exactly one byte: anything the server sent beyond it must not be taken
    // for part of the encrypted stream's plain-text prelude.
    char answer = 0;
    ssize_t n;
    do {
      n = ::recv(st->fd.get(), &answer, 1, 0);
    } while (n < 0 && errno == EINTR);
    // The socket's time-out may fire a moment before the deadline itself.
    if (n < 0) return HostFailure{st->io_error(client_error::io), true};
    if (n == 0) {
      st->note_transport("the server closed the connection instead of answering the TLS request");
      return HostFailure{err(client_error::closed), true};
    }
    if (answer == 'S') {
      auto stream = tls::Stream::handshake(tls_config, st->fd.get(), host.host, st->deadline);
      if (!stream) {
        st->note_transport(stream.error());
        return HostFailure{err(passed(st->deadline) ? client_error::connect : client_error::tls), true};
      }
      st->tls.emplace(std::move(*stream));
    } else if (answer == 'N') {
      if (info.sslmode == SslMode::Require) {
        st->note_transport("the server does not offer TLS, and sslmode=require asks for it");
        return HostFailure{err(client_error::tls), true};
      }
    } else {
      st->note_transport("the answer to the TLS request is not a PostgreSQL server's");
      return HostFailure{err(client_error::unexpected), true};
    }
  }

  Channel channel;
  if (st->tls) channel = {true, st->tls->server_end_point()};
  Startup startup(info, std::move(channel), st->deadline);
  if (auto failure = start_session(*st, startup)) return std::move(*failure);
  st->broken = false;

  auto fits = session_fits(*st, wanted);
  if (!fits) return HostFailure{fits.error(), false};
  if (!*fits) {
    st->note_transport("the session is not what target_session_attrs asks for");
    return HostFailure{err(client_error::connect), true};
  }

  st->host.clear();
  st->deadline.reset();
  if (st->tls) st->tls->set_deadline(std::nullopt);
  if (!set_io_timeout(st->fd.get(), std::nullopt)) return HostFailure{err(client_error::io), false};
  return st;
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

base::Result<Connection> Connection::connect(const ConnInfo& info, const tls::ClientConfig& tls_config,
                                             Diagnostics* diagnostics) {
  if (info.hosts.empty()) return base::fail(err(client_error::configuration));
  // prefer-standby: a standby if any host is one, else whichever answers.
  std::vector<TargetSession> rounds = {info.target_session_attrs};
  if (info.target_session_attrs == TargetSession::PreferStandby) rounds = {TargetSession::Standby, TargetSession::Any};
  base::Error last = err(client_error::connect);
  for (const TargetSession wanted : rounds) {
    for (const HostSpec& host : info.hosts) {
      auto outcome = attempt(host, info, tls_config, wanted, diagnostics);
      if (auto* st = std::get_if<std::unique_ptr<State>>(&outcome)) return Connection(std::move(*st));
      auto& failure = std::get<HostFailure>(outcome);
      if (!failure.try_next) return base::fail(std::move(failure.error));
      last = std::move(failure.error);
    }
  }
  return base::fail(std::move(last));
}

base::Status Connection::execute(std::string_view sql) { return state_->run(sql, nullptr); }

base::Status Connection::send_query(std::string_view sql) { return state_->send(sql); }

base::Status Connection::receive(Batch& batch) { return state_->receive(&batch); }

std::size_t Connection::in_flight() const { return state_->in_flight; }

bool Connection::answer_arrived() const {
  const State& st = *state_;
  if (st.in_start < st.in.size()) return true;
  pollfd p{st.fd.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace pg
