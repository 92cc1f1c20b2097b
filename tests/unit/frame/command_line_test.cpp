/*
 * Checks how the program's arguments become a program name and a command, and how a failed run
 * ends. Two tables drive program_name and read_command_line, which return their results, while
 * fail_run ends the process and is therefore tried in a child process by a death test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/cli.hpp"

namespace {

TEST(ProgramName, LastComponentOrAdapter) {
  struct Case {
    const char* name;
    const char* argv0;
    const char* expected;
  };
  // Slashes and single dots at the end are passed over before the last component is taken, so
  // bin/tool/. gives tool. When nothing is left, or that component is two dots, the fixed name
  // adapter is used.
  const std::vector<Case> cases = {
      {"missing", nullptr, "adapter"},
      {"empty", "", "adapter"},
      {"root", "/", "adapter"},
      {"dot dot", "..", "adapter"},
      {"ends in dot dot", "a/..", "adapter"},
      {"only dots", "./.", "adapter"},
      {"plain", "adapter-sql", "adapter-sql"},
      {"absolute", "/usr/lib/x/adapter-sql", "adapter-sql"},
      {"trailing slashes", "/usr/lib/x/adapter-sql//", "adapter-sql"},
      {"trailing dot", "bin/tool/.", "tool"},
      {"relative with dot", "./tool", "tool"},
      {"not UTF-8 is shown lossily", "/x/t\xff", "t\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame::program_name(c.argv0), c.expected) << c.name;
}

TEST(CommandLine, Table) {
  const std::string usage = "usage: prog --morvek-interface [1 --config <file>]";
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string expected;  // "version", "run:<path>", or the error message
  };
  // The shape of the arguments is judged before the version, so version 2 with a wrong option
  // yields the usage text. A version passes when it is 1 or starts with 1 and a full stop: 1.99
  // and 1. pass, 10.1 and 01 do not.
  const std::vector<Case> cases = {
      {"none", {}, usage},
      {"flag alone", {"--morvek-interface"}, "version"},
      {"flag in capitals", {"--MORVEK-INTERFACE"}, usage},
      {"flag with a version only", {"--morvek-interface", "1"}, usage},
      {"three", {"--morvek-interface", "1", "--config"}, usage},
      {"pass", {"--morvek-interface", "1", "--config", "/c.toml"}, "run:/c.toml"},
      {"five", {"--morvek-interface", "1", "--config", "/c.toml", "x"}, usage},
      {"config first", {"--config", "/c.toml", "--morvek-interface", "1"}, usage},
      {"wrong option", {"--morvek-interface", "1", "--conf", "/c.toml"}, usage},
      {"usage before version", {"--morvek-interface", "2", "--conf", "/c.toml"}, usage},
      {"not UTF-8", {"--morvek-interface", "1", "--config", "/c\xff"}, usage},
      {"1.0", {"--morvek-interface", "1.0", "--config", "p"}, "run:p"},
      {"1.7.3", {"--morvek-interface", "1.7.3", "--config", "p"}, "run:p"},
      {"1.99", {"--morvek-interface", "1.99", "--config", "p"}, "run:p"},
      {"1.", {"--morvek-interface", "1.", "--config", "p"}, "run:p"},
      {"2", {"--morvek-interface", "2", "--config", "p"}, "asked for protocol 2; this adapter speaks 1"},
      {"01", {"--morvek-interface", "01", "--config", "p"}, "asked for protocol 01; this adapter speaks 1"},
      {"v1", {"--morvek-interface", "v1", "--config", "p"}, "asked for protocol v1; this adapter speaks 1"},
      {"empty", {"--morvek-interface", "", "--config", "p"}, "asked for protocol ; this adapter speaks 1"},
      {"10 shown uncut", {"--morvek-interface", "10.1", "--config", "p"},
       "asked for protocol 10.1; this adapter speaks 1"},
      {"leading full stop", {"--morvek-interface", ".1", "--config", "p"},
       "asked for protocol .1; this adapter speaks 1"},
      {"space", {"--morvek-interface", "1 ", "--config", "p"}, "asked for protocol 1 ; this adapter speaks 1"},
  };
  for (const auto& c : cases) {
    const auto got = frame::read_command_line("prog", c.args);
    std::string seen;
    // Folds the three possible outcomes into one string, so a single comparison covers both the
    // kind of result and its content.
    if (!got) seen = got.error();
    else if (std::holds_alternative<frame::PrintVersion>(*got)) seen = "version";
    else seen = "run:" + std::get<frame::RunPass>(*got).config_path;
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(CommandLine, FailRunWritesTheLineAndExitsWithOne) {
  // The message keeps its inner line break and gains one at the end. The anchors tie the pattern
  // to everything written to standard error.
  EXPECT_EXIT(frame::fail_run("first\nsecond"), testing::ExitedWithCode(1), "^adapter-sql: first\nsecond\n$");
}

}  // namespace
