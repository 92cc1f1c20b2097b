#pragma once
// Server messages as bytes, for scripting what a PostgreSQL server sends.

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

inline std::string i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
inline std::string i16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  return {static_cast<char>(u >> 8), static_cast<char>(u)};
}
inline std::string z(std::string_view s) { return std::string(s) + '\0'; }
inline std::string message(char type, const std::string& body) {
  return std::string(1, type) + i32(static_cast<std::int32_t>(body.size() + 4)) + body;
}
// One RowDescription field: name and the 18 fixed bytes, the last two its
// format (0 text, 1 binary).
inline std::string field(std::string_view name, std::int16_t format = 0) {
  return z(name) + i32(0) + i16(0) + i32(25) + i16(-1) + i32(-1) + i16(format);
}

}  // namespace wire
