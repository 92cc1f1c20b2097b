#include "mysql/session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <variant>

#include "mysql/answer.hpp"
#include "mysql/channel.hpp"
#include "mysql/handshake.hpp"
#include "mysql/tcp_options.hpp"
#include "net/driver.hpp"

namespace mysql {
namespace {

// A failure in the client's own words.
std::unexpected<ClientError> failure(ErrorKind kind, std::string_view words) {
  return std::unexpected(ClientError{kind, base::ShownText::fixed(words)});
}

// The one statement that sets a session up: the program writes every
// timestamp as UTC, whatever zone the server runs in. The character set
// (utf8mb4) is asked for in the handshake itself.
constexpr std::string_view session_setup = "SET time_zone = '+00:00'";

constexpr std::uint8_t com_query = 0x03;
constexpr std::uint8_t com_quit = 0x01;

base::Deadline startup_deadline(const UrlOptions& url) {
  const std::uint64_t ms = url.tcp_connect_timeout_ms.value_or(default_connect_timeout_ms);
  // A configured timeout of 0 means no deadline at all, not one that has already passed.
  if (ms == 0) return std::nullopt;
  // The cap of 2^40 ms, about 35 years, keeps a huge setting from overflowing the time arithmetic.
  return base::deadline_after(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1ull << 40)));
}

std::size_t max_packet(const UrlOptions& url) {
  // The handshake announces this limit in a 32-bit field, so it is capped here; start() can then
  // narrow it without losing bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(url.max_allowed_packet.value_or(default_max_packet), 0xFFFFFFFF));
}

}  // namespace

struct Session::State {
  std::optional<net::Driver> driver;
  Channel channel;
  std::optional<Answer> answer;
  std::vector<std::string> columns;
  std::uint32_t capabilities = 0;
  std::string goodbye;  // COM_QUIT, framed as the session's packets are
  // What the connection's end means in an error: during start-up, during a query.
  std::string_view lost = "Lost connection to server during handshake";

  explicit State(std::size_t max_packet) : channel(max_packet) {}

  // A failure of the driver as the client's error. The system's words are
  // fixed; the TLS library's may name the host.
  ClientError transport_error(const net::Failure& f) const {
    using base::ShownText;
    switch (f.kind) {
      case net::Failure::Kind::Closed:
        return {ErrorKind::Transport, ShownText::fixed(lost)};
      case net::Failure::Kind::System:
        // A server that goes away with bytes unread resets the connection:
        // the same loss as one that closes it.
        if (f.error == ECONNRESET || f.error == EPIPE) return {ErrorKind::Transport, ShownText::fixed(lost)};
        return {ErrorKind::Transport, ShownText::fixed(f.reason)};
      case net::Failure::Kind::Tls:
        return {ErrorKind::Tls, ShownText(f.reason)};
      case net::Failure::Kind::Unprotected:
        // Whatever came before the handshake was not protected by it: a
        // server that sent more than its greeting is not believed.
        return codec_error("the server sent more than its greeting before TLS");
      default:
        return {ErrorKind::Transport, ShownText::fixed(f.reason)};
    }
  }

  // The session, once started, says goodbye when it ends between answers.
  void answer_taken() {
    if (answer->finished()) driver->set_goodbye(goodbye);
  }

  // The end of an answer in failure: a server's error leaves the session
  // usable, a packet that breaks the protocol does not.
  std::unexpected<ClientError> answer_failed(Failed& f) {
    if (f.error.kind != ErrorKind::Server) driver->break_off();
    answer_taken();
    return std::unexpected(std::move(f.error));
  }

  // Frames and sends one packet; the framed bytes are wiped afterwards (a
  // handshake response may carry the password's proof or the password).
  ClientResult<void> send_packet(std::string_view payload) {
    std::string out;
    channel.write_packet(out, payload);
    auto s = driver->send(out);
    OPENSSL_cleanse(out.data(), out.size());
    if (!s) return std::unexpected(transport_error(s.error()));
    return {};
  }

  // The next whole packet from the server; its view is valid until the next call.
  ClientResult<std::string_view> next_packet() {
    auto packet = driver->next(channel, [this]() -> std::optional<Channel::Packet> {
      Channel::Packet p = channel.next_packet();
      if (std::holds_alternative<std::monostate>(p)) return std::nullopt;
      return p;
    });
    if (!packet) return std::unexpected(transport_error(packet.error()));
    if (auto* e = std::get_if<ClientError>(&*packet)) {
      driver->break_off();
      return std::unexpected(std::move(*e));
    }
    return std::get<std::string_view>(*packet);
  }

