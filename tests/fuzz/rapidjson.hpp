#pragma once
// RapidJSON as the fuzz targets include it, to read back what the program
// writes with another library than the one the program reads `extra` with.

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

// RapidJSON 1.1's parse stack starts with no memory at all, and its growth
// check adds the wanted size to that null pointer before it allocates:
// undefined behaviour on the first string, container or value of the first
// parse. The check for the element types the reader and the document push,
// made by comparing the room left instead. These must be seen before any
// parse is compiled, so they stand here, before the code that includes this.
namespace rapidjson::internal {

template <class T>
inline bool stack_has_room(const char* top, const char* end, std::size_t count) {
  return static_cast<std::size_t>(end - top) >= sizeof(T) * count;
}

template <>
template <>
inline void Stack<CrtAllocator>::Reserve<char>(std::size_t count) {
  if (!stack_has_room<char>(stackTop_, stackEnd_, count)) Expand<char>(count);
}

template <>
template <>
inline void Stack<CrtAllocator>::Reserve<SizeType>(std::size_t count) {
  if (!stack_has_room<SizeType>(stackTop_, stackEnd_, count)) Expand<SizeType>(count);
}

template <>
template <>
inline void Stack<CrtAllocator>::Reserve<Value>(std::size_t count) {
  if (!stack_has_room<Value>(stackTop_, stackEnd_, count)) Expand<Value>(count);
}

}  // namespace rapidjson::internal
