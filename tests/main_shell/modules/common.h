#pragma once
// Test modules leave marks as files beside themselves, so a test can tell what ran.

#include <filesystem>
#include <fstream>
#include <string>

#include "common/process_paths.h"

namespace test_module {

inline std::filesystem::path own_dir() {
  return common::module_file_of(reinterpret_cast<const void*>(&own_dir)).parent_path();
}

inline void mark(const std::string& name, const std::string& content = "1") {
  std::ofstream(own_dir() / name) << content;
}

}  // namespace test_module
