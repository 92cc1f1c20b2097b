#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/os.hpp"
#include "confine/confine.hpp"
#include "frame/cli.hpp"
#include "frame/run.hpp"
#include "mysql/reader.hpp"
#include "pg/reader.hpp"
#include "records/record.hpp"
#include "records/writer.hpp"

namespace {

// A pipe of the default 64 KiB holds a quarter of one block of records, so
// every block waits on the host's reading, a hand-over between processes
// each time; a larger one lets the adapter run ahead of a reader that takes
// its time. Best
// effort: the system may refuse it, and only a pipe is grown, never shrunk.
void enlarge_output_pipe(int fd) {
  constexpr int wanted = 1024 * 1024;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && now < wanted) (void)::fcntl(fd, F_SETPIPE_SZ, wanted);
}

// Everything after the broken-pipe signal. `out` is set once records may be
// buffered, so that the entry can still hand them over when a run is cut short.
int run_entry(int argc, char** argv, std::optional<records::Writer>& out) {
  const std::string program = frame::program_name(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto command = frame::read_command_line(program, args);
  if (!command) frame::fail_run(command.error());

  if (std::holds_alternative<frame::PrintVersion>(*command)) {
    const std::string line = std::to_string(records::interface_version) + "\n";
    ssize_t n;
    do {
      n = ::write(STDOUT_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) frame::fail_run(n < 0 ? base::os_reason(errno) : "short write");
    return 0;
  }

  // Records are handed over in blocks of up to 256 KiB rather than one write
  // per line; the row sink's idle() lets them go before every wait on the
  // database, so the host never waits on a record that is finished.
  enlarge_output_pipe(STDOUT_FILENO);
  out.emplace(STDOUT_FILENO, records::Writer::Flush::WhenFull);
  const frame::Readers readers{pg::read_postgresql, mysql::read_mysql};
  // The pass confines itself as it goes (confine/confine.hpp).
  const frame::Confinement confinement{
      [](const frame::Confinement::Reach& reach) {
        return confine::before_connecting({reach.tcp_ports, reach.unix_sockets, reach.files}).every_thread;
      },
      [] { (void)confine::session_ready(); }};
  const auto done =
      frame::run_pass(std::get<frame::RunPass>(*command).config_path, *out, readers, STDERR_FILENO, confinement);
  // Whatever was written reaches the host before the error line; a failure to
  // hand it over does not replace the run's own error.
  const auto flushed = out->flush();
  if (!done) frame::fail_run(done.error());
  if (!flushed) frame::fail_run(flushed.error());
  return 0;
}

// The records finished before an exception reached the entry; the writer
// holds only whole lines. Nothing more is tried if even that fails.
void hand_over(std::optional<records::Writer>& out) noexcept {
  try {
    if (out) (void)out->flush();
  } catch (...) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A host that stops reading must see a failed write and the error line,
  // not a process killed without a word.
  ::signal(SIGPIPE, SIG_IGN);

  // Errors travel as values; what arrives here as an exception is a failed
  // allocation (or a library fault), and it ends the run like any error rather
  // than as an abort without a word.
  std::optional<records::Writer> out;
  try {
    return run_entry(argc, argv, out);
  } catch (const std::bad_alloc&) {
    hand_over(out);
    frame::fail_run("out of memory");
  } catch (const std::exception& e) {
    hand_over(out);
    frame::fail_run(e.what());
  } catch (...) {
    hand_over(out);
    frame::fail_run("an unexpected failure");
  }
}
