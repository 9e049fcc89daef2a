# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the posix thread model, for
# std::thread and std::mutex), run under wine:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries and packages come only from the mingw root; programs (wine, python) from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RECEIVER_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${RECEIVER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RECEIVER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RECEIVER_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RECEIVER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's discovery) run under wine.
find_program(RECEIVER_WINE NAMES wine64 wine)
if(RECEIVER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RECEIVER_WINE})
endif()