  ClientResult<void> start(const UrlOptions& url, const TlsSettings& tls, bool several_statements) {
    HandshakeSettings settings;
    settings.user = url.user.value_or(std::string());
    settings.password = url.password.value_or(std::string());
    settings.database = url.db_name;
    settings.tls = tls.config.has_value() || tls.fault.has_value();
    settings.compress = url.compress;
    settings.allow_cleartext = url.enable_cleartext_plugin;
    settings.multi_statements = several_statements;
    settings.max_packet = static_cast<std::uint32_t>(max_packet(url));
    Handshake handshake(std::move(settings));

    bool greeted = false;
    std::optional<Step> step;
    for (;;) {
      if (!step) {
        auto packet = next_packet();
        if (!packet) return std::unexpected(packet.error());
        // A fault in the tls_ca file counts once the server has been reached.
        if (!greeted && tls.fault) {
          driver->break_off();
          return std::unexpected(*tls.fault);
        }
        greeted = true;
        step = handshake.on_packet(*packet);
      }
      if (auto* send = std::get_if<Send>(&*step)) {
        auto s = send_packet(send->payload);
        OPENSSL_cleanse(send->payload.data(), send->payload.size());
        if (!s) return s;
        step.reset();
      } else if (auto* upgrade = std::get_if<StartTls>(&*step)) {
        std::string request;
        channel.write_packet(request, upgrade->payload);
        if (auto s = driver->start_tls(channel, request, *tls.config, url.host); !s) {
          return std::unexpected(transport_error(s.error()));
        }
        step = handshake.on_tls_ready();
      } else if (std::holds_alternative<NeedMore>(*step)) {
        step.reset();
      } else if (auto* ready = std::get_if<Ready>(&*step)) {
        capabilities = ready->capabilities;
        if (ready->compressed) channel.start_compression();
        const char quit = static_cast<char>(com_quit);
        channel.reset_sequence();
        channel.write_packet(goodbye, std::string_view(&quit, 1));
        driver->set_goodbye(goodbye);
        return {};
      } else {
        driver->break_off();
        return std::unexpected(std::move(std::get<Refused>(*step).error));
      }
    }
  }

  ClientResult<void> send_query(std::string_view sql) {
    if (!driver->sound()) return failure(ErrorKind::Rule, "the session cannot be used any more");
    channel.reset_sequence();
    std::string payload;
    payload.reserve(sql.size() + 1);
    payload.push_back(static_cast<char>(com_query));
    payload.append(sql);
    answer.emplace(capabilities);
    columns.clear();
    lost = "Lost connection to server during query";
    // Until the answer has been read, the session cannot take a goodbye.
    driver->set_goodbye({});
    return send_packet(payload);
  }

  // Reads the answer up to its column definitions, or to its end when it has none.
  ClientResult<void> read_columns() {
    for (;;) {
      auto packet = next_packet();
      if (!packet) return std::unexpected(packet.error());
      Event event = answer->on_packet(*packet);
      if (auto* c = std::get_if<Columns>(&event)) {
        columns = std::move(c->names);
        answer_taken();
        return {};
      }
      if (auto* f = std::get_if<Failed>(&event)) return answer_failed(*f);
      if (std::holds_alternative<End>(event) || std::holds_alternative<Row>(event)) {
        driver->break_off();
        return failure(ErrorKind::Protocol, "a row before the result's columns");
      }
    }
  }

  // Reads the rest of the answer (later results) and drops it.
  ClientResult<void> drain() {
    while (!answer->finished()) {
      auto packet = next_packet();
      if (!packet) return std::unexpected(packet.error());
      Event event = answer->on_packet(*packet);
      if (auto* f = std::get_if<Failed>(&event)) return answer_failed(*f);
    }
    answer_taken();
    return {};
  }
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

ClientResult<Session> Session::connect(const UrlOptions& url, const TlsSettings& tls, bool several_statements,
                                       base::ShownText& where) {
  const base::Deadline deadline = startup_deadline(url);
  auto st = std::make_unique<State>(max_packet(url));
  const net::Endpoint to = endpoint(url);
  auto driver = to.unix_socket ? net::Driver::connect_unix(*to.unix_socket, deadline)
                               : net::Driver::connect_tcp(to.name, to.numeric, to.port, deadline, tcp_options(url));
  // The socket's path, the host and the port are the URL's own.
  where = url.socket ? base::ShownText::fixed("socket ") + *url.socket
                     : url.host + base::ShownText::fixed(" port ") + std::to_string(url.port);
  if (!driver) return std::unexpected(st->transport_error(driver.error()));
  st->driver.emplace(std::move(*driver));
  if (auto s = st->start(url, tls, several_statements); !s) return std::unexpected(s.error());

  if (auto s = st->send_query(session_setup); !s) return std::unexpected(s.error());
  if (auto s = st->read_columns(); !s) return std::unexpected(s.error());
  if (auto s = st->drain(); !s) return std::unexpected(s.error());
  st->driver->set_deadline(std::nullopt);
  return Session(std::move(st));
}

ClientResult<void> Session::query(std::string_view sql) {
  if (auto s = state_->send_query(sql); !s) return s;
  return state_->read_columns();
}

const std::vector<std::string>& Session::columns() const { return state_->columns; }

// Gives a row, nullopt at the end, or the error. Use the values before the next call, because
// packet views last only until another packet is read.
ClientResult<std::optional<std::span<const rows::Value>>> Session::next_row() {
  State& st = *state_;
  for (;;) {
    if (st.answer->finished()) return std::nullopt;
    auto packet = st.next_packet();
    if (!packet) return std::unexpected(packet.error());
    Event event = st.answer->on_packet(*packet);
    if (auto* row = std::get_if<Row>(&event)) return row->values;
    if (std::holds_alternative<End>(event)) {
      // Only the first result's rows are handed out. Later ones are drained before the end is
      // reported, so a failing later statement turns the end into an error.
      if (auto s = st.drain(); !s) return std::unexpected(s.error());
      return std::nullopt;
    }
    if (auto* f = std::get_if<Failed>(&event)) return st.answer_failed(*f);
  }
}

void Session::set_before_wait(std::function<base::Status()> before_wait) {
  state_->driver->set_before_wait(std::move(before_wait));
}

void Session::cut() { state_->driver->cut(); }

}  // namespace mysql
