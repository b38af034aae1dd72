# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-threads
# variant: the win32-threads one lacks std::mutex and std::thread).
#   Qt-free layers (run under Wine):
#     cmake -S . -B build-wine -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZELVIK_QT_FREE=ON
#   The agent, against a Qt for Windows built by the same compiler:
#     cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#           -DZELVIK_WINDOWS_QT=<Qt prefix> -DQT_HOST_PATH=/usr \
#           -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/<host triplet>/cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Packages are looked up only inside these roots, never in the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(ZELVIK_WINDOWS_QT)
    list(APPEND CMAKE_FIND_ROOT_PATH "${ZELVIK_WINDOWS_QT}")
    list(APPEND CMAKE_PREFIX_PATH "${ZELVIK_WINDOWS_QT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann/json is header-only and target-independent. The host's package
# cannot be used as is: its target adds /usr/include, whose glibc headers
# would shadow mingw's. This config exposes only the json headers.
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-nlohmann_json" CACHE PATH
    "nlohmann_json config for the mingw cross build")
