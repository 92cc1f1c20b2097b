#include "rows/mapper.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/unicode.hpp"
#include "rows/columns.hpp"
#include "rows/extra.hpp"

namespace rows {
namespace {

// The columns the mapping reads, as a result names them (ASCII case aside);
// a column's place here is its place among the mapper's positions and scratch texts.
constexpr std::array<std::string_view, RowMapper::known_count> known_columns = {
    "address", "text", "title", "published", "language", "url", "extra", "deleted"};
static_assert(std::ranges::none_of(known_columns, &std::string_view::empty), "RowMapper::known_count is the table's");

// The place of a known column. Evaluated while compiling: a name that is not
// in the table reads past its end, which is no constant.
consteval std::size_t column(std::string_view name) {
  std::size_t i = 0;
  while (known_columns[i] != name) ++i;
  return i;
}

constexpr std::string_view true_words[] = {"true", "yes", "t", "y", "1"};

// What follows the column in the message on a value that must be exact and
// is not text: the query can turn any bytes into text that keeps them apart.
constexpr std::string_view not_text_message = "is not valid UTF-8 \u2014 convert it in the query, to hex for example";

bool is_known(std::string_view name, const std::optional<std::string>& cursor_column) {
  for (const std::string_view known : known_columns) {
    if (equal_ascii_folded(name, known)) return true;
  }
  return cursor_column && equal_ascii_folded(name, *cursor_column);
}

bool means_true(std::string_view value) {
  const std::string_view word = base::trim(value);
  for (const std::string_view t : true_words) {
    if (equal_ascii_folded(word, t)) return true;
  }
  return false;
}

// The value at a column's position; a position the row does not reach counts as null.
Value value_at(std::span<const Value> values, int position) {
  if (position < 0 || static_cast<std::size_t>(position) >= values.size()) return std::nullopt;
  return values[static_cast<std::size_t>(position)];
}

// The note is for the operator only: a failed or short write is not retried
// beyond what write() itself needs, and never changes the run's outcome.
void write_note(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RowMapper::RowMapper(records::Writer& out, std::optional<std::string> cursor_column, int note_fd)
    : out_(out), note_fd_(note_fd), cursor_column_(std::move(cursor_column)) {
  at_.fill(-1);
}

base::Status RowMapper::set_columns(std::span<const std::string> names) {
  names_.assign(names.begin(), names.end());
  for (std::size_t i = 0; i < known_columns.size(); ++i) at_[i] = find_column(names_, known_columns[i]);
  cursor_at_ = cursor_column_ ? find_column(names_, *cursor_column_) : -1;
  return check_required_columns(names_);
}

// Once per pass, before the first row: which columns are left unread, so
// that a misspelt name does not go unnoticed.
void RowMapper::note_unread_columns() {
  if (columns_reported_) return;
  columns_reported_ = true;
  std::string unread;
  for (const std::string& name : names_) {
    if (is_known(name, cursor_column_)) continue;
    if (!unread.empty()) unread += ", ";
    // A name is the database's text: shown so that it can neither end the
    // line early nor pass for another line of ours.
    unread += base::printable(name);
  }
  if (!unread.empty()) write_note(note_fd_, "adapter-sql: not read, and not an error: " + unread + "\n");
}

// A resume position is compared by the server with the column's values: one
// that is not the value the row had could pass over later rows, so a value
// that is no text ends the pass instead of being repaired.
base::Status RowMapper::track_cursor(const Value& cursor) {
  if (!cursor) return {};
  if (!base::is_valid_utf8(*cursor)) {
    std::string message = "a row's `" + base::printable(*cursor_column_) + "`, the cursor column, ";
    return fail_row(message.append(not_text_message));
  }
  if (last_cursor_value_) {
    last_cursor_value_->assign(*cursor);
  } else {
    last_cursor_value_.emplace(*cursor);
  }
  return {};
}

// The mapping's own failures explain a pass's end better than whatever a
// reader makes of its being stopped, so the run sequence reports them.
std::nullopt_t RowMapper::refuse_row(std::string message) {
  deferred_error_.emplace(std::move(message));
  return std::nullopt;
}

std::unexpected<base::Error> RowMapper::fail_row(std::string message) {
  refuse_row(std::move(message));
  return base::fail(*deferred_error_);
}

base::Status RowMapper::row(std::span<const Value> values) {
  note_unread_columns();
  // Before the row is looked at, so that a skipped row still moves the resume position.
  if (auto tracked = track_cursor(value_at(values, cursor_at_)); !tracked) return tracked;
  const auto record = classify(values);
  if (!record) return base::fail(*deferred_error_);
  return emit(*record);
}

// Inline, as emit() is: row() is their one caller, on every row.
inline std::optional<records::Record> RowMapper::classify(std::span<const Value> values) {
  const auto raw = [&](std::size_t known) { return value_at(values, at_[known]); };
  // The other values are only read: each ill-formed sequence becomes U+FFFD,
  // in a scratch text of its own, so that every one the record borrows stays
  // valid until it is written.
  const auto text_at = [&](std::size_t known) -> Value {
    const Value v = raw(known);
    if (!v) return std::nullopt;
    return base::repaired_utf8(*v, scratch_[known]);
  };
  const auto optional_text = [&](std::size_t known) -> std::optional<std::string_view> {
    const Value v = text_at(known);
    if (!v || base::is_blank(*v)) return std::nullopt;
    return *v;
  };

  const Value raw_address = raw(column("address"));
  const std::string_view address = raw_address ? base::trim(*raw_address) : std::string_view();
  if (address.empty()) return refuse_row("a row has no `address`, or it is null");
  // An address names a document: repaired, two that differ only in bytes
  // that are no text would name the same one.
  if (!base::is_valid_utf8(address)) {
    std::string message = "a row's `address` ";
    return refuse_row(message.append(not_text_message));
  }

  if (const Value deleted = text_at(column("deleted")); deleted && means_true(*deleted)) {
    return records::Delete{address};
  }

  const Value text = text_at(column("text"));
  if (!text) return records::Skip{address, "the `text` column is null"};
  if (base::is_blank(*text)) return records::Skip{address, "the `text` column is empty"};

  const records::JsonTree* extra_tree = nullptr;
  records::JsonTree::Id extra_root = 0;
  if (const Value extra = raw(column("extra"))) {
    // The JSON reader refuses text that is not UTF-8 as it reads, so only a
    // text it refuses can need the repair: the same outcome as repairing
    // first, without a second pass over every valid one.
    bool parsed = extra_parser_.parse(*extra, extra_, extra_root);
    if (!parsed && !base::is_valid_utf8(*extra)) {
      parsed = extra_parser_.parse(base::repaired_utf8(*extra, scratch_[column("extra")]), extra_, extra_root);
    }
    if (!parsed) return records::Skip{address, "the `extra` column is not a JSON object"};
    extra_tree = &extra_;
  }

  published_.reset();
  if (const Value v = text_at(column("published"))) published_ = date::normalize_date(*v);
  // Every member named, so that the record is built in place rather than
  // cleared first and filled in afterwards.
  return records::Doc{
      .address = address,
      .text = *text,
      .title = optional_text(column("title")),
      .published = published_ ? std::optional<std::string_view>(published_->view()) : std::nullopt,
      .language = optional_text(column("language")),
      .url = optional_text(column("url")),
      .extra_tree = extra_tree,
      .extra_root = extra_root,
  };
}

inline base::Status RowMapper::emit(const records::Record& record) {
  if (auto written = out_.write(record); !written) return written;
  ++records_written_;
  const bool mark_due = records_written_ % records_per_mark == 0 && last_cursor_value_;
  if (mark_due) return out_.write(records::Mark{*last_cursor_value_});
  return {};
}

base::Status RowMapper::idle() { return out_.flush(); }

}  // namespace rows
