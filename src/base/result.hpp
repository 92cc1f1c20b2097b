#pragma once
// Results are values: an operation returns what it made or the message the user will read.

#include <expected>
#include <string>
#include <utility>

namespace base {

// The text of an error as the user reads it after "adapter-sql: ".
using Error = std::string;

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// Shorthand for returning an error: `return base::fail("…");`
inline std::unexpected<Error> fail(Error message) { return std::unexpected<Error>(std::move(message)); }

}  // namespace base
