/*
 * Starts the adapter as a child process with its standard streams on pipes, gathers its output
 * until both output pipes end or the time limit passes, then reaps it and reports its status, wall
 * time and peak memory. run_pass puts a configuration into a temporary directory and hands its
 * path to run_adapter. A launch's callbacks run on the calling thread, in the middle of
 * run_adapter. The remaining helpers split captured output into lines and quote text for a
 * configuration.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

std::string adapter_path() { return ADAPTER_BIN; }

Outcome run_adapter(const Launch& launch) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the child; only the duplicates made below as
  // 0, 1 and 2 survive the exec. If the child kept the write end of its own standard input, it
  // would never meet the end of it.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text;
  argv_text.push_back(launch.argv0.value_or(adapter_path()));
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so that vector must be complete by now: a later push_back
  // could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  // Sanitizer settings pass through so that a test build reports faults,
  // unless the launch sets them itself.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    const bool overridden = std::any_of(launch.env.begin(), launch.env.end(), [&](const auto& e) { return e.first == keep; });
    if (const char* v = std::getenv(keep); v != nullptr && !overridden) env_text.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : launch.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  const std::string path = adapter_path();
  // Taken before the spawn, so the time limit and the wall time include start-up and whatever
  // on_start takes.
  const auto started = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn failed: " + path);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (launch.address_space_limit) {
    // Set from outside, after the spawn: the adapter has not spoken to any
    // server yet, and what a limit is for comes from the server.
    const rlimit limit{*launch.address_space_limit, *launch.address_space_limit};
    if (prlimit(pid, RLIMIT_AS, &limit, nullptr) != 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      throw std::runtime_error("prlimit failed");
    }
  }
  if (launch.on_start) launch.on_start(pid);
  // While the parent held a write end, read() would not report the end of the output after the
  // child exits, and the loop below would run to the time limit.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (launch.stdin_text) {
    ssize_t ignored = write(in_pipe[1], launch.stdin_text->data(), launch.stdin_text->size());
    (void)ignored;
  }
  if (!launch.stdin_open) close(in_pipe[1]);

  Outcome outcome;
  const auto deadline = started + launch.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  bool& timed_out = outcome.timed_out;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe shows up here as POLLHUP even though only POLLIN was asked for; read() then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll() skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        // Passes all output so far, which may stop in the middle of a line. Nothing is read while
        // the callback runs, so one that sleeps lets the pipe fill up and acts as a host that
        // reads slowly.
        if (i == 0 && launch.on_output) launch.on_output(outcome.out);
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  rusage usage{};
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  if (launch.stdin_open) close(in_pipe[1]);
  outcome.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  outcome.peak_rss_kib = usage.ru_maxrss;
  // An exit with 1 gives 1; a kill at the time limit (SIGKILL, 9) gives 137.
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (timed_out) outcome.err += killed_note;
  return outcome;
}

Outcome run_pass(const std::string& config, std::vector<std::pair<std::string, std::string>> env) {
  // Lives until run_adapter has returned, so the file is there for the whole run.
  TempDir dir;
  const std::string path = dir.write("adapter.toml", config);
  Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", path};
  launch.env = std::move(env);
  return run_adapter(launch);
}

TempDir::TempDir() {
  // mkdtemp() replaces the six X in place, so the string afterwards holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "adapter-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const auto file = path_ / name;
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
  std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
  return file.string();
}

// "a\n\nb" gives "a", "" and "b" with `unterminated` true; "a\n" gives just "a" with false; empty
// input gives no lines and false.
std::vector<std::string> lines(const std::string& out, bool* unterminated) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) {
      result.push_back(out.substr(start));
      if (unterminated) *unterminated = true;
      return result;
    }
    result.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  if (unterminated) *unterminated = false;
  return result;
}

std::string toml_string(const std::string& s) {
  std::string q = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      q += buf;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

}  // namespace testing_support
