/*
 * Turns the process's arguments into a version request or a run with a configuration path, and
 * ends a failed run with one line on standard error. read_command_line checks encoding, then
 * shape, then version, and returns each failure as a value; only fail_run writes or exits. The
 * name in the usage line comes from program_name, which the caller passes in.
 */
#include "frame/cli.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/unicode.hpp"
#include "records/record.hpp"

namespace frame {

std::string program_name(const char* argv0) {
  if (argv0 == nullptr) return "adapter";
  const std::string_view path = argv0;
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty and "." parts are passed over, so "/opt/x/./" gives "x"; ".." is kept, so "bin/.."
    // falls back to "adapter" instead of naming "bin".
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return "adapter";
  std::string name;
  base::append_utf8_lossy(name, last);
  return name;
}

std::string usage_text(std::string_view program) {
  return "usage: " + std::string(program) + " " + std::string(interface_flag) + " [" +
         std::to_string(records::interface_version) + " " + std::string(config_option) + " <file>]";
}

base::Status check_version(std::string_view version) {
  const std::string ours = std::to_string(records::interface_version);
  // Without a full stop find gives npos and substr keeps the whole text: "1" and "1.7" pass,
  // "10.2", "01" and "" do not.
  if (version.substr(0, version.find('.')) == ours) return {};
  return base::fail("asked for protocol " + std::string(version) + "; this adapter speaks " + ours);
}

base::Result<Command> read_command_line(std::string_view program, std::span<const std::string_view> args) {
  for (const std::string_view arg : args) {
    if (!base::is_valid_utf8(arg)) return base::fail(usage_text(program));
  }
  if (args.size() == 1 && args[0] == interface_flag) return PrintVersion{};
  if (args.size() == 4 && args[0] == interface_flag && args[2] == config_option) {
    if (auto ok = check_version(args[1]); !ok) return base::fail(ok.error());
    return RunPass{std::string(args[3])};
  }
  return base::fail(usage_text(program));
}

// fail_run spells the same prefix itself, so the two must change together.
std::string error_line(std::string_view message) { return "adapter-sql: " + std::string(message) + "\n"; }

void fail_run(std::string_view message) {
  // Written from its parts, without building the line: this also reports that
  // memory ran out, when a further allocation may fail as well.
  constexpr std::string_view prefix = "adapter-sql: ";
  iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                   {const_cast<char*>(message.data()), message.size()},
                   {const_cast<char*>("\n"), 1}};
  iovec* next = parts;
  int count = 3;
  while (count > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nowhere left to report to; the status still says it failed
    auto done = static_cast<std::size_t>(n);
    // After a short write of 15 bytes, the 13-byte prefix is dropped and the message resumes at
    // its third byte. The >= also drops an empty message.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  // Runs no destructors or exit handlers, so buffered records must be flushed before the call.
  std::_Exit(1);
}

}  // namespace frame
