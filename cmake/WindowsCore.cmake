# The Windows core build (cross-compiled with cmake/mingw-w64.cmake, tested under wine): what
# needs no Qt, GStreamer, FFmpeg, OpenCV or curl. `common`, the launcher library and a launcher
# whose load-failure dialog is MessageBoxW, the Windows units of every module (grabbers, WASAPI
# capture, input injection, browser start, worker processes, data lock, paths) and the suites
# that cover them.

find_package(Threads REQUIRED)

# Header-only libraries of the build machine, reached through a folder that holds only them
# (never the whole system include folder, whose C library headers are not Windows ones).
set(RECEIVER_HOST_INCLUDE /usr/include CACHE PATH "Folder with nlohmann/, spdlog/, fmt/ and asio.hpp")
set(third_party ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${third_party})
foreach(entry nlohmann spdlog fmt asio asio.hpp)
  if(NOT EXISTS ${RECEIVER_HOST_INCLUDE}/${entry})
    message(FATAL_ERROR "${RECEIVER_HOST_INCLUDE}/${entry} is missing (see scripts/setup.sh)")
  endif()
  file(CREATE_LINK ${RECEIVER_HOST_INCLUDE}/${entry} ${third_party}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${third_party})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# spdlog with its formatting library header-only, file names as UTF-16 so the log file opens
# through the wide file calls.
add_library(spdlog INTERFACE)
target_include_directories(spdlog SYSTEM INTERFACE ${third_party})
target_compile_definitions(spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES)
add_library(spdlog::spdlog ALIAS spdlog)

add_library(receiver_asio INTERFACE)
target_include_directories(receiver_asio SYSTEM INTERFACE ${third_party})
target_compile_definitions(receiver_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

add_subdirectory(common)
add_subdirectory(main_shell)

# Screen capture of the remote desktop: the GDI and duplication back-ends and the screen source.
include(${PROJECT_SOURCE_DIR}/webrtc_remote/screen_capture.cmake)
add_library(webrtc_remote_capture SHARED)
webrtc_remote_add_screen_capture(webrtc_remote_capture)
target_include_directories(webrtc_remote_capture PUBLIC ${PROJECT_SOURCE_DIR}/webrtc_remote/include)
target_link_libraries(webrtc_remote_capture PUBLIC common Threads::Threads)
receiver_target_settings(webrtc_remote_capture)

if(RECEIVER_BUILD_TESTS)
  enable_testing()
  # GoogleTest from its Debian source package, compiled with this toolchain.
  set(RECEIVER_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${RECEIVER_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(tests/windows)
endif()
