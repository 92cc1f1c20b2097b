#pragma once
// The answer to one COM_QUERY of the text protocol as a state machine
// without I/O: the result set header, the column definitions, the rows as
// views into the packets, and whatever later results follow, read to their
// end and handed out as nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mysql/client_error.hpp"
#include "rows/sink.hpp"

namespace mysql {

// The column names, as raw bytes (the caller repairs them). Empty when the
// query gave an OK and no result set: then no Row or End follows.
struct Columns {
  std::vector<std::string> names;
};
// Exactly one value per column, as views into the packet: valid until the
// packet is. A row with fewer values than columns has the missing ones null.
struct Row {
  std::span<const rows::Value> values;
};
// The first result is over; later results may follow, and finished() tells.
struct End {};
// An ERR packet (Server) anywhere in the first result, or a packet that
// breaks the protocol (Codec) anywhere. Nothing follows it.
struct Failed {
  ClientError error;
};
// std::monostate: the packet was taken and there is nothing to hand out (a
// column definition, or a packet of a later result).
using Event = std::variant<Columns, Row, End, Failed, std::monostate>;

class Answer {
 public:
  // The capabilities the handshake agreed (Ready): CLIENT_DEPRECATE_EOF or not.
  explicit Answer(std::uint32_t capabilities);

  // Every packet of the answer in order, those of later results included.
  Event on_packet(std::string_view payload);
  // The answer's last packet has been seen: the connection is ready for the
  // next command (or unusable, after a Codec fault).
  bool finished() const { return stage_ == Stage::Finished; }

  // More columns than this is taken for a broken header, not a result.
  static constexpr std::uint64_t max_columns = 65535;

 private:
  enum class Stage { Header, Definitions, DefinitionsEof, Rows, Finished };

  Event header(std::string_view payload);
  Event definition(std::string_view payload);
  Event definitions_end();
  Event rows(std::string_view payload);
  // A result is over; `status` says whether another follows.
  void result_over(std::uint16_t status);
  Event fail(ClientError error);

  bool deprecate_eof_;
  Stage stage_ = Stage::Header;
  bool draining_ = false;  // the first result is over: what follows is only read
  std::size_t columns_ = 0, defined_ = 0;
  std::vector<std::string> names_;
  std::vector<rows::Value> values_;
};

}  // namespace mysql
