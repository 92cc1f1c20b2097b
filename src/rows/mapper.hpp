#pragma once
// The meaning of a result's columns: each row becomes one Doc, Delete or Skip.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "date/normalize.hpp"
#include "records/json_tree.hpp"
#include "records/writer.hpp"
#include "rows/extra.hpp"
#include "rows/sink.hpp"

namespace rows {

// The per-run mapping state. The run sequence owns it; readers see it as a RowSink.
class RowMapper final : public RowSink {
 public:
  // `note_fd` receives the one-time note on columns that are not read.
  RowMapper(records::Writer& out, std::optional<std::string> cursor_column, int note_fd = 2);

  // Refuses a result without an `address` or a `text` column.
  base::Status set_columns(std::span<const std::string> names) override;
  // Writes the row's one record, and where the pass stands after every
  // `records_per_mark`th. A row the mapping refuses ends the pass.
  base::Status row(std::span<const Value> values) override;
  base::Status idle() override;

  // How many row records pass between two Marks.
  static constexpr std::uint64_t records_per_mark = 1000;
  // How many columns the mapping reads besides the cursor column.
  static constexpr std::size_t known_count = 8;

  // Members the run sequence reads back after the reader returns.
  bool columns_reported() const { return columns_reported_; }
  const std::optional<std::string>& last_cursor_value() const { return last_cursor_value_; }
  const std::optional<std::string>& deferred_error() const { return deferred_error_; }
  std::uint64_t records_written() const { return records_written_; }

 private:
  void note_unread_columns();
  base::Status track_cursor(const Value& cursor);
  // What the row becomes, or nothing when it ends the pass (the deferred
  // error then says why); the record borrows the row's values and this
  // mapper's scratch until the next row.
  std::optional<records::Record> classify(std::span<const Value> values);
  base::Status emit(const records::Record& record);
  std::nullopt_t refuse_row(std::string message);
  std::unexpected<base::Error> fail_row(std::string message);

  records::Writer& out_;
  int note_fd_;
  bool columns_reported_ = false;
  std::optional<std::string> cursor_column_;
  std::optional<std::string> last_cursor_value_;
  std::optional<std::string> deferred_error_;
  std::uint64_t records_written_ = 0;

  // The current result's columns and where the known ones stand (-1: absent),
  // in the order of the table of known columns, resolved once per
  // set_columns() rather than per row.
  std::vector<std::string> names_;
  std::array<int, known_count> at_;
  int cursor_at_ = -1;
  records::JsonTree extra_;  // reused from row to row
  ExtraParser extra_parser_;
  std::optional<date::DateText> published_;  // the normalized date
  // Where the values that are not valid UTF-8 are repaired, one per known
  // column the record may borrow from; their room is reused from row to row.
  std::array<std::string, known_count> scratch_;
};

}  // namespace rows
