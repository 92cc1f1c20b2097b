#include "mysql/answer.hpp"

#include <utility>

#include "mysql/wire.hpp"

namespace mysql {

Answer::Answer(std::uint32_t capabilities) : deprecate_eof_((capabilities & capability::deprecate_eof) != 0) {}

Event Answer::fail(ClientError error) {
  stage_ = Stage::Finished;
  return Failed{std::move(error)};
}

void Answer::result_over(std::uint16_t status) {
  draining_ = true;
  stage_ = (status & server_status::more_results_exist) != 0 ? Stage::Header : Stage::Finished;
}

Event Answer::on_packet(std::string_view payload) {
  if (stage_ == Stage::Finished) return fail(codec_error("a packet after the end of the answer"));
  // No other packet of an answer can begin with 0xFF: no length-encoded
  // value does.
  if (first_byte(payload) == header::err) {
    ClientError error = error_packet(payload);
    // A later result that fails ends the answer; the first one was whole.
    if (draining_ && error.kind == ErrorKind::Server) {
      stage_ = Stage::Finished;
      return std::monostate{};
    }
    return fail(std::move(error));
  }
  switch (stage_) {
    case Stage::Header:
      return header(payload);
    case Stage::Definitions:
      return definition(payload);
    case Stage::DefinitionsEof:
      if (!decode_eof(payload)) return fail(codec_error("malformed EOF packet after the column definitions"));
      return definitions_end();
    case Stage::Rows:
      return rows(payload);
    case Stage::Finished:
      break;
  }
  return fail(codec_error("a packet after the end of the answer"));
}

Event Answer::header(std::string_view payload) {
  const int first = first_byte(payload);
  if (first == header::ok) {
    const auto ok = decode_ok(payload);
    if (!ok) return fail(codec_error("malformed OK packet"));
    const bool first_result = !draining_;
    result_over(ok->status);
    if (first_result) return Columns{};
    return std::monostate{};
  }
  // The server would have this machine send it a file: never, whatever the
  // file. Nothing is sent, and the connection is out of step from here on.
  if (first == header::local_infile) {
    return fail(codec_error("the server asked for a local file (LOCAL INFILE), which this client never sends"));
  }
  WireReader r(payload);
  std::uint64_t count = 0;
  if (!r.lenenc_int(count) || !r.done()) return fail(codec_error("malformed result set header"));
  if (count == 0 || count > max_columns) {
    return fail(codec_error("a result set header announcing " + std::to_string(count) + " columns"));
  }
  columns_ = static_cast<std::size_t>(count);
  defined_ = 0;
  names_.clear();
  stage_ = Stage::Definitions;
  return std::monostate{};
}

Event Answer::definition(std::string_view payload) {
  const auto name = decode_column_name(payload);
  if (!name) return fail(codec_error("malformed column definition"));
  if (!draining_) names_.emplace_back(*name);
  if (++defined_ < columns_) return std::monostate{};
  if (!deprecate_eof_) {
    stage_ = Stage::DefinitionsEof;
    return std::monostate{};
  }
  return definitions_end();
}

Event Answer::definitions_end() {
  stage_ = Stage::Rows;
  if (draining_) return std::monostate{};
  values_.assign(columns_, std::nullopt);
  return Columns{std::move(names_)};
}

Event Answer::rows(std::string_view payload) {
  const int first = first_byte(payload);
  // A row can begin with 0xFE only when its first value is 2^24 bytes or
  // longer, so a shorter packet that does is the end of the rows.
  if (first == header::eof && payload.size() < (deprecate_eof_ ? 0xFFFFFFu : 9u)) {
    std::uint16_t status = 0;
    if (deprecate_eof_) {
      const auto ok = decode_ok(payload);
      if (!ok) return fail(codec_error("malformed OK packet at the end of the rows"));
      status = ok->status;
    } else {
      const auto eof = decode_eof(payload);
      if (!eof) return fail(codec_error("malformed EOF packet at the end of the rows"));
      status = eof->status;
    }
    const bool first_result = !draining_;
    result_over(status);
    if (first_result) return End{};
    return std::monostate{};
  }
  if (draining_) return std::monostate{};

  WireReader r(payload);
  for (rows::Value& value : values_) {
    if (r.done()) {
      // A row that ends early: the values it lacks are null.
      value = std::nullopt;
      continue;
    }
    if (first_byte(r.rest()) == header::null_value) {
      r.skip(1);
      value = std::nullopt;
      continue;
    }
    std::string_view text;
    if (!r.lenenc_string(text)) return fail(codec_error("malformed row"));
    value = text;
  }
  if (!r.done()) return fail(codec_error("a row with more values than the result has columns"));
  return Row{values_};
}

}  // namespace mysql
