#pragma once
// A scripted database server (a Python script under tests/integration) run
// for one test: it prints the port it listens on, then a line per thing it
// has to report, and "end" when a session is over.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

// python3 on PATH, or empty when there is none.
inline std::string find_python() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/python3";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// True when the line is one whole JSON object with a string tag `t`.
inline bool is_record(const std::string& line) {
  simdjson::dom::parser parser;
  simdjson::dom::object record;
  if (parser.parse(line).get(record) != simdjson::SUCCESS) return false;
  std::string_view tag;
  return record["t"].get(tag) == simdjson::SUCCESS;
}

// Makes the throwaway certificates of scripts/make-test-certs below `dir`;
// gives their directory, or nothing when that failed.
inline std::string make_certs(const TempDir& dir) {
  const std::string certs = (dir.path() / "certs").string();
  const std::string make = "'" SOURCE_DIR "/scripts/make-test-certs' '" + certs + "'";
  return std::system(make.c_str()) == 0 ? certs : std::string();
}

// The records that open and close a pass.
inline const std::string hello_record =
    R"({"t":"hello","interface":1,"adapter":"morvek/sql","ends":true,"divisible":false,)"
    R"("address_space":"per-corpus","indexing":{"mode":"full_text"},"catalog_version":"sql-1"})";
inline const std::string done_record = R"({"t":"done","complete":true})";

// A pass's outcome as a failure shows it; the output goes through `redact`.
inline std::string describe(const Outcome& o, const std::function<std::string(const std::string&)>& redact) {
  return "status " + std::to_string(o.status) + ", " + std::to_string(o.wall.count()) + " ms, peak RSS " +
         std::to_string(o.peak_rss_kib / 1024) + " MiB\nstderr: " + redact(o.err) +
         "\nstdout (start): " + redact(o.out.substr(0, 400));
}

// Bounds the adapter's memory for a pass whose peak resident set is checked.
// Without sanitizers the address space is capped too, so that a length
// allocated up front fails at once instead of just being counted.
// AddressSanitizer keeps up to 256 MiB of freed memory aside to catch late
// uses; a small quarantine lets the peak resident set show what is held.
inline void bound_memory(Launch& launch) {
#ifndef ADAPTER_SANITIZED
  launch.address_space_limit = std::size_t{1} << 30;
#else
  const char* asan = std::getenv("ASAN_OPTIONS");
  launch.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16");
#endif
}

struct Records {
  std::vector<std::string> lines;
  int docs = 0;
};

// Standard output as the host reads it: every line a whole record in valid
// UTF-8, the first `hello`, the last ended by its line feed. What a failure
// prints of it goes through `redact`.
inline Records check_records(const std::string& name, const std::string& out, const std::string& hello,
                             const std::function<std::string(const std::string&)>& redact) {
  bool unterminated = false;
  Records r{.lines = lines(out, &unterminated)};
  EXPECT_FALSE(unterminated) << name << ": the last line has no line feed";
  if (r.lines.empty()) return r;
  EXPECT_EQ(redact(r.lines.front()), hello) << name;
  for (const auto& line : r.lines) {
    EXPECT_TRUE(is_record(line)) << name << ": not a whole record in valid UTF-8: " << redact(line.substr(0, 200));
    r.docs += line.starts_with(R"({"t":"doc",)") ? 1 : 0;
  }
  return r;
}

// The value of a field of /proc/PID/status ("Seccomp", "NoNewPrivs"), or "".
inline std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field + ":")) continue;
    const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

// Runs a pass that waits on its server and kills it once it has written
// `docs` documents, after `look` has seen the process (its id) at that
// moment. A pass that never writes them runs to the launch's time limit:
// the outcome then says timed_out.
inline Outcome killed_after(Launch launch, long docs, const std::function<void(pid_t)>& look = {}) {
  pid_t pid = -1;
  bool seen = false;
  launch.on_start = [&](pid_t started) { pid = started; };
  launch.on_output = [&](const std::string& out) {
    const auto written = lines(out);
    const auto count = std::count_if(written.begin(), written.end(),
                                     [](const std::string& line) { return line.starts_with(R"({"t":"doc",)"); });
    if (count < docs || seen) return;
    seen = true;
    if (look) look(pid);
    ::kill(pid, SIGKILL);
  };
  return run_adapter(launch);
}

// What the kernel said of a pass's confinement while it waited on its
// server: read once the pass had written `docs` documents, then it is killed.
struct Confinement {
  std::string seccomp, filters, no_new_privs;  // the /proc/PID/status fields
  Outcome outcome;
};
inline Confinement confinement_after(Launch launch, long docs) {
  Confinement c;
  c.outcome = killed_after(std::move(launch), docs, [&](pid_t pid) {
    c.seccomp = status_field(pid, "Seccomp");
    c.filters = status_field(pid, "Seccomp_filters");
    c.no_new_privs = status_field(pid, "NoNewPrivs");
  });
  return c;
}

// One script process, killed when the object goes away.
class ScriptedServer {
 public:
  // Runs `script` with `scenario` and, when `certs` is not empty, "--certs
  // certs". Its environment is `env` and PATH, nothing else.
  ScriptedServer(const std::string& python, const std::string& script, const std::string& scenario,
                 const std::string& certs, std::vector<std::string> env) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<std::string> args = {python, script, scenario};
    if (!certs.empty()) {
      args.push_back("--certs");
      args.push_back(certs);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    const auto lines = read_lines(1, std::chrono::seconds(10));
    if (!lines.empty()) port_ = lines[0];
  }

  ~ScriptedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Empty when the script did not start.
  const std::string& port() const { return port_; }

  // The lines the script printed until its session ended ("end" included),
  // the pipe closed or `wait` ran out.
  std::vector<std::string> session_lines(std::chrono::milliseconds wait) { return read_lines(1, wait); }

 private:
  // Reads lines until `ends` "end" lines have come (before the port is known:
  // one line of any kind), the pipe closes or `wait` runs out.
  std::vector<std::string> read_lines(int ends, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    int seen = 0;
    const bool first = port_.empty();
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (first) return lines;
        if (lines.back() == "end") ++seen;
      }
      if (seen >= ends) return lines;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return lines;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return lines;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_, pending_;
};

}  // namespace testing_support
