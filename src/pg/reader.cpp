#include "pg/reader.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "base/unicode.hpp"
#include "pg/conninfo.hpp"
#include "pg/connection.hpp"
#include "pg/diagnostics.hpp"
#include "pg/fetch_depth.hpp"
#include "pg/protocol.hpp"
#include "pg/tls_policy.hpp"

namespace pg {
namespace {

// A decoded field is already what the mapping takes as a value (a view of
// the bytes the server sent, or null), so a row's fields are handed on as
// they are, without a copy and unchecked: the mapping decides what a value
// that is not UTF-8 means. Should the two types ever differ, this is where
// the fields are converted.
static_assert(std::is_same_v<protocol::Field, rows::Value>);

std::string fetch_statement() { return "fetch " + std::to_string(batch_rows) + " from morvek_rows"; }

base::Error prefixed(std::string_view context, const base::Error& e) {
  base::Error out(context);
  out += ": ";
  out += e;
  return out;
}

// The session's failures as the user reads them: the kind's text in its
// context and, when asked for, the cause behind it. This is where a kind
// becomes text.
class Failures {
 public:
  Failures(const ConnInfo& info, base::Detail detail) : password_(info.password), detail_(detail) {}

  std::unexpected<base::Error> operator()(std::string_view context, const Failure& failure) const {
    const base::Error what(text(failure.kind));
    base::Error out = context.empty() ? what : prefixed(context, what);
    if (detail_ == base::Detail::with_cause) out += shown_cause(failure.cause, password_);
    return base::fail(std::move(out));
  }

 private:
  const std::optional<std::string>& password_;
  base::Detail detail_;
};

// Column names are only shown and matched, so one that is not UTF-8 (from
// a SQL_ASCII database, or any server that sends what it likes) is repaired:
// each ill-formed sequence becomes U+FFFD.
void repair_names(std::vector<std::string>& names) {
  for (auto& name : names) {
    if (base::is_valid_utf8(name)) continue;
    std::string fixed;
    base::append_utf8_lossy(fixed, name);
    name = std::move(fixed);
  }
}

// Maps the rows of one received batch.
base::Status map_batch(const Batch& batch, rows::RowSink& sink, std::vector<std::string>& names,
                       std::vector<protocol::Field>& values) {
  const auto columns_known = [&]() -> base::Status {
    repair_names(names);
    return sink.set_columns(names);
  };
  bool described = false;
  for (const auto& m : batch.messages()) {
    if (m.type == 'T') {
      if (!protocol::row_description(batch.body(m), names)) {
        return base::fail(prefixed("reading", base::Error(text(ClientError::Parse))));
      }
      described = true;
      if (auto s = columns_known(); !s) return s;
    } else if (m.type == 'D') {
      // Every result describes its columns before its first row.
      if (!described) return base::fail(prefixed("reading", base::Error(text(ClientError::Unexpected))));
      if (!protocol::data_row(batch.body(m), values) || values.size() != names.size()) {
        return base::fail(prefixed("reading", base::Error(text(ClientError::Parse))));
      }
      if (auto s = sink.row(values); !s) return s;
    }
  }
  return {};
}

}  // namespace

base::Status read_postgresql(std::string_view connection_text, const std::optional<std::string>& tls_ca,
                             base::Detail detail, std::string_view query, rows::RowSink& sink,
                             const std::function<void()>& session_ready) {
  auto tls_config = postgresql_tls_config(tls_ca);
  if (!tls_config) return base::fail(tls_config.error());

  auto info = parse_conninfo(connection_text);
  if (!info) {
    base::Error out = prefixed("connecting", base::Error(text(ClientError::ConnectionString)));
    // Told what is wrong, never a value: the option's name or the fault's place.
    if (detail == base::Detail::with_cause) {
      out += " (" + info.error().cause.masked(info.error().password.value_or(std::string())) + ")";
    }
    return base::fail(std::move(out));
  }
  if (auto s = sink.idle(); !s) return s;
  Failures failed(*info, detail);
  // Declared before the connection too, whose goodbye may wait.
  rows::FlushBeforeWait flush(sink);
  auto connection = Connection::connect(*info, *tls_config);
  if (!connection) return failed("connecting", connection.error());
  // From here the pass only speaks over this session and writes records.
  if (session_ready) session_ready();
  // Whatever the session waits for from here, the host gets every record
  // written so far first; a flush that fails is the pass's end.
  connection->set_before_wait([&flush] { return flush(); });
  const auto failed_after = [&](std::string_view context, const Failure& failure) {
    if (flush.failure()) return base::fail(*flush.failure());
    return failed(context, failure);
  };

  if (auto s = connection->execute("begin read only"); !s) return failed_after("", s.error());
  std::string declare = "declare morvek_rows no scroll cursor for ";
  declare.append(query);
  if (auto s = connection->execute(declare); !s) return failed_after("the query", s.error());

  // Reused from batch to batch, so the steady state allocates nothing per row.
  Batch batch;
  std::vector<std::string> names;
  std::vector<protocol::Field> values;
  const std::string fetch = fetch_statement();
  // Fetches are kept in flight ahead of the batch being mapped (FetchDepth).
  // The answers ahead wait in the kernel's socket buffers; the process still
  // holds one batch. A small pass sends the statements it always did.
  //
  // A batch is still mapped only once it has arrived whole and without
  // error, a short batch still ends the reading, and after a mapping error
  // nothing more is read. What does change: the server may have received up
  // to FetchDepth::most - 1 fetches more than were needed. At the end of the
  // result their (empty) answers are read and dropped before the cursor is
  // closed; when the pass ends early the session simply closes with them.
  FetchDepth depth;
  if (auto s = connection->send_query(fetch); !s) return failed_after("reading", s.error());
  for (;;) {
    if (auto s = sink.idle(); !s) return s;
    const bool waited = !connection->answer_arrived();
    if (auto s = connection->receive(batch); !s) return failed_after("reading", s.error());
    if (batch.messages().empty()) break;
    const bool full = batch.rows() >= batch_rows;
    // A fetch that could not be sent is reported after the batch before it,
    // as it would have been had it been sent after the mapping.
    ClientStatus next;
    if (full) {
      const std::size_t ahead = depth.after_full_batch(waited);
      while (next && connection->in_flight() < ahead) next = connection->send_query(fetch);
    }
    if (auto s = map_batch(batch, sink, names, values); !s) return s;
    if (!full) break;
    if (!next) return failed_after("reading", next.error());
  }

  // The pass is complete whatever becomes of the clean-up (the answers to
  // the fetches still in flight, then the finishing statement); the last
  // records go out before its round trips.
  if (auto s = sink.idle(); !s) return s;
  (void)connection->execute("close morvek_rows; commit");
  return {};
}

}  // namespace pg
