/*
 * Wraps one module handle from LoadLibraryExW, freed on destruction or when another library is
 * moved in; a null handle means nothing is loaded. A failed load throws with the file name and the
 * system's message as UTF-8.
 */
#include "main_shell/dynamic_library.h"

#include <windows.h>

#include <stdexcept>
#include <utility>

#include "common/utf8_path.h"

namespace main_shell {
namespace {

// "<file>: <system message>", with the message's own placeholder for the file filled in
// ("Bad EXE format for %1." names nothing otherwise).
std::string load_error_text(const std::filesystem::path& file) {
  // Read first, because any later system call may overwrite the thread's last error.
  DWORD code = GetLastError();
  const std::string name = common::path_to_utf8(file);
  LPWSTR buffer = nullptr;
  // No insert values are passed, so the message keeps its "%1" for the loop below. The system
  // allocates the buffer, hence the LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0) {
    // The first call only measures. As the length n is given, no terminating zero is counted or
    // written.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
    LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The search resumes behind the inserted name, so a file name that itself contains "%1" cannot
  // make this loop endless.
  for (auto at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + name.size())) {
    text.replace(at, 2, name);
  }
  return name + ": " + (text.empty() ? "error " + std::to_string(code) : text);
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::filesystem::path& file) {
  // Dependencies are looked up beside the module first, then in the system directories.
  handle_ = LoadLibraryExW(file.wstring().c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle_ == nullptr) throw std::runtime_error(load_error_text(file));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string DynamicLibrary::file_name(const std::string& base_name) { return base_name + ".dll"; }

}  // namespace main_shell
