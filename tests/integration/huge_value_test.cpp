// One huge value from either database: its record is exact, and the pass
// holds about the received row and the output buffer, not copies of it.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "mysql_servers.hpp"
#include "pg_servers.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace {

// 48 MiB: the receive buffers double up to 64 MiB on their way and hold
// the row whole, so a pass peaks about 69 MiB above one with a small row
// (the doubling's copy, the output buffer, the allocator's own). A copy of
// the value anywhere takes another 48 MiB (117 MiB measured).
constexpr std::size_t value_size = std::size_t{48} << 20;
constexpr long margin_kib = 36 * 1024;

struct Case {
  const char* name;
  bool (*ready)();
  std::string (*dsn)();
  std::string (*redact)(std::string);
};

std::string pg_dsn() { return pg_servers::scram_dsn("sslmode=disable"); }
std::string my_dsn() { return my_servers::dsn("ADAPTER_TEST_MY_PORT_NOTLS"); }

// A pass whose one row holds a text of `size` bytes: a quotation mark first
// and a reverse solidus last, which both databases here read as one
// character in a string literal.
testing_support::Outcome pass_with(const Case& c, std::size_t size) {
  const std::string sql = "select 'a' as address, concat('\"', repeat('x', " + std::to_string(size - 2) +
                          "), '\\') as text";
  const testing_support::TempDir dir;
  testing_support::Launch launch;
  const std::string config =
      "corpus = \"c\"\ndsn = \"env:ADAPTER_DSN\"\nquery = " + testing_support::toml_string(sql) + "\n";
  launch.args = {"--morvek-interface", "1", "--config", dir.write("pass.toml", config)};
  launch.env = {{"ADAPTER_DSN", c.dsn()}};
  testing_support::bound_memory(launch);
  return testing_support::run_adapter(launch);
}

TEST(HugeValue, HeldAboutOnce) {
  const Case cases[] = {
      {"postgresql", pg_servers::ready, pg_dsn, pg_servers::redact},
      {"mysql", my_servers::ready, my_dsn, my_servers::redact},
  };
  for (const Case& c : cases) {
    if (!c.ready()) continue;
    // What the build itself takes (about 45 MiB with sanitizers) is measured, not assumed.
    const testing_support::Outcome small = pass_with(c, 1024);
    ASSERT_EQ(small.status, 0) << c.name << ": " << testing_support::describe(small, c.redact);
    const testing_support::Outcome o = pass_with(c, value_size);
    const std::string shown = testing_support::describe(o, c.redact);
    ASSERT_EQ(o.status, 0) << c.name << ": " << shown;
    // The value's two escapes are checked where they stand, and its length.
    const std::string head = testing_support::hello_record + "\n" + R"({"t":"doc","address":"a","text":"\"xxxx)";
    const std::string tail = "xxxx\\\\\"}\n" + testing_support::done_record + "\n";
    const std::size_t line = std::string_view(R"({"t":"doc","address":"a","text":)").size() + value_size + 6;
    EXPECT_EQ(o.out.size(), testing_support::hello_record.size() + 1 + line + testing_support::done_record.size() + 1)
        << c.name;
    EXPECT_TRUE(o.out.starts_with(head)) << c.name << ": " << shown;
    EXPECT_TRUE(o.out.ends_with(tail)) << c.name << ": " << shown;
    EXPECT_LE(o.peak_rss_kib - small.peak_rss_kib, static_cast<long>(value_size / 1024) + margin_kib)
        << c.name << ": " << shown << "\nwith a small row: " << small.peak_rss_kib / 1024 << " MiB";
  }
}

}  // namespace
