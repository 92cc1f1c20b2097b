#include "pg/connection.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>
#include <variant>

#include "base/deadline.hpp"
#include "net/driver.hpp"
#include "pg/receiver.hpp"
#include "pg/protocol.hpp"
#include "pg/startup.hpp"
#include "pg/tcp_options.hpp"

namespace pg {

using base::ShownText;

namespace {

using base::Deadline;

// Where a connection to `host` goes, as a diagnosis names it: the host,
// its address and port are the connection text's own.
ShownText where(const HostSpec& host) {
  const std::string port = std::to_string(host.port);
  if (host.host.starts_with('/')) {
    return ShownText::fixed("socket ") + host.host + ShownText::fixed("/.s.PGSQL.") + port;
  }
  ShownText out = host.host;
  if (host.hostaddr && *host.hostaddr != host.host) out += ShownText::fixed(" (") + *host.hostaddr + ShownText::fixed(")");
  return out + ShownText::fixed(" port ") + port;
}

// A transport failure as a diagnosis tells it; during start-up, running out
// of time is the connect deadline. The system's words are fixed; the TLS
// library's may name the host, and an address is the network's.
ShownText cause_of(const net::Failure& f) {
  if (f.kind == net::Failure::Kind::TimedOut) return ShownText::fixed("no answer within connect_timeout");
  const ShownText reason = f.kind == net::Failure::Kind::Tls ? ShownText(f.reason) : ShownText::fixed(f.reason);
  if (f.address.empty()) return reason;
  return ShownText::fixed("address ") + f.address + ShownText::fixed(": ") + reason;
}

net::IoResult<net::Driver> open(const HostSpec& host, const ConnInfo& info, const Deadline& deadline) {
  const net::Endpoint to = endpoint(host);
  if (to.unix_socket) return net::Driver::connect_unix(*to.unix_socket, deadline);
  return net::Driver::connect_tcp(to.name, to.numeric, to.port, deadline, tcp_options(info));
}

// Why one host did not give a session, and whether the next may be tried.
struct HostFailure {
  Failure error;
  bool try_next;
};

}  // namespace

struct Connection::State {
  std::optional<net::Driver> driver;
  Receiver receiver;
  std::string out;
  ServerParameters params;   // as the server last reported them
  std::size_t in_flight = 0;  // queries sent whose answers are still to be read
  ShownText host;            // where the session goes, while it starts

  // A failure of the driver as one of the client's kinds: during start-up,
  // running out of time is the connect deadline.
  Failure transport_error(const net::Failure& f, ClientError kind) const {
    if (f.kind == net::Failure::Kind::TimedOut) return {ClientError::Connect, at_host(cause_of(f))};
    if (f.kind == net::Failure::Kind::Closed) return {ClientError::Closed};
    // The TLS session's words say nothing more than its kind.
    if (f.kind == net::Failure::Kind::Tls) return {kind};
    return {kind, at_host(cause_of(f))};
  }

  // A cause below the protocol names the host while the session starts.
  ShownText at_host(const ShownText& cause) const { return host.empty() ? cause : host + ShownText::fixed(": ") + cause; }

  ClientStatus send_bytes(std::string_view bytes) {
    if (auto s = driver->send(bytes); !s) return fail(transport_error(s.error(), ClientError::Io));
    return {};
  }

  ClientStatus send_out() {
    auto s = send_bytes(out);
    out.clear();
    return s;
  }

  // The next whole message of the start-up, bounded as a start-up's
  // messages are; its body stays valid until the next call.
  ClientResult<protocol::Frame> next_message() {
    auto m = driver->next(receiver, [this]() -> std::optional<protocol::Decoded<protocol::Frame>> {
      auto f = receiver.next_message(protocol::Phase::Startup);
      if (!f && f.error() == protocol::Fault::Incomplete) return std::nullopt;
      return f;
    });
    if (!m) return fail(transport_error(m.error(), ClientError::Io));
    if (!*m) {
      driver->break_off();
      return fail(ClientError::Parse);
    }
    return **m;
  }

  // Sends one simple query and reads up to ReadyForQuery; row messages go to
  // `batch` when there is one.
  ClientStatus run(std::string_view sql, Batch* batch) {
    while (in_flight > 0) {
      if (auto s = receive(nullptr); !s) return s;
    }
    if (auto s = send(sql); !s) return s;
    return receive(batch);
  }

  ClientStatus send(std::string_view sql) {
    if (!driver->sound()) return fail(ClientError::Closed);
    out.clear();
    if (!protocol::query(out, sql)) return fail(ClientError::Encode);
    if (auto s = send_out(); !s) return s;
    ++in_flight;
    return {};
  }

