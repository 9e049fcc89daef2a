/*
 * Keeps two servers out of one data directory by holding an exclusive flock on its .lock file as
 * long as the DataDirLock lives. The kernel drops the lock when the process ends, so a left-over
 * file blocks nobody.
 */
#include "data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace push_server {

struct DataDirLock::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

DataDirLock::DataDirLock(const std::filesystem::path& dir) : handle_(std::make_unique<Handle>()) {
  const auto file = dir / ".lock";
  // Close-on-exec keeps a program started by the server from inheriting the descriptor, and the
  // lock with it.
  handle_->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle_->fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  // LOCK_NB fails at once where a plain flock would wait for the other server to end.
  if (::flock(handle_->fd, LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("data directory " + dir.string() + " is in use by another push server");
  }
}

DataDirLock::~DataDirLock() = default;

}  // namespace push_server
