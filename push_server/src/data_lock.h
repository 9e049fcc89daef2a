#pragma once
// Exclusive use of a data directory by one server process: two servers writing the same room
// files would each overwrite the other's accepted changes. The lock is a file `.lock` in the
// directory, held while the object lives and released by the system when the process ends,
// also when it is killed.

#include <filesystem>
#include <memory>

namespace push_server {

class DataDirLock {
 public:
  // Throws std::runtime_error when another process holds the directory.
  explicit DataDirLock(const std::filesystem::path& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace push_server
