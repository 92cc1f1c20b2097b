#pragma once
// Running the built adapter the way the host does: arguments, environment,
// standard output and standard error captured, exit status.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the launch's time limit
  std::chrono::milliseconds wall{};
  // The child's peak resident set (wait4's ru_maxrss). posix_spawn shares the
  // test's own pages with the child until exec, so they count too: a few MiB.
  long peak_rss_kib = 0;
};

struct Launch {
  std::vector<std::string> args;                           // after the program name
  std::optional<std::string> argv0;                        // default: the binary's path
  std::vector<std::pair<std::string, std::string>> env;    // added to a clean environment
  std::optional<std::string> stdin_text;
  // Keeps standard input an open pipe, after stdin_text if any, until the
  // adapter ends: a read from it then waits instead of meeting its end.
  bool stdin_open = false;
  std::chrono::milliseconds timeout = std::chrono::minutes(2);  // then the adapter is killed
  // RLIMIT_AS for the child, in bytes. Useless under AddressSanitizer, which
  // reserves terabytes of shadow memory up front.
  std::optional<std::size_t> address_space_limit;
  // Called with everything read from standard output so far, each time more
  // arrives while the adapter runs: what the host has seen at that moment.
  std::function<void(const std::string& out)> on_output;
  // Called once the adapter has started, with its process id, for a test
  // that looks at the process from outside while it runs.
  std::function<void(pid_t pid)> on_start;
};

// What run_adapter appends to standard error when it had to kill the adapter.
inline constexpr std::string_view killed_note = "\n[test harness: the adapter timed out and was killed]\n";

// The path of the adapter binary under test.
std::string adapter_path();

// Runs the adapter and collects everything it wrote.
Outcome run_adapter(const Launch& launch);

// Writes `config` to a fresh file and runs a pass with it.
Outcome run_pass(const std::string& config, std::vector<std::pair<std::string, std::string>> env = {});

// A directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

// Splits standard output into its lines (without line feeds); a last line
// without a line feed is kept and marked by `unterminated`.
std::vector<std::string> lines(const std::string& out, bool* unterminated = nullptr);

// A TOML basic string holding `s`, quotes included.
std::string toml_string(const std::string& s);

}  // namespace testing_support
