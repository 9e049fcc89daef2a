#include "device_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace receiver {

namespace {

class FlockClaim : public FileClaim {
 public:
  explicit FlockClaim(int fd) : fd_(fd) {}
  ~FlockClaim() override { ::close(fd_); }  // closing releases the lock
  FlockClaim(const FlockClaim&) = delete;
  FlockClaim& operator=(const FlockClaim&) = delete;

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<FileClaim> FileClaim::try_claim(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  // Each open file description has its own lock, so a second claim in this process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return nullptr;
    throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(error));
  }
  return std::make_unique<FlockClaim>(fd);
}

}  // namespace receiver
