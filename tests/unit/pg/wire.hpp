#pragma once
// Server messages as bytes, for scripting what a PostgreSQL server sends.

#include <cstdint>
#include <initializer_list>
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

inline std::string parameter(std::string_view name, std::string_view value) { return message('S', z(name) + z(value)); }
// A NoticeResponse whose message is `size` bytes long.
inline std::string notice(std::size_t size) {
  return message('N', z("SNOTICE") + z("M" + std::string(size, 'n')) + z(""));
}
inline std::string description(std::initializer_list<std::string_view> names) {
  std::string body = i16(static_cast<std::int16_t>(names.size()));
  for (auto n : names) body += field(n);
  return message('T', body);
}
inline std::string data_row(std::initializer_list<std::string_view> values) {
  std::string body = i16(static_cast<std::int16_t>(values.size()));
  for (auto v : values) body += i32(static_cast<std::int32_t>(v.size())) + std::string(v);
  return message('D', body);
}
inline std::string complete(std::string_view tag) { return message('C', z(tag)); }

}  // namespace wire
