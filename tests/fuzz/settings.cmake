# The initial cache of the fuzz build (scripts/fuzz uses it):
#   CXX=clang++-16 cmake -S . -B build/fuzz -C tests/fuzz/settings.cmake
# libstdc++ 12 declares std::expected only for a compiler that announces C++20
# concepts, which clang 16 implements without announcing.
set(ADAPTER_FUZZ ON CACHE BOOL "")
set(ADAPTER_TESTS OFF CACHE BOOL "")
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g" CACHE STRING "")
set(CMAKE_CXX_FLAGS
    "-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -D_GLIBCXX_ASSERTIONS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ignorelist.txt"
    CACHE STRING "")
