#pragma once
// A shared library opened by path, closed when the owner goes.

#include <filesystem>
#include <string>

namespace main_shell {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Opens the library; throws std::runtime_error with the loader's own text on failure.
  explicit DynamicLibrary(const std::filesystem::path& file);
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool is_open() const { return handle_ != nullptr; }
  // The exported symbol, or nullptr.
  void* symbol(const char* name) const;

  // File name of a module with this base name on this system ("utils" -> "utils.so").
  static std::string file_name(const std::string& base_name);

 private:
  void* handle_ = nullptr;
};

}  // namespace main_shell
