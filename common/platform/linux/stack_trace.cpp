/*
 * Writes the current call stack as text, one line per frame, and names the dynamic type of an
 * exception; both pass their names through the same demangling.
 */
#include "common/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace common {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The result is allocated with malloc, hence `free`; a name that cannot be demangled is returned
  // unchanged.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

std::string stack_trace(int skip) {
  void* frames[48];
  int count = ::backtrace(frames, 48);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  if (!symbols) return {};
  std::string out;
  // Frame 0 is this function, so a `skip` of 0 starts at its caller.
  for (int i = skip + 1; i < count; ++i) {
    // "file(mangled+offset) [address]": demangle the name part.
    std::string line = symbols.get()[i];
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a name, as in "prog(+0x1a2)", stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = line.substr(0, open + 1) + demangle(line.substr(open + 1, plus - open - 1).c_str()) + line.substr(plus);
    }
    out += "  at " + line + "\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string type_name_of(const std::exception& e) { return demangle(typeid(e).name()); }

}  // namespace common
