#pragma once
// Where the running program and its libraries live on disk.

#include <filesystem>

namespace common {

// Absolute path of the running executable file.
std::filesystem::path executable_path();

// Absolute path of the executable or shared library that contains `address`
// (a function or object of that file); empty when it cannot be told.
std::filesystem::path module_file_of(const void* address);

}  // namespace common
