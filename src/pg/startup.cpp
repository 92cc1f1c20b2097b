#include "pg/startup.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "pg/client_error.hpp"
#include "pg/diagnostics.hpp"
#include "pg/protocol.hpp"

namespace pg {
namespace {

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// "the database system is not accepting connections" (starting up, shutting
// down, in recovery without hot standby): this host, not the login, is the
// problem.
constexpr std::string_view cannot_connect_now = "57P03";

}  // namespace

void ServerParameters::note(std::string_view name, std::string_view value) {
  const auto on = [](std::string_view v) { return v == "on"; };
  if (name == "server_encoding") server_encoding.assign(value);
  else if (name == "client_encoding") client_encoding.assign(value);
  else if (name == "DateStyle") date_style.assign(value);
  else if (name == "in_hot_standby") in_hot_standby = on(value);
  else if (name == "default_transaction_read_only") default_transaction_read_only = on(value);
}

bool ServerParameters::text_readable() const {
  const bool encoding = client_encoding.empty() || client_encoding == "UTF8" ||
                        (client_encoding == "SQL_ASCII" && server_encoding == "SQL_ASCII");
  const bool dates = date_style.empty() || date_style.starts_with("ISO");
  return encoding && dates;
}

Startup::Startup(const ConnInfo& info, TlsFacts tls, Deadline deadline, std::string nonce)
    : user_(info.user),
      database_(info.dbname),
      options_(info.options),
      application_name_(info.application_name),
      password_(info.password),
      channel_binding_(info.channel_binding),
      tls_(std::move(tls)),
      deadline_(deadline),
      nonce_(std::move(nonce)) {}

Startup::~Startup() {
  if (password_) OPENSSL_cleanse(password_->data(), password_->size());
}

Step Startup::refuse(ClientError kind, bool try_next) {
  stage_ = Stage::Finished;
  return Refused{{kind}, try_next};
}

Step Startup::begin() {
  if (stage_ != Stage::Unstarted) return refuse(ClientError::Unexpected);
  std::vector<std::pair<std::string_view, std::string_view>> params = {
      {"user", user_}, {"database", database_}, {"client_encoding", "UTF8"}};
  if (options_) params.emplace_back("options", *options_);
  if (application_name_) params.emplace_back("application_name", *application_name_);
  Send send;
  if (!protocol::startup(send.bytes, params)) return refuse(ClientError::Encode);
  stage_ = Stage::Authenticating;
  return send;
}

Step Startup::server_error(std::string_view body) {
  stage_ = Stage::Finished;
  const auto fields = protocol::error_fields(body);
  if (!fields) return Refused{{ClientError::Db, base::ShownText::fixed(unreadable_report)}};
  return Refused{{ClientError::Db, server_report(*fields)}, fields->code == cannot_connect_now};
}

Step Startup::on_message(char type, std::string_view body) {
  // The transport frames start-up messages with the same bound; this holds
  // whatever frames them.
  if (body.size() + 4 > protocol::max_length(type, protocol::Phase::Startup)) return refuse(ClientError::Parse);
  switch (stage_) {
    case Stage::Authenticating:
      if (type == 'R') return authentication(body);
      if (type == 'E') return server_error(body);
      if (type == 'N' || type == 'v') return NeedMore{};
      return refuse(ClientError::Unexpected);

    case Stage::AwaitingReady:
    case Stage::SettingSession:
      switch (type) {
        case 'S': {
          const auto p = protocol::parameter_status(body);
          if (!p) return refuse(ClientError::Parse);
          params_.note(p->name, p->value);
          return NeedMore{};
        }
        case 'K':
          if (stage_ == Stage::SettingSession) return refuse(ClientError::Unexpected);
          return NeedMore{};
        case 'C':
          if (stage_ == Stage::AwaitingReady) return refuse(ClientError::Unexpected);
          return NeedMore{};
        case 'N':
          return NeedMore{};
        case 'E':
          return server_error(body);
        case 'Z':
          if (!protocol::ready_for_query(body)) return refuse(ClientError::Parse);
          return ready();
        default:
          return refuse(ClientError::Unexpected);
      }

    case Stage::Unstarted:
    case Stage::Finished:
      break;
  }
  return refuse(ClientError::Unexpected);
}

Step Startup::ready() {
  if (stage_ == Stage::AwaitingReady) {
    std::string settings;
    // A SQL_ASCII database stores bytes unchecked, and asking for UTF8 makes
    // the server refuse every row holding a byte that is not UTF-8. Taking the
    // bytes as stored lets the row mapping decide, value by value (text that
    // is only read is repaired, an address or a resume position is refused);
    // valid text arrives the same either way.
    if (params_.server_encoding == "SQL_ASCII") settings = "set client_encoding to 'SQL_ASCII'";
    // Dates and times are read in ISO form. Naming the style alone keeps the
    // order (DMY, MDY) that the role or database set, so a literal such as
    // '03/04/2024' in the query means what it means for that role elsewhere.
    if (!params_.date_style.starts_with("ISO")) {
      if (!settings.empty()) settings += "; ";
      settings += "set datestyle = 'ISO'";
    }
    if (!settings.empty()) {
      Send send;
      if (!protocol::query(send.bytes, settings)) return refuse(ClientError::Encode);
      stage_ = Stage::SettingSession;
      return send;
    }
  }
  stage_ = Stage::Finished;
  if (!params_.text_readable()) return refuse(ClientError::Unexpected);
  return Ready{std::move(params_)};
}

Step Startup::authentication(std::string_view body) {
  const auto a = protocol::authentication(body);
  if (!a) return refuse(ClientError::Parse);
  switch (static_cast<protocol::AuthKind>(a->code)) {
    case protocol::AuthKind::Ok:
      // A SCRAM exchange that was begun must end with the server's proof.
      if ((scram_ && !scram_verified_) || (channel_binding_ == ChannelBinding::Require && !bound_)) {
        return refuse(ClientError::Auth);
      }
      stage_ = Stage::AwaitingReady;
      return NeedMore{};
    case protocol::AuthKind::CleartextPassword:
      return password_answer(false, {});
    case protocol::AuthKind::Md5Password:
      return password_answer(true, a->data);
    case protocol::AuthKind::Sasl:
      return sasl_begin(a->mechanisms);
    case protocol::AuthKind::SaslContinue: {
      if (!scram_ || scram_continued_) return refuse(ClientError::Unexpected);
      auto final_message = scram_->client_final(a->data, deadline_);
      // Running out of time while deriving the key is a host too slow to
      // reach, like one that does not answer.
      if (!final_message) {
        return final_message.error().out_of_time ? refuse(ClientError::Connect, true) : refuse(ClientError::Auth);
      }
      scram_continued_ = true;
      Send send;
      protocol::sasl_response(send.bytes, *final_message);
      return send;
    }
    case protocol::AuthKind::SaslFinal:
      if (!scram_ || !scram_continued_ || scram_verified_) return refuse(ClientError::Unexpected);
      if (!scram_->verify_server_final(a->data)) return refuse(ClientError::Auth);
      scram_verified_ = true;
      return NeedMore{};
  }
  return refuse(ClientError::Auth);
}

Step Startup::password_answer(bool md5, std::string_view salt) {
  if (scram_) return refuse(ClientError::Unexpected);
  if (channel_binding_ == ChannelBinding::Require) return refuse(ClientError::Auth);
  if (!password_) return refuse(ClientError::Configuration);
  std::string answer;
  if (md5) {
    auto digest = md5_password(user_, *password_, salt);
    if (!digest) return refuse(ClientError::Auth);
    answer = std::move(*digest);
  } else {
    answer = *password_;
  }
  Send send;
  const bool encoded = protocol::password_message(send.bytes, answer);
  OPENSSL_cleanse(answer.data(), answer.size());
  if (!encoded) return refuse(ClientError::Encode);
  return send;
}

Step Startup::sasl_begin(const std::vector<std::string_view>& mechanisms) {
  if (scram_) return refuse(ClientError::Unexpected);
  const bool can_bind = tls_.tls && channel_binding_ != ChannelBinding::Disable && tls_.server_end_point;
  ScramBinding binding = ScramBinding::None;
  if (can_bind && contains(mechanisms, "SCRAM-SHA-256-PLUS")) binding = ScramBinding::ServerEndPoint;
  else if (channel_binding_ == ChannelBinding::Require) return refuse(ClientError::Auth);
  else if (!contains(mechanisms, "SCRAM-SHA-256")) return refuse(ClientError::Auth);
  else if (can_bind) binding = ScramBinding::Unused;
  if (!password_) return refuse(ClientError::Configuration);
  std::string nonce = nonce_;
  if (nonce.empty()) {
    auto random = ScramClient::random_nonce();
    if (!random) return refuse(ClientError::Auth);
    nonce = std::move(*random);
  }
  scram_.emplace(*password_, std::move(nonce), binding,
                 binding == ScramBinding::ServerEndPoint ? *tls_.server_end_point : std::vector<unsigned char>{});
  bound_ = binding == ScramBinding::ServerEndPoint;
  Send send;
  if (!protocol::sasl_initial_response(send.bytes, scram_->mechanism(), scram_->client_first())) {
    return refuse(ClientError::Encode);
  }
  return send;
}

}  // namespace pg
