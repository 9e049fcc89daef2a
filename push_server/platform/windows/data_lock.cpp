#include "data_lock.h"

#include <windows.h>

#include <stdexcept>

namespace push_server {

struct DataDirLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

// Opened without sharing: a second process cannot open the file while this one holds it.
DataDirLock::DataDirLock(const std::filesystem::path& dir) : handle_(std::make_unique<Handle>()) {
  const auto file = dir / ".lock";
  handle_->file = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_->file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("data directory " + dir.string() + " is in use by another push server or cannot be locked");
  }
}

DataDirLock::~DataDirLock() = default;

}  // namespace push_server
