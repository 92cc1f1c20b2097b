#pragma once
// The command line the host starts the adapter with, and how a run ends.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace frame {

inline constexpr std::string_view interface_flag = "--morvek-interface";
inline constexpr std::string_view config_option = "--config";

// The name the usage line shows: the last component of the path the process
// was started under, or "adapter" when there is none (null, "", "/", "..").
std::string program_name(const char* argv0);

std::string usage_text(std::string_view program);

// Refuses a version whose part before the first full stop is not exactly "1".
base::Status check_version(std::string_view version);

struct PrintVersion {};
struct RunPass {
  std::string config_path;
};
using Command = std::variant<PrintVersion, RunPass>;

// What the arguments after the program name ask for, or the usage or version
// message to fail with. Arguments that are not UTF-8 are a usage error.
base::Result<Command> read_command_line(std::string_view program, std::span<const std::string_view> args);

// The one error line, "adapter-sql: {message}\n", as fail_run writes it.
std::string error_line(std::string_view message);

// Writes the error line to standard error and exits with status 1.
[[noreturn]] void fail_run(std::string_view message);

}  // namespace frame
