// Prints the SQL text the adapter runs for a query, composed by the adapter's
// own code, so that the benchmark's other clients run exactly that text.
//   bench_compose_sql postgresql|mysql QUERY [CURSOR_COLUMN [RESUME_CURSOR]]

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/source_kind.hpp"
#include "rows/compose.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fputs("usage: bench_compose_sql postgresql|mysql QUERY [CURSOR_COLUMN [RESUME_CURSOR]]\n", stderr);
    return 2;
  }
  const std::string_view dialect = argv[1];
  if (dialect != "postgresql" && dialect != "mysql") {
    std::fprintf(stderr, "bench_compose_sql: no dialect %s\n", argv[1]);
    return 2;
  }
  const auto kind = dialect == "postgresql" ? base::SourceKind::PostgreSql : base::SourceKind::MySql;
  const std::optional<std::string> cursor_column = argc > 3 ? std::optional<std::string>(argv[3]) : std::nullopt;
  const std::optional<std::string> resume_cursor = argc > 4 ? std::optional<std::string>(argv[4]) : std::nullopt;
  const auto sql = rows::compose_query(kind, argv[2], cursor_column, resume_cursor);
  if (!sql) {
    std::fprintf(stderr, "bench_compose_sql: %s\n", sql.error().c_str());
    return 1;
  }
  std::fwrite(sql->data(), 1, sql->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
