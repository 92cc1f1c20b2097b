#pragma once
// Included before everything else wherever the fuzz build compiles toml++ from
// its headers: the library's assertions are off, as in the packaged library
// (see CMakeLists.txt in this folder).
#define TOML_ASSERT(expr) static_cast<void>(0)
