#pragma once
// Where scripts/mariadb-server put the MariaDB test servers, and passes
// against them that never show a password.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace my_servers {

// The value of an ADAPTER_TEST_MY_* variable; records
// a failure naming the script when it is missing.
inline std::string setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the servers with `scripts/mariadb-server start DIR` and "
                  << "`source DIR/env` before running the MySQL integration tests";
    return {};
  }
  return v;
}

inline bool ready() {
  for (const char* name : {"ADAPTER_TEST_MY_HOST", "ADAPTER_TEST_MY_PORT", "ADAPTER_TEST_MY_PORT_NOTLS",
                           "ADAPTER_TEST_MY_PORT_SELFSIGNED", "ADAPTER_TEST_MY_PORT_WRONGHOST",
                           "ADAPTER_TEST_MY_PORT_VICTIM", "ADAPTER_TEST_MY_VICTIM_PIDFILE", "ADAPTER_TEST_MY_DB",
                           "ADAPTER_TEST_MY_CERTS", "ADAPTER_TEST_MY_NATIVE_USER", "ADAPTER_TEST_MY_NATIVE_PASSWORD",
                           "ADAPTER_TEST_MY_ED25519_USER", "ADAPTER_TEST_MY_ED25519_PASSWORD"}) {
    if (setting(name).empty()) return false;
  }
  return true;
}

// Every password the servers know, replaced, so that printed output never holds one.
inline std::string redact(std::string text) {
  for (const char* name : {"ADAPTER_TEST_MY_NATIVE_PASSWORD", "ADAPTER_TEST_MY_ED25519_PASSWORD"}) {
    const char* secret = std::getenv(name);
    if (secret == nullptr || *secret == '\0') continue;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, std::strlen(secret), "<password>");
  }
  return text;
}

struct Account {
  const char* user_variable;
  const char* password_variable;
};
inline constexpr Account native{"ADAPTER_TEST_MY_NATIVE_USER", "ADAPTER_TEST_MY_NATIVE_PASSWORD"};
inline constexpr Account ed25519{"ADAPTER_TEST_MY_ED25519_USER", "ADAPTER_TEST_MY_ED25519_PASSWORD"};

// A connection URL for the instance whose port is in `port_variable`.
inline std::string dsn(const char* port_variable, const Account& account = native, const std::string& scheme = "mysql",
                       const std::string& host = setting("ADAPTER_TEST_MY_HOST"), const std::string& suffix = "") {
  return scheme + "://" + setting(account.user_variable) + ":" + setting(account.password_variable) + "@" + host + ":" +
         setting(port_variable) + "/" + setting("ADAPTER_TEST_MY_DB") + suffix;
}

// A connection URL for the native account at 127.0.0.1 and `port` (a
// forwarder's of the test's own, say), `suffix` appended.
inline std::string dsn_at_port(const std::string& port, const std::string& suffix = "") {
  return "mysql://" + setting(native.user_variable) + ":" + setting(native.password_variable) + "@127.0.0.1:" + port +
         "/" + setting("ADAPTER_TEST_MY_DB") + suffix;
}

// Runs a pass with `dsn` handed over through the environment and `rest` as the
// remaining configuration; the outcome comes back with passwords redacted.
inline testing_support::Outcome pass(const std::string& dsn, const std::string& rest) {
  auto outcome = testing_support::run_pass("corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\n" + rest, {{"ADAPTER_DSN", dsn}});
  outcome.out = redact(outcome.out);
  outcome.err = redact(outcome.err);
  return outcome;
}

inline std::string query(const std::string& sql) { return "query = " + testing_support::toml_string(sql) + "\n"; }

// Standard output and error as a failure message may show them.
inline std::string shown(const testing_support::Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstderr: " + redact(o.err) + "\nstdout (start): " +
         redact(o.out.substr(0, 600));
}

// The lines after the hello record.
inline std::vector<std::string> records(const testing_support::Outcome& outcome) {
  auto all = testing_support::lines(outcome.out);
  if (!all.empty() && all.front().starts_with("{\"t\":\"hello\"")) all.erase(all.begin());
  return all;
}

}  // namespace my_servers
