/*
 * Replaces a file's content by way of a temporary file in the same folder: the bytes are written
 * and flushed there, then a rename puts them under the target's name, so a reader finds the old
 * content or the new, not a mixture. A per-file mutex is held throughout, so saves of one file in
 * this process take turns. A failure to create, write, flush or rename throws std::system_error,
 * and the two owner classes then close the descriptor and unlink the temporary.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "../../src/file_locks.h"

namespace common {
namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a number the system may have given to
  // another file meanwhile.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The temporary file is removed unless the rename took it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // The empty path tells the destructor that there is nothing left to unlink.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempSuffixChars = 6;  // mkostemp's XXXXXX

// ".NAME.tmp-XXXXXX", as `write_file_atomically` names its temporary files.
bool is_temporary_file_name(std::string_view name) {
  // The shortest match has 13 characters, 2 + 5 + 6: ".a.tmp-Ab3xY9" for a target named "a".
  if (name.size() < 2 + kTempMark.size() + kTempSuffixChars || name.front() != '.') return false;
  const auto suffix = name.substr(name.size() - kTempSuffixChars);
  const auto mark = name.substr(name.size() - kTempSuffixChars - kTempMark.size(), kTempMark.size());
  return mark == kTempMark && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

bool detail::is_temporary_name(const std::filesystem::path& name) { return is_temporary_file_name(name.string()); }

void write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  // Resolved before the lock is looked up, so a link and the file it points at share one mutex.
  const auto target = detail::resolve_links(file);
  auto file_lock = detail::lock_for_file(target);
  std::lock_guard serialised(*file_lock);

  // An existing file keeps its mode; a new one is private to its owner (it may hold tokens).
  mode_t mode = 0600;
  struct stat existing {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  // Built piecewise: GCC 12 reports a false -Wrestrict on `"." + std::string` in Release.
  std::string pattern = target.parent_path().string();
  pattern += "/.";
  pattern += target.filename().string();
  pattern += ".tmp-XXXXXX";
  // mkostemp writes the chosen name into `pattern`, so `temp` can only be built after it.
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "cannot create a temporary file for " + target.string());
  TempFile temp(pattern);
  if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot set the mode of " + temp.path());

  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + temp.path());
    }
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the 6
    // from offset 4.
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd.get()) != 0) fail(errno, "cannot flush " + temp.path());
  // Closed by hand because the destructor would ignore an error.
  if (::close(fd.release()) != 0) fail(errno, "cannot close " + temp.path());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) fail(errno, "cannot replace " + target.string());
  temp.keep();

  // Make the rename itself durable.
  Fd dir_fd(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

}  // namespace common
