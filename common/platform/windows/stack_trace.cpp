/*
 * Captures up to 48 return addresses and turns them into text through DbgHelp, one line per frame;
 * the capture needs no lock, the symbol lookups share one. The type name of an exception is
 * demangled where the compiler's runtime offers that, and otherwise returned raw.
 */
#include "common/stack_trace.h"

#include <windows.h>
#include <dbghelp.h>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace common {

std::string stack_trace(int skip) {
  void* frames[48];
  // The extra 1 leaves out this function's own frame.
  USHORT count = ::CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 48, frames, nullptr);
  static std::mutex dbghelp_mutex;  // DbgHelp is single-threaded
  std::lock_guard lock(dbghelp_mutex);
  HANDLE process = ::GetCurrentProcess();
  // Runs once per process, under the lock taken above; if it fails, traces show plain addresses.
  static bool initialised = ::SymInitialize(process, nullptr, TRUE) != FALSE;
  std::string out;
  // The symbol's name runs on past the end of the structure, so the buffer has room for it behind.
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  for (USHORT i = 0; i < count; ++i) {
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 address = reinterpret_cast<DWORD64>(frames[i]);
    if (initialised && ::SymFromAddr(process, address, nullptr, symbol)) {
      out += std::string("  at ") + symbol->Name + "\n";
    } else {
      char line[32];
      std::snprintf(line, sizeof line, "  at 0x%llx\n", static_cast<unsigned long long>(address));
      out += line;
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string type_name_of(const std::exception& e) {
  const char* raw = typeid(e).name();
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(::abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return raw;
}

}  // namespace common
