#pragma once
// What a database reader hands its rows to. Readers know this interface and
// nothing of records; the row mapping implements it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace rows {

// One value of a row: its bytes exactly as the server sent them, or nullopt
// for SQL NULL. They need not be UTF-8: the sink decides what to make of a
// value that is not (the mapping refuses it where the value must be exact,
// and repairs it where it is only read), and a reader that repaired it
// would hide the difference. The bytes belong to the reader and stay valid
// until row() returns.
using Value = std::optional<std::string_view>;

class RowSink {
 public:
  virtual ~RowSink() = default;

  // The result's column names, in result order, as the database spells them
  // but valid UTF-8: the reader repairs a name that is not (each ill-formed
  // sequence becomes U+FFFD), since a name is only shown and matched.
  // Called before the first row and again whenever the reader learns them anew;
  // the sink copies what it keeps. An error (a result the sink cannot map)
  // ends the reader at once and is returned unchanged.
  virtual base::Status set_columns(std::span<const std::string> names) = 0;

  // One row: exactly one value per column of the last set_columns().
  // An error ends the reader at once and is returned unchanged.
  virtual base::Status row(std::span<const Value> values) = 0;

  // Called before the reader blocks waiting on the database, so that output
  // the sink holds back reaches the host meanwhile.
  virtual base::Status idle() = 0;
};

// The flush a reader has its client run before every wait on the database:
// the sink's idle(). Its failure (the host gone) is kept, so that the reader
// returns it unchanged instead of the client's failure it caused.
class FlushBeforeWait {
 public:
  explicit FlushBeforeWait(RowSink& sink) : sink_(sink) {}
  base::Status operator()() {
    if (!failure_) {
      auto s = sink_.idle();
      if (!s) failure_ = std::move(s.error());
    }
    if (failure_) return base::fail(*failure_);
    return {};
  }
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  RowSink& sink_;
  std::optional<base::Error> failure_;
};

}  // namespace rows