  // The answer to the oldest query sent and not yet received.
  ClientStatus receive(Batch* batch) {
    if (!driver->sound()) return fail(ClientError::Closed);
    if (batch) batch->clear();
    if (in_flight == 0) return fail(ClientError::Unexpected);
    --in_flight;
    receiver.begin_answer(batch, params);
    auto p = driver->next(receiver, [this]() -> std::optional<Progress> {
      Progress progress = receiver.advance();
      if (std::holds_alternative<NeedMore>(progress)) return std::nullopt;
      return progress;
    });
    if (!p) {
      Failure lost = transport_error(p.error(), ClientError::Io);
      // After the server reported an error, losing the session (a FATAL
      // error ends it) is that same error, for the same cause.
      if (!receiver.error_reported()) return fail(std::move(lost));
      return fail(ClientError::Db, receiver.report().empty() ? std::move(lost.cause) : receiver.report());
    }
    if (auto* failed = std::get_if<Failed>(&*p)) {
      if (!failed->usable) driver->break_off();
      return fail(std::move(failed->failure));
    }
    return {};
  }
};

namespace {

using State = Connection::State;

// Runs the start-up over the transport: every message the server sends goes
// to `startup`, and what it answers is sent, until the session is ready.
std::optional<HostFailure> start_session(State& st, Startup& startup) {
  // Past the connection only a host that does not answer in time, or one
  // that says it cannot take sessions now, makes way for the next one.
  const auto failed = [](Failure e) {
    const bool try_next = e.kind == ClientError::Connect;
    return HostFailure{std::move(e), try_next};
  };
  Step step = startup.begin();
  for (;;) {
    if (auto* send = std::get_if<Send>(&step)) {
      auto s = st.send_bytes(send->bytes);
      // It may have carried the password.
      OPENSSL_cleanse(send->bytes.data(), send->bytes.size());
      if (!s) return failed(s.error());
    } else if (auto* ready = std::get_if<Ready>(&step)) {
      st.params = std::move(ready->params);
      return std::nullopt;
    } else if (auto* refused = std::get_if<Refused>(&step)) {
      return HostFailure{std::move(refused->failure), refused->try_next};
    }
    auto m = st.next_message();
    if (!m) return failed(m.error());
    step = startup.on_message(m->type, m->body);
  }
}

// The first value of the first row of `sql`, for servers that do not report
// the session's standing by ParameterStatus.
ClientResult<std::string> single_value(State& st, std::string_view sql) {
  Batch batch;
  if (auto s = st.run(sql, &batch); !s) return fail(s.error());
  std::vector<protocol::Field> values;
  for (const auto& m : batch.messages()) {
    if (m.type != 'D') continue;
    if (!protocol::data_row(batch.body(m), values)) return fail(ClientError::Parse);
    if (values.empty() || !values[0]) break;
    return std::string(*values[0]);
  }
  return fail(ClientError::Unexpected);
}

// Whether the session is what target_session_attrs asks for.
ClientResult<bool> session_fits(State& st, TargetSession wanted) {
  if (wanted == TargetSession::Any || wanted == TargetSession::PreferStandby) return true;
  const auto standby = [&]() -> ClientResult<bool> {
    if (st.params.in_hot_standby) return *st.params.in_hot_standby;
    auto v = single_value(st, "select pg_catalog.pg_is_in_recovery()");
    if (!v) return fail(v.error());
    return *v == "t";
  };
  const auto read_only = [&]() -> ClientResult<bool> {
    const auto& p = st.params;
    if (p.in_hot_standby && p.default_transaction_read_only) return *p.in_hot_standby || *p.default_transaction_read_only;
    auto v = single_value(st, "show transaction_read_only");
    if (!v) return fail(v.error());
    return *v == "on";
  };
  ClientResult<bool> r = true;
  switch (wanted) {
    case TargetSession::ReadWrite:
      r = read_only();
      return r ? ClientResult<bool>(!*r) : r;
    case TargetSession::ReadOnly: return read_only();
    case TargetSession::Primary:
      r = standby();
      return r ? ClientResult<bool>(!*r) : r;
    case TargetSession::Standby: return standby();
    default: return true;
  }
}

// Asks the server for TLS as sslmode says; nothing when the session may go
// on, with TLS or without.
std::optional<HostFailure> negotiate_tls(State& st, const HostSpec& host, const ConnInfo& info,
                                         const tls::ClientConfig& tls_config) {
  protocol::ssl_request(st.out);
  if (auto s = st.send_out(); !s) return HostFailure{s.error(), true};
  // Exactly one byte: anything the server sent beyond it must not be taken
  // for part of the encrypted stream's plain-text prelude.
  auto n = st.driver->read_byte();
  if (!n) {
    if (n.error().kind == net::Failure::Kind::Closed) {
      const ShownText cause = ShownText::fixed("the server closed the connection instead of answering the TLS request");
      return HostFailure{{ClientError::Closed, st.at_host(cause)}, true};
    }
    return HostFailure{st.transport_error(n.error(), ClientError::Io), true};
  }
  const char answer = *n;
  if (answer == 'S') {
    if (auto s = st.driver->start_tls(st.receiver, {}, tls_config, host.host); !s) {
      const bool late = s.error().kind == net::Failure::Kind::TimedOut;
      return HostFailure{{late ? ClientError::Connect : ClientError::Tls, st.at_host(cause_of(s.error()))}, true};
    }
    return std::nullopt;
  }
  if (answer == 'N') {
    if (info.sslmode != SslMode::Require) return std::nullopt;
    const ShownText cause = ShownText::fixed("the server does not offer TLS, and sslmode=require asks for it");
    return HostFailure{{ClientError::Tls, st.at_host(cause)}, true};
  }
  const ShownText cause = ShownText::fixed("the answer to the TLS request is not a PostgreSQL server's");
  return HostFailure{{ClientError::Unexpected, st.at_host(cause)}, true};
}

std::variant<std::unique_ptr<State>, HostFailure> attempt(const HostSpec& host, const ConnInfo& info,
                                                          const tls::ClientConfig& tls_config, TargetSession wanted) {
  auto st = std::make_unique<State>();
  st->host = where(host);
  Deadline deadline;
  if (const auto bound = startup_bound(info)) deadline = base::deadline_after(*bound);
  auto driver = open(host, info, deadline);
  if (!driver) return HostFailure{{ClientError::Connect, st->at_host(cause_of(driver.error()))}, true};
  st->driver.emplace(std::move(*driver));

  const bool unix_socket = host.host.starts_with('/');
  if (!unix_socket && info.sslmode != SslMode::Disable) {
    if (auto failure = negotiate_tls(*st, host, info, tls_config)) return std::move(*failure);
  }

  TlsFacts tls;
  if (st->driver->secured()) tls = {true, st->driver->server_end_point()};
  Startup startup(info, std::move(tls), deadline);
  if (auto failure = start_session(*st, startup)) return std::move(*failure);
  // Nothing is said before the session exists; from now on it ends with Terminate.
  std::string terminate;
  protocol::terminate(terminate);
  st->driver->set_goodbye(std::move(terminate));

  auto fits = session_fits(*st, wanted);
  if (!fits) return HostFailure{fits.error(), false};
  if (!*fits) {
    const ShownText cause = ShownText::fixed("the session is not what target_session_attrs asks for");
    return HostFailure{{ClientError::Connect, st->at_host(cause)}, true};
  }

  st->host = {};
  st->driver->set_deadline(std::nullopt);
  return st;
}

}  // namespace

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

ClientResult<Connection> Connection::connect(const ConnInfo& info, const tls::ClientConfig& tls_config) {
  if (info.hosts.empty()) return fail(ClientError::Configuration);
  // prefer-standby: a standby if any host is one, else whichever answers.
  std::vector<TargetSession> rounds = {info.target_session_attrs};
  if (info.target_session_attrs == TargetSession::PreferStandby) rounds = {TargetSession::Standby, TargetSession::Any};
  // The last host's failure, with its cause, is the connection's.
  Failure last{ClientError::Connect};
  for (const TargetSession wanted : rounds) {
    for (const HostSpec& host : info.hosts) {
      auto outcome = attempt(host, info, tls_config, wanted);
      if (auto* st = std::get_if<std::unique_ptr<State>>(&outcome)) return Connection(std::move(*st));
      auto& failure = std::get<HostFailure>(outcome);
      if (!failure.try_next) return fail(std::move(failure.error));
      last = std::move(failure.error);
    }
  }
  return fail(last);
}

ClientStatus Connection::execute(std::string_view sql) { return state_->run(sql, nullptr); }

ClientStatus Connection::send_query(std::string_view sql) { return state_->send(sql); }

ClientStatus Connection::receive(Batch& batch) { return state_->receive(&batch); }

std::size_t Connection::in_flight() const { return state_->in_flight; }

bool Connection::answer_arrived() const { return state_->driver->arrived(state_->receiver); }

void Connection::set_before_wait(std::function<base::Status()> before_wait) {
  state_->driver->set_before_wait(std::move(before_wait));
}

}  // namespace pg
