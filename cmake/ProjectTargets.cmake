# Settings shared by every target of our own code.

# The linker: lld links the large debug and sanitizer test programs several times faster than
# the compilers' default GNU ld (scripts/setup.sh installs it). Another one (bfd, gold, mold) can
# be named; empty, or one the compiler cannot use, leaves the compiler's default. (The mingw-w64
# compilers of the Windows build accept -fuse-ld=lld but still run their own ld: left alone.)
set(RECEIVER_LINKER "lld" CACHE STRING "Linker for -fuse-ld= (lld, mold, gold, bfd) or empty for the compiler's default")
if(RECEIVER_LINKER AND NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${RECEIVER_LINKER}" RECEIVER_LINKER_USABLE_${RECEIVER_LINKER})
  if(RECEIVER_LINKER_USABLE_${RECEIVER_LINKER})
    add_link_options(-fuse-ld=${RECEIVER_LINKER})
  else()
    message(STATUS "Linker ${RECEIVER_LINKER} cannot be used here: the compiler's default links")
  endif()
endif()

function(receiver_target_settings target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX /utf-8)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    # GCC 12 reports -Wrestrict inside libstdc++ for `"text" + std::string` once optimised
    # (GCC bug 105651, fixed in 13); it stays a warning there instead of failing the build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
  if(WIN32)
    # No min/max macros from the system headers; the lean headers; Windows 10 calls.
    target_compile_definitions(${target} PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  endif()
  if(RECEIVER_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(RECEIVER_SANITIZE STREQUAL "fuzzer")
    # libFuzzer builds (clang): our code instrumented for coverage, ASan and UBSan; the fuzz
    # targets link the fuzzer's own main (tests/fuzz). Clang's extra warnings stay warnings here.
    # Without the function-type check of UBSan: with it, clang 14 cannot emit coroutines
    # ("Cannot represent a difference across sections").
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                                             -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-error)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(RECEIVER_SANITIZE STREQUAL "thread")
    # -Wno-tsan: Asio's fences are not modelled by ThreadSanitizer; GCC warns about each use.
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# A loadable module: a shared library named by its bare base name (receiver.so / receiver.dll),
# found by the launcher through the module search path.
function(receiver_add_module target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
  receiver_target_settings(${target})
endfunction()

# Adds platform/<os>/<name>.cpp for each name: one implementation of a platform facility per
# OS, chosen at build time.
function(receiver_platform_sources target)
  if(WIN32)
    set(os windows)
  else()
    set(os linux)
  endif()
  foreach(name ${ARGN})
    target_sources(${target} PRIVATE platform/${os}/${name}.cpp)
  endforeach()
endfunction()

# A benchmark program: built with the tests, never run as one, landing in build/bench.
function(receiver_add_bench target)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  receiver_target_settings(${target})
endfunction()
