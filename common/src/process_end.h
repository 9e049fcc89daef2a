#pragma once
// Whether the process is already ending with its other threads gone.
//
// On Windows, `ExitProcess` (also reached through `exit`, `_Exit` and a return from `main`)
// ends every other thread before the libraries' static objects are torn down, without
// releasing what those threads held. A library's teardown that joins or waits for one of its
// threads, or takes a lock one of them may have held, then never returns. Elsewhere the static
// objects go while the threads still run, and joining them is what keeps them off freed state.

#if defined(_WIN32)
#include <windows.h>
#endif

namespace common::detail {

inline bool other_threads_ended() noexcept {
#if defined(_WIN32)
  using Query = BOOLEAN(WINAPI*)();
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != FALSE;
#else
  return false;
#endif
}

}  // namespace common::detail
