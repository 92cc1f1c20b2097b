#pragma once

namespace base {

// Which database a data source names; it selects the reader and the SQL dialect.
enum class SourceKind { PostgreSql, MySql };

}  // namespace base
