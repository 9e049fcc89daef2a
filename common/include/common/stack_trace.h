#pragma once
// The call stack at the point of the call, for error logs.

#include <exception>
#include <string>

namespace common {

// One frame per line, innermost first, after skipping `skip` frames of the caller's own;
// empty where the platform cannot tell.
std::string stack_trace(int skip = 0);

// The readable (demangled) name of the dynamic type of `e`.
std::string type_name_of(const std::exception& e);

}  // namespace common
