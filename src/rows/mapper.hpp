#pragma once
// The meaning of a result's columns: each row becomes one Doc, Delete or Skip.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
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
  base::Status row(std::span<const Value> values) override;
  base::Status idle() override;

  // Members the run sequence reads back after the reader returns.
  bool columns_reported() const { return columns_reported_; }
  const std::optional<std::string>& last_cursor_value() const { return last_cursor_value_; }
  const std::optional<std::string>& deferred_error() const { return deferred_error_; }
  std::uint64_t records_written() const { return records_written_; }

 private:
  void note_unread_columns();
  base::Status track_cursor(const Value& cursor);
  base::Status fail_row(std::string message);

  records::Writer& out_;
  int note_fd_;
  bool columns_reported_ = false;
  std::optional<std::string> cursor_column_;
  std::optional<std::string> last_cursor_value_;
  std::optional<std::string> deferred_error_;
  std::uint64_t records_written_ = 0;

  // The current result's columns and where the known ones stand (-1: absent),
  // resolved once per set_columns() rather than per row.
  std::vector<std::string> names_;
  struct Positions {
    int address = -1, text = -1, title = -1, published = -1, language = -1, url = -1,
        extra = -1, deleted = -1, cursor = -1;
  } at_;
  records::JsonTree extra_;  // reused from row to row
  ExtraParser extra_parser_;
  // Where the values that are not valid UTF-8 are repaired, one per column
  // the record may borrow from; their room is reused from row to row.
  struct Scratch {
    std::string text, title, published, language, url, extra, deleted;
  } scratch_;
};

// Maps one row given with its column names, whatever columns they are (a
// missing one counts as null): for callers that do not keep a column set.
// The readers use set_columns(), which also refuses a result, and row().
base::Status map_row(RowMapper& mapper, std::span<const std::string> names, std::span<const Value> values);

}  // namespace rows
