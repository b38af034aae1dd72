# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-threads
# variant: the win32-threads one lacks std::mutex and std::thread).
# Used for the Qt-free configuration that runs under Wine:
#   cmake -S . -B build-wine -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZELVIK_QT_FREE=ON
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the test programs run in a bare Wine prefix that has no
# libstdc++/libgcc/winpthread DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# nlohmann/json is header-only and target-independent. The host's package
# cannot be used as is: its target adds /usr/include, whose glibc headers
# would shadow mingw's. This config exposes only the json headers.
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-nlohmann_json" CACHE PATH
    "nlohmann_json config for the mingw cross build")
