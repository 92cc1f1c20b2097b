// PostgreSQL server messages: framing a stream never reads past it and cuts a
// message where its length says, and each message's decoder stays inside the
// body it is given and answers the same whatever its output vector held before.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pg/protocol.hpp"

namespace {

namespace protocol = pg::protocol;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void authentication(std::string_view body) {
  if (const auto auth = protocol::authentication(body)) {
    FUZZ_CHECK(inside(auth->data, body));
    for (const auto mechanism : auth->mechanisms) FUZZ_CHECK(inside(mechanism, body) && !mechanism.empty());
    if (auth->code == static_cast<std::int32_t>(protocol::AuthKind::Md5Password)) FUZZ_CHECK(auth->data.size() == 4);
  }
}

void parameter_status(std::string_view body) {
  if (const auto status = protocol::parameter_status(body)) {
    FUZZ_CHECK(inside(status->name, body) && inside(status->value, body));
  }
}

void error_fields(std::string_view body) {
  if (const auto e = protocol::error_fields(body)) {
    for (const auto field : {e->severity, e->code, e->message, e->detail, e->hint}) FUZZ_CHECK(inside(field, body));
  }
}

void ready_for_query(std::string_view body) {
  if (const auto status = protocol::ready_for_query(body)) {
    FUZZ_CHECK(body.size() == 1 && (*status == 'I' || *status == 'T' || *status == 'E'));
  }
}

// The vectors are reused from message to message in the reader.
void row_description(std::string_view body) {
  std::vector<std::string> names, reused = {"stale", std::string(100, 'x'), ""};
  const bool described = protocol::row_description(body, names).has_value();
  FUZZ_CHECK(protocol::row_description(body, reused).has_value() == described);
  if (described) FUZZ_CHECK(names == reused);
}

void data_row(std::string_view body) {
  std::vector<protocol::Field> values, stale(3, protocol::Field("stale"));
  const bool row = protocol::data_row(body, values).has_value();
  FUZZ_CHECK(protocol::data_row(body, stale).has_value() == row);
  if (row) {
    FUZZ_CHECK(values == stale);
    for (const auto& value : values) {
      if (value) FUZZ_CHECK(inside(*value, body));
    }
  }
}

// The decoder the reader would call for a message of this type.
void decode(char type, std::string_view body) {
  switch (type) {
    case 'R': authentication(body); break;
    case 'S': parameter_status(body); break;
    case 'E': case 'N': error_fields(body); break;
    case 'Z': ready_for_query(body); break;
    case 'T': row_description(body); break;
    case 'D': data_row(body); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream = fuzz::as_text(data, size);
  while (true) {
    const auto frame = protocol::frame(stream);
    if (!frame) {
      FUZZ_CHECK(frame.error() == protocol::Fault::Incomplete || frame.error() == protocol::Fault::Malformed);
      if (stream.size() < protocol::header_size) FUZZ_CHECK(frame.error() == protocol::Fault::Incomplete);
      break;
    }
    FUZZ_CHECK(frame->size >= protocol::header_size && frame->size <= stream.size());
    FUZZ_CHECK(frame->type == stream[0]);
    FUZZ_CHECK(frame->body.data() == stream.data() + protocol::header_size);
    FUZZ_CHECK(frame->body.size() + protocol::header_size == frame->size);
    // One byte less is a message still arriving, never another message.
    const auto cut = protocol::frame(stream.substr(0, frame->size - 1));
    FUZZ_CHECK(!cut && cut.error() == protocol::Fault::Incomplete);

    decode(frame->type, frame->body);
    stream.remove_prefix(frame->size);
  }
  return 0;
}
