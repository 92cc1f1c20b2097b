#pragma once
// One pass from the configuration file to the closing record.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/detail.hpp"
#include "base/result.hpp"
#include "records/writer.hpp"
#include "rows/sink.hpp"

namespace frame {

// The database readers the pass calls, replaceable so that the outcome rules
// can be exercised without a server.
// Each is handed what to run once its session is ready.
struct Readers {
  using SessionReady = std::function<void()>;
  std::function<base::Status(std::string_view connection_text, const std::optional<std::string>& tls_ca,
                             base::Detail detail, std::string_view sql, rows::RowSink& sink,
                             const SessionReady& session_ready)>
      postgresql;
  std::function<base::Status(std::string_view connection_text, const std::optional<std::string>& tls_ca, bool tls,
                             base::Detail detail, std::string_view sql, rows::RowSink& sink,
                             const SessionReady& session_ready)>
      mysql;
};

// The two steps by which the pass takes rights away from itself: before its
// first connection, and once the reader's session is ready. The adapter's
// are the confinement's (confine/confine.hpp); a test's may be none.
struct Confinement {
  // What the pass may still reach while it connects.
  struct Reach {
    std::span<const std::uint16_t> tcp_ports;   // the configured hosts' ports
    std::span<const std::string> unix_sockets;  // the configured sockets' paths
    std::span<const std::string> files;         // files it reads while connecting (tls_ca)
  };
  // False when a thread beside the pass keeps rights the step took: the
  // pass does not go on then.
  std::function<bool(const Reach&)> before_connecting;
  std::function<void()> session_ready;
};

// Runs the pass configured in the file at `config_path`, writing records to
// `out` and the row mapping's note to `note_fd`. The readers' errors carry
// their cause only when ADAPTER_SQL_DETAIL is "1". Nothing reaches `out` before
// the configuration has been accepted and the SQL composed; after an error
// neither a final Mark nor Done is written.
base::Status run_pass(const std::string& config_path, records::Writer& out, const Readers& readers,
                      int note_fd = 2, const Confinement& confinement = {});

}  // namespace frame
