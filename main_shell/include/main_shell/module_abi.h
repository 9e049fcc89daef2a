#pragma once
// The binary interface between the launcher and the modules it loads.
//
// A module is a shared library named by its base name (`receiver.so`, `receiver.dll`). Its
// attributes are exported C functions. Calls that can fail use one shape: they return 0 on
// success, and on failure write a NUL-terminated UTF-8 message into the caller's buffer and
// return non-zero. Exceptions never cross the boundary.
//
// Well-known attributes:
//   module_init  optional; the module's initialisation, run once right after loading
//   module_main  the business module's entry `main` (the name `main` belongs to the program)
//
// Initialisation that can fail belongs in `module_init`: a static constructor that throws
// ends the process.

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string_view>

#if defined(_WIN32)
#define MAIN_SHELL_EXPORT extern "C" __declspec(dllexport)
#else
#define MAIN_SHELL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace main_shell::abi {

// A worker task: gets the arguments after the module and entry names, gives the exit status.
using WorkerEntry = int (*)(int argc, const char* const* argv);

inline constexpr const char* kInitSymbol = "module_init";
inline constexpr const char* kMainSymbol = "module_main";
inline constexpr std::size_t kErrorSize = 4096;

// Copies `text` into `out`, cut at a character boundary when it does not fit.
inline void write_error(char* out, std::size_t size, std::string_view text) noexcept {
  if (out == nullptr || size == 0) return;
  std::size_t n = text.size() < size ? text.size() : size - 1;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  for (std::size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = '\0';
}

template <class Fn>
int guarded(char* error, std::size_t error_size, Fn&& fn) noexcept {
  try {
    fn();
    return 0;
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, "unknown failure");
  }
  return 1;
}

}  // namespace main_shell::abi

// Exports a callable without arguments as the module's initialisation.
#define MAIN_SHELL_MODULE_INIT(...)                                         \
  MAIN_SHELL_EXPORT int module_init(char* error, std::size_t error_size) { \
    return ::main_shell::abi::guarded(error, error_size, __VA_ARGS__);      \
  }

namespace main_shell::abi {

// Runs a worker task's body: a failure is written to standard error and ends the task with
// status 1, so no exception crosses the C boundary.
template <class Fn>
int guarded_task(const char* name, int argc, const char* const* argv, Fn&& fn) noexcept {
  try {
    return fn(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker task %s failed: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "worker task %s failed\n", name);
  }
  return 1;
}

}  // namespace main_shell::abi

// Exports `fn(int argc, const char* const* argv) -> int` as the worker task `name`.
#define MAIN_SHELL_WORKER_TASK(name, ...)                                                \
  MAIN_SHELL_EXPORT int name(int argc, const char* const* argv) {                       \
    return ::main_shell::abi::guarded_task(#name, argc, argv, __VA_ARGS__);              \
  }

// Exports a callable without arguments as the business module's entry `main`.
#define MAIN_SHELL_MODULE_MAIN(...)                                         \
  MAIN_SHELL_EXPORT int module_main(char* error, std::size_t error_size) { \
    return ::main_shell::abi::guarded(error, error_size, __VA_ARGS__);      \
  }
