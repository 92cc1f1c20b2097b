#pragma once
// Where scripts/pg-server put the PostgreSQL test servers, and small helpers
// to prepare their data and run passes against them without ever showing a
// password.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace pg_servers {

// The value of an ADAPTER_TEST_PG_* variable; records
// a failure naming the script when it is missing.
inline std::string setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the servers with `scripts/pg-server start DIR` and "
                  << "`source DIR/env` before running the PostgreSQL integration tests";
    return {};
  }
  return v;
}

inline bool ready() {
  for (const char* name : {"ADAPTER_TEST_PG_HOST", "ADAPTER_TEST_PG_PORT", "ADAPTER_TEST_PG_SOCKET_DIR",
                           "ADAPTER_TEST_PG_CERTS", "ADAPTER_TEST_PG_PSQL", "ADAPTER_TEST_PG_SCRAM_PASSWORD"}) {
    if (setting(name).empty()) return false;
  }
  return true;
}

// Every password the servers know, to keep them out of printed output.
inline std::string redact(std::string text) {
  for (const char* name : {"ADAPTER_TEST_PG_SCRAM_PASSWORD", "ADAPTER_TEST_PG_MD5_PASSWORD", "ADAPTER_TEST_PG_DMY_PASSWORD"}) {
    const char* secret = std::getenv(name);
    if (secret == nullptr || *secret == '\0') continue;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, std::strlen(secret), "<password>");
  }
  return text;
}

// A psql command line that runs the SQL in `file` as the administrator over
// the Unix socket of the instance on `port`, stopping at the first error.
inline std::string admin_psql(const std::string& file, const std::string& database, const std::string& port) {
  return "'" + setting("ADAPTER_TEST_PG_PSQL") + "' -X -q -At -v ON_ERROR_STOP=1 -h '" +
         setting("ADAPTER_TEST_PG_SOCKET_DIR") + "' -p " + port + " -U postgres -d '" + database + "' -f '" + file + "'";
}

// Runs SQL as the administrator over the Unix socket of the instance on `port`.
inline void admin_sql(const std::string& sql, const std::string& database = setting("ADAPTER_TEST_PG_DATABASE"),
                      const std::string& port = setting("ADAPTER_TEST_PG_PORT")) {
  testing_support::TempDir dir;
  const std::string command = admin_psql(dir.write("setup.sql", sql), database, port) + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "setup failed: " << sql.substr(0, 200);
}

// The first line of what an administrator's query prints (its first row, fields
// joined by '|'), or "" when it prints nothing or fails.
inline std::string admin_value(const std::string& sql, const std::string& port = setting("ADAPTER_TEST_PG_PORT"),
                               const std::string& database = setting("ADAPTER_TEST_PG_DATABASE")) {
  testing_support::TempDir dir;
  const std::string command = admin_psql(dir.write("query.sql", sql), database, port) + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out.substr(0, out.find('\n'));
}

// The major version of the servers scripts/pg-server started, 0 when unknown.
inline int major_version() {
  const char* v = std::getenv("ADAPTER_TEST_PG_VERSION");
  return v == nullptr ? 0 : std::atoi(v);
}

struct Pass {
  std::string dsn;  // handed to the adapter through env:ADAPTER_DSN
  std::string query = "select 'a' as address, 'b' as text";
  std::optional<std::string> cursor_column, cursor, tls_ca;
  std::optional<std::string> detail = std::nullopt;  // ADAPTER_SQL_DETAIL, when set
};

inline std::string config_of(const Pass& pass) {
  using testing_support::toml_string;
  std::string config = "corpus = \"pg\"\ndsn = \"env:ADAPTER_DSN\"\nquery = " + toml_string(pass.query) + "\n";
  if (pass.cursor_column) config += "cursor_column = " + toml_string(*pass.cursor_column) + "\n";
  if (pass.cursor) config += "cursor = " + toml_string(*pass.cursor) + "\n";
  if (pass.tls_ca) config += "tls_ca = " + toml_string(*pass.tls_ca) + "\n";
  return config;
}

inline testing_support::Outcome run(const Pass& pass) {
  std::vector<std::pair<std::string, std::string>> env = {{"ADAPTER_DSN", pass.dsn}};
  if (pass.detail) env.emplace_back("ADAPTER_SQL_DETAIL", *pass.detail);
  return testing_support::run_pass(config_of(pass), std::move(env));
}

// A pass during which `on_output` sees standard output as it grows, as the host
// sees it while the pass still runs.
inline testing_support::Outcome run_observed(const Pass& pass, std::function<void(const std::string&)> on_output,
                                             std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
  testing_support::TempDir dir;
  testing_support::Launch launch;
  launch.args = {"--morvek-interface", "1", "--config", dir.write("adapter.toml", config_of(pass))};
  launch.env = {{"ADAPTER_DSN", pass.dsn}};
  launch.timeout = timeout;
  launch.on_output = std::move(on_output);
  return testing_support::run_adapter(launch);
}

// A key=value connection text for the main instance; `extra` is appended.
inline std::string dsn(const std::string& user, const std::optional<std::string>& password,
                       const std::string& extra = "", const std::string& port = setting("ADAPTER_TEST_PG_PORT")) {
  std::string text = "host=localhost port=" + port + " dbname=" + setting("ADAPTER_TEST_PG_DATABASE") + " user=" + user;
  if (password) text += " password=" + *password;
  if (!extra.empty()) text += " " + extra;
  return text;
}

inline std::string scram_dsn(const std::string& extra = "", const std::string& port = setting("ADAPTER_TEST_PG_PORT")) {
  return dsn(setting("ADAPTER_TEST_PG_SCRAM_USER"), setting("ADAPTER_TEST_PG_SCRAM_PASSWORD"), extra, port);
}

inline std::string cert(const std::string& name) { return setting("ADAPTER_TEST_PG_CERTS") + "/" + name; }

// A listening TCP socket on 127.0.0.1 and a port the system chose, for a
// test that plays a server itself; -1 on failure (recorded).
inline int loopback_listener(std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no loopback listener";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

// Standard output and error as a failure message may show them.
inline std::string shown(const testing_support::Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstderr: " + redact(o.err) + "\nstdout (start): " +
         redact(o.out.substr(0, 600));
}

inline std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace pg_servers
