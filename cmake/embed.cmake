# Turns the file INPUT into a C++ source OUTPUT that defines
# tls::builtin_roots_pem(), the bytes of INPUT as a string_view.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT}; do not edit.
#include <string_view>
namespace tls {
namespace {
constexpr char roots[${size} + 1] = {${bytes} '\\0'};
}
std::string_view builtin_roots_pem() { return {roots, ${size}}; }
}  // namespace tls
")
