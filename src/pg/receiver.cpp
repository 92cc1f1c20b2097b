#include "pg/receiver.hpp"

namespace pg {

protocol::Decoded<protocol::Frame> Receiver::next_message(protocol::Phase phase) {
  auto f = protocol::frame(buffer_.unread(), phase);
  if (f) buffer_.consume(f->size);
  return f;
}

void Receiver::begin_answer(Batch* batch, ServerParameters& params) {
  batch_ = batch;
  params_ = &params;
  if (batch_) batch_->clear();
  buffer_.drop_kept();
  error_reported_ = false;
  report_ = {};
  rows_ = descriptions_ = completions_ = 0;
}

Progress Receiver::fail(ClientError kind) {
  // No message of a refused answer may be taken for a row.
  if (batch_) batch_->clear();
  buffer_.drop_kept();
  return Failed{{kind, report_}};
}

Progress Receiver::ready(std::string_view body) {
  if (!protocol::ready_for_query(body)) return fail(ClientError::Parse);
  if (batch_) {
    buffer_.hand_over_kept(batch_->bytes_);
    batch_->rows_ = rows_;
  }
  if (error_reported_) {
    if (batch_) batch_->clear();
    return Failed{{ClientError::Db, report_}, true};
  }
  return Complete{};
}

Progress Receiver::advance() {
  for (;;) {
    const auto m = next_message(protocol::Phase::Session);
    if (!m) {
      if (m.error() == protocol::Fault::Incomplete) return NeedMore{};
      return fail(ClientError::Parse);
    }
    switch (m->type) {
      case 'T':
      case 'D':
      case 'C':
        if (batch_) {
          // One statement's answer: one description, one completion and no
          // more rows than were asked for.
          std::size_t& seen = m->type == 'D' ? rows_ : m->type == 'T' ? descriptions_ : completions_;
          if (++seen > (m->type == 'D' ? batch_rows : 1)) return fail(ClientError::Unexpected);
          const std::size_t body_size = m->body.size();
          const std::size_t at = buffer_.keep(m->size) + protocol::header_size;
          batch_->messages_.push_back({m->type, at, body_size});
        }
        break;
      case 'E': {
        error_reported_ = true;
        // A report with nothing to say gives way to the next one.
        if (!report_.empty()) break;
        const auto fields = protocol::error_fields(m->body);
        report_ = fields ? server_report(*fields) : base::ShownText::fixed(unreadable_report);
        break;
      }
      case 'S': {
        const auto p = protocol::parameter_status(m->body);
        if (!p) return fail(ClientError::Parse);
        params_->note(p->name, p->value);
        // A query may set another client encoding or date style: every later
        // value would be bytes that are not the text the database holds, or
        // dates the mapping cannot read.
        if (!params_->text_readable()) return fail(ClientError::Unexpected);
        break;
      }
      case 'I':  // empty query
      case 'N':  // notice
      case 'A':  // notification
        break;
      case 'Z':
        return ready(m->body);
      default:
        // COPY and the like: a state this client never enters on purpose.
        return fail(ClientError::Unexpected);
    }
  }
}

}  // namespace pg
